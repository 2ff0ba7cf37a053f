/*
 * Keeps the master's counts in memory and publishes them as one text file that is replaced whole.
 * Open runs first and decides for good whether anything is written: it sets dir_ only once the
 * lock is held, and on() tests dir_. The counting methods work either way and just mark the counts
 * changed. Tick and Flush turn that mark into a Write, Tick at a limited rate and Flush at once,
 * and Write clears nothing itself: its callers drop the mark only when it succeeds.
 */
#include "runner/fcgi_stats.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runner/fcgi_log.h"
#include "runner/host.h"

namespace qevdrk_fcgi {
namespace {

constexpr char kDir[] = "var/qevdrk_fcgi";
constexpr char kLock[] = "master.lock";
constexpr char kFile[] = "fcgi.prom";
constexpr char kTemporary[] = ".fcgi.prom.new";
constexpr mode_t kDirMode = 0750;
constexpr mode_t kFileMode = 0640;
// The lock is the runner's user's alone: a reader who could open it could hold a lock on it,
// and a reader takes the series for a running master's only while the master's lock is held,
// so another user's lock would hide them.
constexpr mode_t kLockMode = 0600;

// The help text goes out unescaped, so it must stay on one line without backslashes.
void Family(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

void Sample(std::string* out, const char* name, const char* label, const char* value, uint64_t n) {
  *out += name;
  // The value is not escaped either, so it must hold no quote, backslash or newline. With label
  // state, value idle and n 3 the line ends in {state="idle"} 3.
  if (label != nullptr) *out += std::string("{") + label + "=\"" + value + "\"}";
  *out += " " + std::to_string(n) + "\n";
}

// Opens `name` in `at` as a directory, never through a symbolic link; -1 with errno set.
int OpenDir(int at, const char* name) {
  // O_NOFOLLOW guards only the last component of a path, which is why Open goes down one name at a
  // time.
  return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

void Stats::Open() {
  const std::string where = std::string(kDir) + "/";
  // var/ and var/qevdrk_fcgi/ one at a time, neither through a link.
  const int var = OpenDir(AT_FDCWD, "var");
  if (var < 0) {
    Report(std::string("no series: cannot open var/: ") + std::strerror(errno));
    return;
  }
  // A directory that already exists is accepted and keeps its mode; only one made here gets the
  // fchmod below.
  bool made = ::mkdirat(var, "qevdrk_fcgi", kDirMode) == 0;
  if (!made && errno != EEXIST) {
    Report("no series: cannot make " + where + ": " + std::strerror(errno));
    ::close(var);
    return;
  }
  const int dir = OpenDir(var, "qevdrk_fcgi");
  // Saved because the close that follows may overwrite errno before it is reported.
  const int open_errno = errno;
  ::close(var);
  if (dir < 0) {
    Report("no series: cannot open " + where + ": " +
           (open_errno == ELOOP || open_errno == ENOTDIR ? "it is a symbolic link or no directory"
                                                         : std::strerror(open_errno)));
    return;
  }
  // The mode it was made with, whatever the umask took away.
  if (made) ::fchmod(dir, kDirMode);
  const int lock = ::openat(dir, kLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, kLockMode);
  if (lock < 0) {
    Report("no series: cannot open " + where + kLock + ": " + std::strerror(errno));
    ::close(dir);
    return;
  }
  struct stat st;
  // A lock made by an earlier version (0640) or through a wider umask is narrowed.
  if (::fstat(lock, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != kLockMode) {
    ::fchmod(lock, kLockMode);
  }
  // LOCK_NB makes a second master go on at once instead of hanging at start. The lock lasts while
  // a descriptor of this open file remains, so lock_ stays open; a worker that inherits a copy
  // drops it in CloseAllBut.
  if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
    Report(errno == EWOULDBLOCK
               ? "no series: another master holds " + where + kLock +
                     " (a second runner on the same panel root); serving without them"
               : "no series: cannot lock " + where + kLock + ": " + std::strerror(errno));
    ::close(lock);
    ::close(dir);
    return;
  }
  dir_ = dir;
  lock_ = lock;
}

void Stats::Workers(const WorkerCounts& counts) {
  // Unchanged counts cause no write, so this may be called as often as is convenient.
  if (counts == workers_) return;
  workers_ = counts;
  changed_ = true;
}

void Stats::Exited(ExitReason reason) {
  // The enum's order is the index, so a new ExitReason needs a larger exits_ and its own sample in
  // Render.
  ++exits_[static_cast<int>(reason)];
  changed_ = true;
}

void Stats::Reloaded(bool ok) {
  ++(ok ? reloads_ok_ : reloads_failed_);
  changed_ = true;
}

long long Stats::DueInMs(long long now_ms) const {
  // While off, changed_ stays set, yet -1 keeps the caller from waking for a write that cannot
  // happen.
  if (!on() || !changed_) return -1;
  if (!written_once_) return 0;
  // Last written at 5000, this gives 700 at 5300 and 0 from 6000 on.
  const long long due = written_ms_ + kIntervalMs - now_ms;
  return due > 0 ? due : 0;
}

void Stats::Tick(long long now_ms) {
  // Both -1 and a positive wait end here.
  if (DueInMs(now_ms) != 0) return;
  // A failed write is tried again a full interval later, not on every tick.
  written_once_ = true;
  written_ms_ = now_ms;
  if (Write()) changed_ = false;
}

void Stats::Flush() {
  if (on() && changed_ && Write()) changed_ = false;
}

std::string Stats::Render() const {
  std::string out;
  const char* workers = "qevdrk_fcgi_workers";
  Family(&out, workers, "gauge",
         "Workers of the fast mode by state: loading the plug-in, ready and idle, ready and "
         "busy with a connection, retiring (told to go, retiring of their own, or killed and "
         "not yet reaped).");
  // The casts assume counts that are not negative: -1 would show as a huge number.
  Sample(&out, workers, "state", "loading", static_cast<uint64_t>(workers_.loading));
  Sample(&out, workers, "state", "idle", static_cast<uint64_t>(workers_.idle));
  Sample(&out, workers, "state", "busy", static_cast<uint64_t>(workers_.busy));
  Sample(&out, workers, "state", "retiring", static_cast<uint64_t>(workers_.retiring));
  const char* exits = "qevdrk_fcgi_worker_exits_total";
  Family(&out, exits, "counter",
         "Workers that ended, by reason: retired (as told, or for a reason of their own), died "
         "(unasked, by a crash or an exit), killed (after the timeout, or for not answering).");
  Sample(&out, exits, "reason", "retired", exits_[static_cast<int>(ExitReason::kRetired)]);
  Sample(&out, exits, "reason", "died", exits_[static_cast<int>(ExitReason::kDied)]);
  Sample(&out, exits, "reason", "killed", exits_[static_cast<int>(ExitReason::kKilled)]);
  const char* reloads = "qevdrk_fcgi_reloads_total";
  Family(&out, reloads, "counter",
         "SIGHUP reloads of the plug-in by result: ok (a new worker was ready), failed (the "
         "workers already running stayed).");
  Sample(&out, reloads, "result", "ok", reloads_ok_);
  Sample(&out, reloads, "result", "failed", reloads_failed_);
  const char* requests = "qevdrk_fcgi_requests_total";
  Family(&out, requests, "counter",
         "Requests that came whole to the workers (parameters and body in), as the master "
         "learnt of them.");
  Sample(&out, requests, nullptr, nullptr, requests_);
  return out;
}

bool Stats::Write() {
  const std::string text = Render();
  ::unlinkat(dir_, kTemporary, 0);  // left by a master that was killed while writing
  const int fd =
      ::openat(dir_, kTemporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  const char* step = "open";
  bool ok = fd >= 0;
  if (ok) {
    step = "fchmod";
    ok = ::fchmod(fd, kFileMode) == 0;
  }
  if (ok) {
    step = "write";
    ok = qevdrk_host::WriteAll(fd, text.data(), text.size());
  }
  // The descriptor is closed whatever failed before, but a close error counts only if no earlier
  // step failed, so that step names the first failure.
  if (fd >= 0 && ::close(fd) != 0 && ok) {
    step = "close";
    ok = false;
  }
  if (ok) {
    step = "rename";
    // Readers see the old file or the new one, never a part; after a failure the old one stays.
    ok = ::renameat(dir_, kTemporary, dir_, kFile) == 0;
  }
  if (!ok) {
    if (!failing_) {
      Report(std::string("cannot write ") + kDir + "/" + kFile + " (" + step +
             "): " + std::strerror(errno));
    }
    failing_ = true;
    if (fd >= 0) ::unlinkat(dir_, kTemporary, 0);
    return false;
  }
  failing_ = false;
  return true;
}

}  // namespace qevdrk_fcgi
