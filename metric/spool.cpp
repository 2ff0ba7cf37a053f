#include "metric/spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <limits>

#include "drk/env.h"
#include "drk/err.h"
#include "drk/file.h"
#include "drk/lock.h"
#include "drk/log.h"
#include "drk/str.h"
#include "metric/counters.h"
#include "metric/rate.h"
#include "metric/spool_rotation.h"

namespace metric_spool {
namespace {

constexpr char kModule[] = "metric_cgi";

[[noreturn]] void Fail(const char* operation, const std::string& name, int err) {
  throw drk_err::SystemError("drk_file", operation, PathOf(name), err);
}

int64_t MonotonicMicros() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

bool ReadAt(int fd, char* buffer, size_t size, off_t at, ssize_t* got) {
  for (;;) {
    *got = ::pread(fd, buffer, size, at);
    if (*got >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

uint64_t MinFree::FloorOf(uint64_t total) const {
  if (!percent_of) return bytes;
  // total / 100 * percent would lose up to 99 bytes; total * percent can overflow past 2^57.
  return total / 100 * percent + total % 100 * percent / 100;
}

bool ParseMinFree(const std::string& text, MinFree* floor, std::string* why) {
  MinFree f;
  f.text = text;
  size_t digits = 0;
  uint64_t value = 0;
  for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
    const uint64_t d = static_cast<uint64_t>(text[digits] - '0');
    if (value > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      *why = "is too large";
      return false;
    }
    value = value * 10 + d;
  }
  if (digits == 0 || text.size() > digits + 1) {
    *why = "is no number of bytes (with an optional K, M or G) or percentage (N%)";
    return false;
  }
  const char unit = digits < text.size() ? text[digits] : '\0';
  uint64_t scale = 1;
  switch (unit) {
    case '\0':
      break;
    case '%':
      if (value > 100) {
        *why = "is more than 100%";
        return false;
      }
      f.percent_of = true;
      f.percent = static_cast<unsigned>(value);
      *floor = f;
      return true;
    case 'K':
    case 'k':
      scale = 1024;
      break;
    case 'M':
    case 'm':
      scale = 1024 * 1024;
      break;
    case 'G':
    case 'g':
      scale = 1024 * 1024 * 1024;
      break;
    default:
      *why = "is no number of bytes (with an optional K, M or G) or percentage (N%)";
      return false;
  }
  if (value > std::numeric_limits<uint64_t>::max() / scale) {
    *why = "is too large";
    return false;
  }
  f.bytes = value * scale;
  *floor = f;
  return true;
}

namespace {

// The setting as the process had it when this code was loaded: in a server that loads the
// plug-in once, the server's own environment counts, never a request's.
struct MinFreeSetting {
  MinFree floor;
  std::string error;  // empty when the setting is sound
};

MinFreeSetting ReadMinFree() {
  MinFreeSetting s;
  const char* value = std::getenv(kMinFreeSetting);
  const std::string text = value && *value ? value : kDefaultMinFree;
  std::string why;
  if (!ParseMinFree(text, &s.floor, &why)) {
    s.error = std::string(kMinFreeSetting) + " '" + text + "' " + why;
  }
  return s;
}

const MinFreeSetting kMinFree = ReadMinFree();

}  // namespace

const MinFree& ProcessMinFree() {
  if (!kMinFree.error.empty()) throw drk_err::Error(kModule, kMinFree.error);
  return kMinFree.floor;
}

std::string PathOf(const std::string& name) { return drk_file::ConcatPath(kDir, name); }

bool ParseRotatedName(const std::string& name, unsigned long long* seconds) {
  const size_t n = sizeof kRotatedPrefix - 1;
  if (name.size() <= n || name.compare(0, n, kRotatedPrefix) != 0 ||
      name.find_first_not_of("0123456789", n) != std::string::npos) {
    return false;
  }
  if (seconds) *seconds = std::strtoull(name.c_str() + n, nullptr, 10);
  return true;
}

bool IsRotatedName(const std::string& name) { return ParseRotatedName(name, nullptr); }

HeaderLine SplitHeader(const std::string& text) {
  HeaderLine header;
  if (!str::StartsWith(text, kHeaderPrefix)) return header;
  header.present = true;
  const size_t newline = text.find('\n');
  header.complete = newline != std::string::npos;
  const size_t line_end = header.complete ? newline : text.size();
  const size_t prefix = sizeof kHeaderPrefix - 1;
  header.date = str::Trim(text.substr(prefix, line_end - prefix));
  header.end = header.complete ? newline + 1 : text.size();
  return header;
}

bool ParseHeader(const std::string& text, drk_date::DateTime* date) {
  const HeaderLine header = SplitHeader(text);
  if (!header.complete) return false;
  // A date text that cannot be read gives the epoch, so such a file is moved aside at once.
  *date = drk_date::DateTime(header.date);
  return true;
}

Spool::~Spool() { CloseAll(); }

FreeSpace Spool::Space() const {
  struct statvfs st;
  if (dir_fd_ < 0 || ::fstatvfs(dir_fd_, &st) != 0) {
    throw drk_err::SystemError("drk_file", "statvfs", kDir, dir_fd_ < 0 ? EBADF : errno);
  }
  FreeSpace space;
  space.free = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  space.total = static_cast<uint64_t>(st.f_blocks) * st.f_frsize;
  return space;
}

void Spool::CloseFile() {
  // Every byte went in with write(2); on a local file system close reports nothing more, so
  // a failure here is no reason to fail a save.
  if (file_fd_ >= 0) ::close(file_fd_);
  file_fd_ = -1;
  file_whole_ = false;
}

void Spool::CloseAll() {
  CloseFile();
  lock_.Close();
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
  locked_ = false;
  // Another directory may lie on another file system, and holds other names.
  space_known_ = false;
  taken_name_.clear();
}

bool Spool::Open(bool create) {
  const pid_t pid = drk_env::Pid();
  if (dir_fd_ >= 0 && owner_ == pid) {
    // Still the directory that the path names now, from the working directory of now?
    struct stat st;
    if (::fstatat(AT_FDCWD, kDir, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dir_dev_ &&
        st.st_ino == dir_ino_) {
      return true;
    }
  }
  // Descriptors inherited through fork share their open file description, and so the flock
  // lock, with the parent: a child takes descriptors of its own.
  CloseAll();
  int fd = drk_file::OpenNoFollow(kDir, O_RDONLY | O_DIRECTORY);
  if (fd < 0 && errno == ENOENT) {
    if (!create) return false;
    const drk_file::Attrs attrs{kDirMode};
    drk_file::MkDir(kDir, &attrs);
    fd = drk_file::OpenNoFollow(kDir, O_RDONLY | O_DIRECTORY);
  }
  if (fd < 0) throw drk_err::SystemError("drk_file", "open", kDir, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw drk_err::SystemError("drk_file", "stat", kDir, err);
  }
  dir_fd_ = fd;
  dir_dev_ = st.st_dev;
  dir_ino_ = st.st_ino;
  dir_uid_ = st.st_uid;
  dir_gid_ = st.st_gid;
  owner_ = pid;
  return true;
}

drk_file::LockTarget Spool::LockFileTarget() const {
  drk_file::LockTarget target;
  target.dir_fd = dir_fd_;
  target.name = kLockFile;
  target.path = PathOf(kLockFile);
  target.uid = dir_uid_;
  target.gid = dir_gid_;
  target.mode = kLockFileMode;
  target.write = true;  // the counters' record lock, on the same descriptor, needs it
  return target;
}

void Spool::Lock() {
  if (!LockOrTimeOut(kLockWait)) {
    throw drk_err::Error(kModule, "the spool lock '" + PathOf(kLockFile) + "' was not had within " +
                                      std::to_string(kLockWait.count()) +
                                      " s: another process holds it");
  }
}

bool Spool::TryLock(std::chrono::milliseconds wait) {
  try {
    return LockOrTimeOut(wait);
  } catch (const drk_err::Error&) {
    return false;
  }
}

bool Spool::LockOrTimeOut(std::chrono::milliseconds wait) {
  if (dir_fd_ < 0) throw drk_err::SystemError("drk_file", "open", kDir, EBADF);
  try {
    locked_ = lock_.Lock(LockFileTarget(), wait);
  } catch (const drk_file::LockError& e) {
    // Anyone else who could open it could hold it.
    if (e.step() == drk_file::LockError::kForeign) {
      throw drk_err::Error(kModule, "the spool lock '" + PathOf(kLockFile) +
                                        "' is no regular file of the spool directory's owner "
                                        "with mode 0600: remove it, the next save makes it again");
    }
    throw;
  }
  return locked_;
}

void Spool::Unlock() {
  lock_.Unlock();
  locked_ = false;
}

FileState Spool::Examine() {
  FileState state;
  struct stat st;
  if (::fstatat(dir_fd_, kFile, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) Fail("stat", kFile, errno);
    CloseFile();
    return state;
  }
  if (!S_ISREG(st.st_mode)) {
    CloseFile();
    throw drk_err::Error(kModule, "'" + PathOf(kFile) + "' is not a regular file");
  }
  int last = -1;  // the file's last byte, when its first read took it whole
  if (file_fd_ < 0 || st.st_dev != file_dev_ || st.st_ino != file_ino_) {
    // Another spool file than the one last seen (a rotation happened meanwhile): open it and
    // read its header once.
    CloseFile();
    const int fd = ::openat(dir_fd_, kFile, O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) Fail("open", kFile, errno);
    struct stat opened;
    char head[256];
    ssize_t got = 0;
    if (::fstat(fd, &opened) != 0 || !ReadAt(fd, head, sizeof head, 0, &got)) {
      const int err = errno;
      ::close(fd);
      Fail("read", kFile, err);
    }
    st = opened;
    file_fd_ = fd;
    file_dev_ = st.st_dev;
    file_ino_ = st.st_ino;
    file_has_header_ = ParseHeader(std::string(head, static_cast<size_t>(got)), &file_header_date_);
    if (got > 0 && got == st.st_size) last = static_cast<unsigned char>(head[got - 1]);
  }
  state.exists = true;
  state.size = static_cast<uint64_t>(st.st_size);

  // The tail needs no look when this object's last append ended whole at this very size of
  // this file: every other writer's append, whole or torn, and every cut back below it, would
  // have changed the size (a cut back never goes below a whole line's newline).
  const bool whole = file_whole_ && state.size == file_whole_size_;
  if (state.size > 0 && !whole) {
    ssize_t got = 1;
    if (last < 0) {
      char byte = 0;
      if (!ReadAt(file_fd_, &byte, 1, st.st_size - 1, &got)) Fail("read", kFile, errno);
      last = static_cast<unsigned char>(byte);
    }
    if (got == 1 && last != '\n') {
      // Find the last newline, reading backwards, and cut what follows it.
      off_t keep = 0;
      char block[4096];
      for (off_t end = st.st_size - 1; end > 0 && keep == 0;) {
        const off_t from = end > static_cast<off_t>(sizeof block) ? end - sizeof block : 0;
        if (!ReadAt(file_fd_, block, static_cast<size_t>(end - from), from, &got)) {
          Fail("read", kFile, errno);
        }
        for (ssize_t i = got - 1; i >= 0; --i) {
          if (block[i] == '\n') {
            keep = from + i + 1;
            break;
          }
        }
        end = from;
      }
      file_whole_ = false;
      if (::ftruncate(file_fd_, keep) != 0) Fail("cut back", kFile, errno);
      state.cut_bytes = state.size - static_cast<uint64_t>(keep);
      state.size = static_cast<uint64_t>(keep);
    }
    if (got == 1) {
      // Ends with a newline now: whole at this size, until another writer changes it.
      file_whole_ = true;
      file_whole_size_ = state.size;
    }
  }
  if (state.size == 0) {
    if (::unlinkat(dir_fd_, kFile, 0) != 0) Fail("remove", kFile, errno);
    CloseFile();
    state.exists = false;
    state.removed_empty = true;
    return state;
  }
  state.has_header = file_has_header_;
  state.header_date = file_header_date_;
  return state;
}

FileState Spool::Create(bool* removed_leftover) {
  *removed_leftover = ::unlinkat(dir_fd_, kNewFile, 0) == 0;
  if (!*removed_leftover && errno != ENOENT) Fail("remove", kNewFile, errno);
  const int fd = ::openat(dir_fd_, kNewFile,
                          O_RDWR | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) Fail("create", kNewFile, errno);
  const drk_date::DateTime now;
  const std::string header = kHeaderPrefix + now.AsDateTime() + "\n";
  struct stat st;
  const char* step = "stat";
  bool done = ::fstat(fd, &st) == 0;
  if (done) {
    step = "write";
    done = drk_file::WriteAll(fd, header);
  }
  if (done) {
    step = "create";
    done = drk_file::MoveAt(dir_fd_, kNewFile, kFile);
  }
  if (!done) {
    const int err = errno;
    ::unlinkat(dir_fd_, kNewFile, 0);
    ::close(fd);
    Fail(step, kFile, err);
  }
  CloseFile();
  file_fd_ = fd;
  file_dev_ = st.st_dev;
  file_ino_ = st.st_ino;
  file_has_header_ = true;
  file_header_date_ = now;
  file_whole_ = true;
  file_whole_size_ = header.size();

  FileState state;
  state.exists = true;
  state.size = header.size();
  state.has_header = true;
  state.header_date = now;
  return state;
}

void Spool::Append(FileState& state, const std::string& text) {
  if (!drk_file::AppendAt(file_fd_, text, static_cast<off_t>(state.size))) {
    // A cut back that failed leaves an unfinished last line, which the next save cuts off.
    const int err = errno;
    file_whole_ = false;
    Fail("append", kFile, err);
  }
  state.size += text.size();
  file_whole_ = true;
  file_whole_size_ = state.size;
  appended_since_space_ += text.size();
}

bool Spool::MoveAside(const std::string& name) {
  const int64_t now = MonotonicMicros();
  if (name == taken_name_ && now - taken_at_us_ < 1000000) {
    errno = EEXIST;
    return false;
  }
  if (!drk_file::MoveAt(dir_fd_, kFile, name)) {
    if (errno == EEXIST) {
      taken_name_ = name;
      taken_at_us_ = now;
    }
    return false;
  }
  CloseFile();
  return true;
}

FileState Spool::ExamineAndRotate(RotateReport* report, bool force, bool* due) {
  FileState state = Examine();
  const FileState found = state;
  const bool rotated = Rotate(*this, state, report, force);
  if (due) *due = rotated;
  // What the examination repaired stays told, also for a file moved aside.
  state.cut_bytes = found.cut_bytes;
  state.removed_empty = found.removed_empty;
  return state;
}

namespace {

const drk_log::Module log_module("metric_cgi", "qevdrk");

// What one save found and did under the lock, logged once the lock is released.
struct SaveReport {
  FileState found;
  RotateReport rotation;
  bool removed_leftover = false;
};

void LogSave(const SaveReport& r) {
  if (r.found.cut_bytes > 0) {
    DRK_LOG(log_module, drk_log::kWarning, "Cut %llu bytes of an unfinished last line off '%s'",
            static_cast<unsigned long long>(r.found.cut_bytes), PathOf(kFile).c_str());
  }
  if (r.found.removed_empty) {
    DRK_LOG(log_module, drk_log::kWarning, "Removed the empty spool file '%s'",
            PathOf(kFile).c_str());
  }
  LogRotation(r.rotation);
  if (r.removed_leftover) {
    DRK_LOG(log_module, drk_log::kWarning,
            "Removed '%s', left by a process that died while making a spool file",
            PathOf(kNewFile).c_str());
  }
}

// Counts the request of `spool`, under the counters' own lock (metric/counters.h): the spool
// lock is given up first, so that a process stopped while it holds the spool lock holds up no
// count, and a save that could not have the spool lock is counted all the same.
// With `checked`, the spool lock was had in this save, on the descriptor the counters' lock
// shares, and its check of the file's name stands for the count's (drk_file::Identity).
void CountHeld(Spool& spool, metric_counters::Outcome outcome, uint64_t metrics, uint64_t bytes,
               SaveResult* gated, bool checked) {
#ifdef QEVDRK_BENCH_UNCOUNTED
  // The benchmarks' baseline of what counting costs a request: the same plug-in without it.
  (void)spool, (void)outcome, (void)metrics, (void)bytes, (void)gated, (void)checked;
#else
  metric_counters::LogGate gate;
  metric_counters::Count(spool, outcome, metrics, bytes, gated ? &gate : nullptr,
                         checked ? drk_file::Identity::kVouched : drk_file::Identity::kCheck);
  if (gated) {
    gated->log = gate.log;
    gated->quiet = gate.quiet;
  }
#endif
}

// A failed step, as a save's result tells it.
SaveResult Failed(const char* step, const std::exception& e) {
  SaveResult result;
  result.kind = SaveResult::kFailed;
  result.step = step;
  result.why = e.what();
  if (const auto* system = dynamic_cast<const drk_err::SystemFailure*>(&e)) {
    result.step = system->operation();
    result.path = system->path();
    result.err = system->err();
  }
  return result;
}

}  // namespace

bool Spool::BelowFloor(const MinFree& floor, size_t bytes, SaveResult* result) {
  if (!floor.percent_of && floor.bytes == 0) return false;
  const int64_t now = MonotonicMicros();
  FreeSpace space;
  const uint64_t fresh_us = std::chrono::microseconds(kSpaceFresh).count();
  if (space_known_ && static_cast<uint64_t>(now - space_at_us_) < fresh_us) {
    // Looked up a moment ago, well above the floor: that figure, less what was appended since.
    space = space_;
    space.free -= std::min(space.free, appended_since_space_);
  } else {
    space = Space();
    const uint64_t limit = floor.FloorOf(space.total);
    space_known_ =
        space.free > limit && space.free - limit > limit && space.free - limit > kWellAbove;
    space_ = space;
    space_at_us_ = now;
    appended_since_space_ = 0;
  }
  const uint64_t limit = floor.FloorOf(space.total);
  if (space.free >= limit && space.free - limit >= bytes) return false;
  result->kind = SaveResult::kBelowFloor;
  result->free = space.free;
  result->floor = limit;
  return true;
}

bool Spool::AdmitRequest(uint64_t rate_key, SaveResult* refused) {
  const metric_rate::Limits& limits = metric_rate::ProcessLimits();
  if (rate_key == 0 || limits.requests <= 0) return true;
  try {
    Open(true);
    Lock();
  } catch (const std::exception&) {
    // Not judged: the save that follows meets the same fault, and says so.
    return true;
  }
  const metric_rate::Verdict verdict =
      metric_rate::Admit(dir_fd_, limits, rate_key, 1, 0, drk_date::DateTime().Milliseconds());
  Unlock();
  if (verdict.admitted) return true;
  *refused = SaveResult();
  CountHeld(*this, metric_counters::Outcome::kLimited, 0, 0, refused, true);
  refused->kind = SaveResult::kLimited;
  refused->retry_after = verdict.retry_after;
  refused->counted = true;
  return false;
}

SaveResult Spool::Save(const std::string& lines, size_t count, uint64_t rate_key) {
  SaveResult result;
  result.bytes = lines.size();
  if (count == 0) return result;
  const char* step = "open";
  try {
    Open(true);
    // The floor: an fstatvfs on the directory held open, before the lock, to keep it short.
    step = "check the free space of";
    if (BelowFloor(ProcessMinFree(), lines.size(), &result)) {
      CountHeld(*this, metric_counters::Outcome::kFull, 0, 0, &result, false);
      result.counted = true;
      return result;
    }
    step = "lock";
    Lock();
  } catch (const std::exception& e) {
    result = Failed(step, e);
    result.path = result.path.empty() ? kDir : result.path;
    // Not stored, the spool lock not had (or no spool directory to count in): counted as a
    // failure all the same when the directory is open.
    if (dir_fd_ >= 0) {
      CountHeld(*this, metric_counters::Outcome::kFailed, 0, 0, &result, false);
      result.counted = true;
    }
    return result;
  }
  // The caller's stored bytes, under the lock every process that saves takes (its request
  // was charged before its body was read: AdmitRequest).
  const metric_rate::Limits& limits = metric_rate::ProcessLimits();
  if (rate_key != 0 && limits.bytes > 0) {
    const metric_rate::Verdict verdict = metric_rate::Admit(
        dir_fd_, limits, rate_key, 0, lines.size(), drk_date::DateTime().Milliseconds());
    if (!verdict.admitted) {
      Unlock();
      CountHeld(*this, metric_counters::Outcome::kLimited, 0, 0, &result, true);
      result.kind = SaveResult::kLimited;
      result.retry_after = verdict.retry_after;
      result.counted = true;
      return result;
    }
  }
  // One lock covers the whole save: the repair of an unfinished last line, the rotation test
  // and move, the creation of a spool file with its header, and the append. So a rotated file
  // never takes another line, no two processes rotate the same file, and every spool file
  // starts with its header.
  SaveReport report;
  try {
    step = "examine";
    FileState state = ExamineAndRotate(&report.rotation, false, nullptr);
    report.found = state;
    step = "create";
    if (!state.exists) state = Create(&report.removed_leftover);
    step = "append";
    Append(state, lines);
  } catch (const std::exception& e) {
    const size_t bytes = result.bytes;
    result = Failed(step, e);
    result.bytes = bytes;
  }
  Unlock();
  if (result.kind == SaveResult::kFailed) {
    CountHeld(*this, metric_counters::Outcome::kFailed, 0, 0, &result, true);
  } else {
    CountHeld(*this, metric_counters::Outcome::kStored, count, lines.size(), nullptr, true);
  }
  result.counted = true;
  // The log lines of a save are written once the lock is given up, to keep it short.
  LogSave(report);
  return result;
}

Spool& ProcessSpool() {
  static Spool* spool = new Spool;  // never destroyed: the process may save until its end
  return *spool;
}

}  // namespace metric_spool
