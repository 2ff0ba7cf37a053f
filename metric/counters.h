// The plug-in's request counters, kept across processes (every CGI request is one), in the
// spool lock's file:
//
//   var/qevdrk_metric/metric.lock   empty (no request counted yet), or kFileSize bytes and
//                                   maybe more: kMagic, the 64-bit counters, their checksum
//
// The counters have a lock of their own, not the spool lock: a record lock on the same file
// (drk_file::LockKind::kRecord), which no flock holder keeps, and which a process holds only
// for one read and one write of kFileSize bytes. So a request is counted whatever holds the
// spool lock, a save that waited in vain for it as well. A request is counted after its work
// is done, with the spool lock given up, and before its reply: a process killed between its
// count and its reply is counted and never answered, the only way the counts and the replies
// part (at most one request per kill).
//
// The counters are read and written with pread/pwrite, never mapped: whatever an operator does
// to the file (empties it, cuts it, grows it, writes over it, puts another file in its place)
// can cost a count, never a process. The checksum tells counters from anything else: a file
// that holds none of this version (nor of the first, which had no checksum) is counted afresh
// from zero, with one warning line; an empty one, or one of zeros, starts from zero without
// one (that is the way to reset the counts). The bytes past kFileSize are left alone. Counting
// never fails a request: a file that cannot be had is logged once by each process and the
// count is skipped. A refused caller makes nothing: its request is not counted while there is
// no spool directory. `qevdrk-spool metrics` reads the counters.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "metric/spool.h"

namespace metric_counters {

constexpr char kMagic[8] = {'Q', 'E', 'V', 'C', 'N', 'T', '0', '2'};

// What a request came to, as the reply told the client.
enum class Outcome {
  kStored,   // success, at least one metric stored
  kEmpty,    // success, nothing to store (an empty body, {}, [], null)
  kRefused,  // access denied
  kInvalid,  // a body or batch refused as it is: not JSON, a bad item, a bad coding
  kFailed,   // could not be stored (503): the client sends again later
  kFull,     // the spool is below its free-space floor (503)
  kLimited,  // over the caller's rate limit (429)
};
constexpr size_t kOutcomes = 7;
// The outcomes of the file's first version, counted in Layout::requests; later ones have
// slots of their own after it.
constexpr size_t kFirstOutcomes = 6;

// The outcome's name in the series: "stored", "empty", "refused", "invalid", "failed", "full",
// "limited".
const char* OutcomeName(Outcome outcome);

// The file's layout. Offsets are fixed: readers of older or newer versions of the file check
// the mark and the checksum, and newer counters go into the spare slots.
struct Layout {
  char magic[8];
  uint64_t requests[kFirstOutcomes];  // by Outcome, up to kFull
  uint64_t metrics_stored;            // a batch counts its items
  uint64_t stored_bytes;              // the bytes of the lines appended, newlines included
  uint64_t limited;                   // requests of Outcome::kLimited
  // For the log's sake, by Outcome: the second (since the epoch) of the last line logged
  // for a request of that outcome, and the requests not logged since (LogGate).
  uint64_t log_second[kOutcomes];
  uint64_t log_quiet[kOutcomes];
  uint64_t spare[7];
  uint64_t checksum;  // 64-bit FNV-1a of every byte before it (none in the first version)
};
constexpr size_t kFileSize = sizeof(Layout);
static_assert(kFileSize == 256, "the counters file's layout is fixed");

// The mark of the first version, without a checksum: its counters are taken up as they are.
constexpr char kFirstMagic[8] = {'Q', 'E', 'V', 'C', 'N', 'T', '0', '1'};

// The checksum of `layout` as the file holds it: 64-bit FNV-1a of the bytes before it.
inline uint64_t ChecksumOf(const Layout& layout) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(&layout);
  uint64_t hash = 14695981039346656037ull;
  for (size_t i = 0; i < offsetof(Layout, checksum); ++i) {
    hash ^= p[i];
    hash *= 1099511628211ull;
  }
  return hash;
}

// Whether the line that tells of a request is to be logged: a flood of refusals would push the
// log past its cap in seconds, and the traces of what came before with it. At most one
// request of each outcome a second is logged, with the number left unlogged before it.
struct LogGate {
  bool log = true;     // log this request's line
  uint64_t quiet = 0;  // requests of the outcome not logged since the last line
};

// How long a count waits for another process's count: one read and one write, which only a
// process stopped in the middle of its count, or one the scheduler keeps off its CPU on a
// machine loaded past its means, holds for longer than a moment.
constexpr std::chrono::milliseconds kLockWait{1000};

// Counts one request of `outcome` that stored `metrics` metrics in `bytes` bytes in the
// counters of the directory `spool` holds open (Spool::Open), under the counters' own lock,
// taken on the spool's descriptor of the lock file (Spool::lock_file): the spool lock must not
// be held by this process (one kind at a time), and is given up first. With `gate`, also says
// whether the request's line is to be logged (always, when the counters cannot be had). With
// Identity::kVouched (a save's count, right after its spool lock checked the file), the lock
// file's name is not looked at again unless the count has to wait. Never throws.
void Count(metric_spool::Spool& spool, Outcome outcome, uint64_t metrics, uint64_t bytes,
           LogGate* gate = nullptr, drk_file::Identity identity = drk_file::Identity::kCheck);

// The counters.
struct Snapshot {
  uint64_t requests[kOutcomes] = {};
  uint64_t metrics_stored = 0;
  uint64_t stored_bytes = 0;
};

// The counters as a reader finds them, without any lock (a reader never holds up a count):
// read until the checksum holds, so that no count half written is taken.
struct Reading {
  enum State {
    kCounted,     // counters read: `counters`
    kEmpty,       // an empty file, or one whose counters have not begun: nothing counted yet
    kMissing,     // no file: no request counted yet, or no spool directory
    kUnreadable,  // the file cannot be opened or read (`err`: EACCES for a reader without the
                  // right, ELOOP for a symbolic link, EINVAL for no regular file)
    kGarbage,     // it holds no counters: another size, another mark, a checksum that fails
  };
  State state = kMissing;
  Snapshot counters;  // all zero unless kCounted
  int err = 0;        // the errno of kUnreadable
  std::string why;    // what was found, for kUnreadable and kGarbage
  // Whether `counters` is the truth: counters read, or none counted yet. A reader that gets
  // false knows nothing of the counts, which is not zero.
  bool known() const { return state == kCounted || state == kEmpty || state == kMissing; }
};
Reading ReadCounters(const std::string& path);

// ReadCounters in the form of the first version: true for counters read or none counted yet
// (an empty file), false with `*why` otherwise; `*why` is "missing" for a missing file.
bool Read(const std::string& path, Snapshot* snapshot, std::string* why);

}  // namespace metric_counters
