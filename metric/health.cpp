#include "metric/health.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>

#include "drk/cgi.h"
#include "metric/spool.h"

namespace metric_health {
namespace {

// True when the process may write into (and search) the directory `path`.
bool Writable(const char* path) {
  return ::faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
}

Verdict Unavailable(const char* reason, metric_reply::Kind kind = metric_reply::Kind::kNotStored) {
  Verdict v;
  v.ok = false;
  v.reason = reason;
  v.kind = kind;
  return v;
}

}  // namespace

Verdict Probe() {
  try {
    // Without a readable token file every caller is refused: nothing could be stored.
    const std::string tokens = qev_cgi::Cgi::TokenFile("qevdrk");
    if (::faccessat(AT_FDCWD, tokens.c_str(), R_OK, AT_EACCESS) != 0) {
      return Unavailable("the token file cannot be read");
    }
    // The spool directory, or where a save would make it.
    struct stat st;
    const char* where = metric_spool::kDir;
    const bool present = ::fstatat(AT_FDCWD, where, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (present) {
      if (!S_ISDIR(st.st_mode)) return Unavailable("the spool directory is no directory");
      if (!Writable(where)) return Unavailable("the spool directory is not writable");
    } else if (errno != ENOENT) {
      return Unavailable("the spool directory cannot be reached");
    } else {
      where = ::fstatat(AT_FDCWD, "var", &st, AT_SYMLINK_NOFOLLOW) == 0 ? "var" : ".";
      if (!Writable(where)) return Unavailable("the spool directory cannot be made");
    }
    // The free-space floor, on the file system a save would write to.
    const metric_spool::MinFree& floor = metric_spool::ProcessMinFree();
    if (floor.percent_of || floor.bytes > 0) {
      struct statvfs vfs;
      if (::statvfs(where, &vfs) != 0) return Unavailable("the free space cannot be had");
      const uint64_t total = static_cast<uint64_t>(vfs.f_blocks) * vfs.f_frsize;
      const uint64_t free = static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
      if (free < floor.FloorOf(total)) {
        return Unavailable("the spool is below its free-space floor",
                           metric_reply::Kind::kSpoolFull);
      }
    }
    // The spool lock, when there is one: taken and given back at once. A missing lock file
    // is held by nobody, and a probe makes none.
    const std::string lock = metric_spool::PathOf(metric_spool::kLockFile);
    if (present && ::fstatat(AT_FDCWD, lock.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      metric_spool::Spool& spool = metric_spool::ProcessSpool();
      if (!spool.Open(false) || !spool.TryLock(std::chrono::milliseconds(kLockWaitMs))) {
        return Unavailable("the spool lock is held too long");
      }
      spool.Unlock();
    }
  } catch (const std::exception&) {
    // A malformed floor setting, a spool directory that cannot be opened: no save could
    // happen either.
    return Unavailable("the spool cannot be used");
  }
  return Verdict();
}

std::string Answer(const Verdict& verdict, bool head) {
  // A probe's answer is of the moment: no cache may keep it.
  std::string reply;
  std::string body;
  if (verdict.ok) {
    body = "{\"status\":\"ok\"}\n";
  } else {
    reply = "Status: 503 Service Unavailable\nRetry-After: " +
            std::to_string(metric_reply::RowOf(verdict.kind).retry_after) + "\n";
    // The reasons are this file's own words: nothing in them needs escaping.
    body = "{\"status\":\"unavailable\",\"reason\":\"" + verdict.reason + "\"}\n";
  }
  reply += "Cache-Control: no-store\nContent-Type: application/json\n\n";
  if (!head) reply += body;
  return reply;
}

}  // namespace metric_health
