// The spool: its names and format, and the one place that changes its files.
//
//   var/qevdrk_metric/metric.tmp        the spool file: a header line, then one metric a line
//   var/qevdrk_metric/metric_<seconds>  rotated files, whole and never written again
//   var/qevdrk_metric/metric.new        a spool file being made (or what a process that died
//                                       while making one left behind); never a shipper's
//
//   var/qevdrk_metric/metric.lock       the spool lock: mode 0600, the spool directory owner's;
//                                       it holds the request counters (metric/counters.h),
//                                       under a lock of their own
//   var/qevdrk_metric/metric.rate       the rate limits' buckets, 0600, changed under the lock
//                                       (metric/rate.h); only when limits are set
//
// Every change to these files is made under the spool lock, a flock lock on metric.lock (see
// drk/lock.h), by a Spool object; the request counters in it change under a record lock of
// their own, so that counting never waits for a save. The lock is a file of its own that only the
// plug-in's user may open, not the directory, which every reader in the directory's group can open
// and so could hold locked, stalling every save. Nothing is ever followed through a symbolic link
// below the working directory. "Stored" means written to the file (in the page cache): a save does
// not fsync, so a crash of the machine, unlike one of a process, can lose the last metrics.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "drk/date.h"
#include "drk/lock.h"

struct RotateReport;

namespace metric_spool {

constexpr char kDir[] = "var/qevdrk_metric";  // relative to the working directory
constexpr char kFile[] = "metric.tmp";
constexpr char kNewFile[] = "metric.new";
constexpr char kLockFile[] = "metric.lock";
constexpr char kRateFile[] = "metric.rate";  // the rate limits' buckets (metric/rate.h)
constexpr mode_t kLockFileMode = 0600;
constexpr char kRotatedPrefix[] = "metric_";
constexpr char kHeaderPrefix[] = "#METRIC_HEADER:";
constexpr uint64_t kSizeLimit = 131072;  // a larger spool file is moved aside
constexpr long kAgeLimitSeconds = 60;    // so is one whose header date is this old
// How long a save waits for another holder of the spool lock before it gives up.
constexpr std::chrono::seconds kLockWait{10};
constexpr mode_t kDirMode = 0750;   // less the umask
constexpr mode_t kFileMode = 0640;  // less the umask

// The free-space floor: a save that would leave less free space than this on the spool's file
// system stores nothing, so that the spool never fills the disk that the web server, the logs
// and the rest of the machine share. Set by the environment variable kMinFreeSetting as the
// process had it when this code was loaded: bytes with an optional K, M or G suffix (1024,
// 1024^2, 1024^3), or "N%" of the file system's size; "0" turns the floor off.
constexpr char kMinFreeSetting[] = "QEVDRK_SPOOL_MIN_FREE";
constexpr char kDefaultMinFree[] = "5%";

struct MinFree {
  uint64_t bytes = 0;    // when !percent
  unsigned percent = 0;  // when percent: 0 to 100
  bool percent_of = false;
  std::string text;  // as set

  // The floor in bytes on a file system of `total` bytes.
  uint64_t FloorOf(uint64_t total) const;
};

// Reads a floor setting; false with `*why` saying what is wrong when `text` is none.
bool ParseMinFree(const std::string& text, MinFree* floor, std::string* why);

// The process's floor, from kMinFreeSetting (kDefaultMinFree when unset or empty). Throws
// drk_err::Error naming the setting when it is malformed.
const MinFree& ProcessMinFree();

// Space on a file system, as an unprivileged user may use it.
struct FreeSpace {
  uint64_t free = 0;   // available bytes
  uint64_t total = 0;  // the file system's size
};

// "var/qevdrk_metric/<name>".
std::string PathOf(const std::string& name);

// True for the name of a rotated file: "metric_" and one or more decimal digits.
bool IsRotatedName(const std::string& name);
// The same test, with `*seconds`, when given, the number in the name: the moment of the
// rotation (the largest value for a number too large to hold).
bool ParseRotatedName(const std::string& name, unsigned long long* seconds);

// Reads the header line at the start of `text` (the first bytes of a spool file): true when
// it begins with the header prefix and its line is complete, with `date` its date (the epoch
// when the date text cannot be read).
bool ParseHeader(const std::string& text, drk_date::DateTime* date);

// The header line at the start of a spool file's text, as every reader of the spool takes it.
struct HeaderLine {
  bool present = false;   // the text starts with kHeaderPrefix
  bool complete = false;  // present, and its line ends with a newline
  std::string date;       // the date text after the prefix, trimmed, when present
  size_t end = 0;         // where the metric lines start: past the header line; 0 without one
};
HeaderLine SplitHeader(const std::string& text);

// The spool file as a save finds it under the lock.
struct FileState {
  bool exists = false;
  uint64_t size = 0;
  bool has_header = false;
  drk_date::DateTime header_date;  // when has_header
  uint64_t cut_bytes = 0;          // the unfinished last line cut off (see Examine)
  bool removed_empty = false;      // an empty spool file was found and removed
};

// What a save came to.
struct SaveResult {
  enum Kind {
    kStored,      // every line appended
    kBelowFloor,  // nothing stored: the save would take the file system below the floor
    kFailed,      // nothing stored: a step failed
    kLimited,     // nothing stored: over the caller's rate limit (metric/rate.h)
  };
  Kind kind = kStored;
  bool counted = false;  // the request was counted (metric/counters.h)
  // For a save that stored nothing: whether its line is to be logged, and how many of its
  // outcome were not logged since the last (metric_counters::LogGate).
  bool log = true;
  uint64_t quiet = 0;
  // kBelowFloor: the file system's free bytes, the floor in bytes, and the save's bytes.
  uint64_t free = 0;
  uint64_t floor = 0;
  size_t bytes = 0;
  // kLimited: the seconds until the caller's buckets allow the request.
  int retry_after = 0;
  // kFailed: the step that failed, the path it worked on, the errno of its system call (0
  // when the step was no system call) and the failure's whole text, for the log.
  std::string step;
  std::string path;
  int err = 0;
  std::string why;
};

// The spool directory of the working directory and its spool file, held open. One object may
// serve many saves in one process: what it keeps (the directory's descriptor, the spool
// file's descriptor and header date) is checked against the file system on every use, so
// another process's rotation, a moved directory, a new working directory or a fork are
// noticed. Not for use by two threads at once.
class Spool {
 public:
  Spool() = default;
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Opens the spool directory, making it (and var/) first when it is missing and `create` is
  // true (its lock file is made by the first Lock). Answers false when it is missing and
  // `create` is false. Throws drk_err::Error when it cannot be opened or made, also when a
  // symbolic link is on its way.
  bool Open(bool create);

  // Takes the spool lock (drk_file::LockFile), waiting at most kLockWait. The lock file is
  // made when it is missing, belonging to the spool directory's owner; one removed or replaced
  // while another process holds it is left to that process, and the file of the name taken. Throws
  // drk_err::Error when the lock was not had in time or cannot be taken, and when the lock file is
  // no regular file of the directory's owner that only its owner may open.
  void Lock();
  // The same, waiting at most `wait`, for work that may be left undone: false, with nothing
  // thrown, when the lock was not had in that time or the lock file cannot be had.
  bool TryLock(std::chrono::milliseconds wait);
  void Unlock();
  bool Locked() const { return locked_; }

  // Stores `lines`, `count` metrics rendered as whole lines, and counts the request, as one
  // step: opens (or makes) the spool directory; refuses a save that would leave less free
  // space than the floor (ProcessMinFree) on its file system; takes the lock; examines the
  // spool file and rotates it when due, exactly as the seal does (ExamineAndRotate); makes a
  // new spool file when there is none; appends the lines whole or not at all; releases the
  // lock; counts the request's outcome (metric/counters.h: also when the lock was not had),
  // then logs what it found and did.
  // With a limit of stored bytes set (metric_rate::ProcessLimits) and a `rate_key` other than
  // 0, the caller's bucket is asked first, under the same lock. All of the lines are stored,
  // or none. Never throws for a failed step: the result says what happened.
  SaveResult Save(const std::string& lines, size_t count, uint64_t rate_key = 0);
  // Charges one request to the bucket of `rate_key` (0: none) when a limit of requests is set,
  // under the spool lock, before the request's body is read: a caller whose requests are all
  // refused pays for them as well, and one over its limit costs no decoding. False, with the
  // counted refusal in `*refused`, when the bucket is empty. A lock or directory that cannot
  // be had admits the request. Never throws.
  bool AdmitRequest(uint64_t rate_key, SaveResult* refused);

  // Under the lock: examines the spool file (Examine) and moves it aside when it is due, or
  // whenever it exists when `force` is true (Rotate, metric/spool_rotation.h), as a save and
  // the seal both do before anything else. Answers what the spool file is afterwards;
  // `*due` tells whether it was due, `report` gets what the rotation test found and did.
  FileState ExamineAndRotate(RotateReport* report, bool force, bool* due);

  // Under the lock: what the spool file is now. First makes sure that it ends with a
  // newline: what follows the last newline is the remains of an append whose process died
  // before it could answer, so no client was told that it was stored; it is cut off. An
  // empty spool file (left by an older version that died between creating it and writing
  // its header) holds nothing and is removed, so that the next create gives it a header.
  // Throws drk_err::Error when the spool file cannot be examined or repaired, or is no
  // regular file.
  FileState Examine();

  // Under the lock, with no spool file present: makes one holding only its header line,
  // dated now. It is written under the name metric.new and then renamed, never replacing,
  // so a spool file appears whole or not at all. A metric.new found first is the leftover
  // of a process that died while making one: it is removed, and `removed_leftover` says so.
  // Throws drk_err::Error when that fails; nothing is left behind then.
  FileState Create(bool* removed_leftover);

  // Under the lock: appends `text` (whole lines) to the spool file that Examine or Create
  // described in `state`, whole or not at all; `state.size` grows by its length. Throws
  // drk_err::Error when the text could not be written whole.
  void Append(FileState& state, const std::string& text);

  // Under the lock: renames the spool file to `name` in the spool directory, never replacing
  // a file. Returns false with errno set when nothing was moved. A name that this object found
  // taken (EEXIST) less than a second ago is not tried again: rotated files are named by the
  // second, so at more than a spool file's worth of metrics a second every save after the
  // second's first rotation would meet it taken; such a save answers false with EEXIST at once.
  bool MoveAside(const std::string& name);

  // The descriptor of the open spool directory, or -1.
  int dir_fd() const { return dir_fd_; }

  // The spool directory's owner and group, whose the files in it are.
  uid_t dir_uid() const { return dir_uid_; }
  gid_t dir_gid() const { return dir_gid_; }
  // The lock file in the directory held open: the directory owner's, 0600, open for writing,
  // flock'd as the spool lock takes it (the counters ask for a record lock on it).
  drk_file::LockTarget LockFileTarget() const;
  // The lock file held open, shared by the spool lock and the counters' (metric/counters.h): one
  // descriptor, one open and one check of the file for both; never both locks at once.
  drk_file::LockFile& lock_file() { return lock_; }

  // The space on the open spool directory's file system. Throws drk_err::Error when it
  // cannot be had.
  FreeSpace Space() const;

  // How long a save trusts the free space it last looked up while the file system is well
  // above its floor (kWellAbove); closer to the floor, every save looks it up.
  static constexpr std::chrono::milliseconds kSpaceFresh{100};
  // "Well above the floor": free space of more than twice the floor, and more than this above
  // it: about what a fast disk takes in kSpaceFresh. A save within kSpaceFresh of the last
  // look-up takes that figure, less what this object has appended since.
  static constexpr uint64_t kWellAbove = 1ull << 30;

 private:
  void CloseFile();
  void CloseAll();
  bool LockOrTimeOut(std::chrono::milliseconds wait);

  bool BelowFloor(const MinFree& floor, size_t bytes, SaveResult* result);

  drk_file::LockFile lock_;  // metric.lock, kept open from one lock to the next
  uid_t dir_uid_ = 0;
  gid_t dir_gid_ = 0;

  int dir_fd_ = -1;
  dev_t dir_dev_ = 0;
  ino_t dir_ino_ = 0;
  pid_t owner_ = 0;  // the process that opened the descriptors
  bool locked_ = false;

  // The spool file last seen. While its descriptor is held open its inode number cannot be
  // given to another file, so device and inode identify it for certain.
  int file_fd_ = -1;
  dev_t file_dev_ = 0;
  ino_t file_ino_ = 0;
  bool file_has_header_ = false;
  drk_date::DateTime file_header_date_;
  // The size at which this object's last append (or the header it wrote) ended whole in that
  // file, when `file_whole_`: a file of that inode and size ends with that newline, so a save
  // that finds it so reads nothing of its tail. Another writer's append (whole or torn), or a cut
  // back past it, changes the size, and the tail is read.
  bool file_whole_ = false;
  uint64_t file_whole_size_ = 0;

  // A rotated file's name found taken by MoveAside, and when (monotonic microseconds).
  std::string taken_name_;
  int64_t taken_at_us_ = 0;

  // The free space last looked up (kSpaceFresh), when (monotonic microseconds), and the bytes
  // appended since.
  bool space_known_ = false;
  FreeSpace space_;
  int64_t space_at_us_ = 0;
  uint64_t appended_since_space_ = 0;
};

// The process's spool object, kept for the life of the process.
Spool& ProcessSpool();

}  // namespace metric_spool

// The spool directory and spool file, relative to the working directory, as messages name
// them.
inline std::string SpoolDir() { return metric_spool::kDir; }
inline std::string SpoolPath() { return metric_spool::PathOf(metric_spool::kFile); }
