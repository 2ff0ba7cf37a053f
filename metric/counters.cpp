#include "metric/counters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "drk/log.h"
#include "metric/spool.h"

namespace metric_counters {
namespace {

const drk_log::Module log_module("metric_cgi", "qevdrk");

// The file's mode before the umask: the plug-in's user writes it, the directory's group (an
// operator's tools, a metrics collector) may read it.
constexpr mode_t kFileMode = 0640;

// This process's mapping of the counters file, with the identity of the file it maps: a
// long-lived process (the fast mode's worker) keeps it from request to request, and checks it
// against the name before each count.
struct Mapping {
  Layout* layout = nullptr;
  // The file's descriptor, kept with the mapping: closing it would cost a request a system
  // call, and a process that serves many keeps one (close-on-exec), as it keeps its spool's.
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  bool warned = false;  // a failure to count has been logged by this process
};
Mapping mapping;

void Unmap() {
  if (mapping.layout != nullptr) ::munmap(mapping.layout, kFileSize);
  mapping.layout = nullptr;
  if (mapping.fd >= 0) ::close(mapping.fd);
  mapping.fd = -1;
}

// Logs the first failure to count of this process: a request is never failed for its count,
// and one line tells the operator that the counts fall short.
void Warn(const char* step, int err) {
  if (mapping.warned) return;
  mapping.warned = true;
  DRK_LOG(log_module, drk_log::kWarning, "Requests are not counted: %s '%s': %s", step,
          metric_spool::PathOf(kFile).c_str(),
          err == 0 ? "not a counters file of this version" : std::strerror(err));
}

// Makes the counters file whole under a name of this process's own, then links it into
// place, which never replaces: two first requests at once make one file. Answers false with
// errno set when neither made it.
bool Make(int dir_fd) {
  const std::string temp = std::string(kFile) + ".new." + std::to_string(::getpid());
  ::unlinkat(dir_fd, temp.c_str(), 0);  // a leftover of a pid used before
  const int fd = ::openat(dir_fd, temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
  if (fd < 0) return false;
  // Made by root (an operator running a request by hand), it must still be the plug-in's,
  // the spool directory owner's, to write.
  struct stat dir;
  if (::geteuid() == 0 && ::fstat(dir_fd, &dir) == 0 && dir.st_uid != 0 &&
      ::fchown(fd, dir.st_uid, dir.st_gid) != 0) {
    const int err = errno;
    ::close(fd);
    ::unlinkat(dir_fd, temp.c_str(), 0);
    errno = err;
    return false;
  }
  Layout zero;
  std::memset(&zero, 0, sizeof zero);
  std::memcpy(zero.magic, kMagic, sizeof kMagic);
  const ssize_t written = ::pwrite(fd, &zero, sizeof zero, 0);
  const int write_err = errno;
  ::close(fd);
  bool made = false;
  int err = write_err;
  if (written == static_cast<ssize_t>(sizeof zero)) {
    made = ::linkat(dir_fd, temp.c_str(), dir_fd, kFile, 0) == 0 || errno == EEXIST;
    err = errno;
  } else if (written >= 0) {
    err = ENOSPC;
  }
  ::unlinkat(dir_fd, temp.c_str(), 0);
  errno = err;
  return made;
}

// Maps the counters file of `dir_fd`, making it first when it is missing. Answers false
// (logged once) when it cannot be had or is not a counters file.
bool Map(int dir_fd) {
  int fd = ::openat(dir_fd, kFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    if (!Make(dir_fd)) {
      Warn("make", errno);
      return false;
    }
    fd = ::openat(dir_fd, kFile, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) {
    Warn("open", errno);
    return false;
  }
  // A file of another size is no counters file of this layout: mapping a shorter one would
  // fault on the first add past its end.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    Warn("stat", err);
    return false;
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != kFileSize) {
    ::close(fd);
    Warn("check", 0);
    return false;
  }
  void* at = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (at == MAP_FAILED) {
    Warn("map", errno);
    ::close(fd);
    return false;
  }
  auto* layout = static_cast<Layout*>(at);
  if (std::memcmp(layout->magic, kMagic, sizeof kMagic) != 0) {
    ::munmap(at, kFileSize);
    ::close(fd);
    Warn("check", 0);
    return false;
  }
  mapping.layout = layout;
  mapping.fd = fd;
  mapping.dev = st.st_dev;
  mapping.ino = st.st_ino;
  return true;
}

// Whether this process's mapping is still that of the file the name gives in `dir_fd`, whole:
// an operator may have removed the file to start the counts afresh, or the process may now
// serve another root. A file cut short under the mapping would fault on the next add.
bool Current(int dir_fd) {
  if (mapping.layout == nullptr) return false;
  struct stat st;
  return ::fstatat(dir_fd, kFile, &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == mapping.dev &&
         st.st_ino == mapping.ino && static_cast<size_t>(st.st_size) == kFileSize;
}

void Add(uint64_t* counter, uint64_t value) {
  if (value != 0) __atomic_fetch_add(counter, value, __ATOMIC_RELAXED);
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kStored:
      return "stored";
    case Outcome::kEmpty:
      return "empty";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kInvalid:
      return "invalid";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kFull:
      return "full";
  }
  return "failed";
}

void Count(int dir_fd, Outcome outcome, uint64_t metrics, uint64_t bytes) {
  if (dir_fd < 0) return;
  // The first count of a process maps the file; only a process that mapped it before checks
  // that it still maps the right one. A mapping inherited through fork maps the same file,
  // shared, and stays good.
  if (mapping.layout == nullptr || !Current(dir_fd)) {
    Unmap();
    if (!Map(dir_fd)) return;
  }
  Layout* layout = mapping.layout;
  Add(&layout->requests[static_cast<size_t>(outcome)], 1);
  Add(&layout->metrics_stored, metrics);
  Add(&layout->stored_bytes, bytes);
}

bool Read(const std::string& path, Snapshot* snapshot, std::string* why) {
  *snapshot = Snapshot();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ENOENT ? "missing" : std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<size_t>(st.st_size) != kFileSize) {
    ::close(fd);
    *why = "not a counters file of " + std::to_string(kFileSize) + " bytes";
    return false;
  }
  void* at = ::mmap(nullptr, kFileSize, PROT_READ, MAP_SHARED, fd, 0);
  const int err = errno;
  ::close(fd);
  if (at == MAP_FAILED) {
    *why = std::strerror(err);
    return false;
  }
  const auto* layout = static_cast<const Layout*>(at);
  const bool ours = std::memcmp(layout->magic, kMagic, sizeof kMagic) == 0;
  if (ours) {
    for (size_t i = 0; i < kOutcomes; ++i) {
      snapshot->requests[i] = __atomic_load_n(&layout->requests[i], __ATOMIC_RELAXED);
    }
    snapshot->metrics_stored = __atomic_load_n(&layout->metrics_stored, __ATOMIC_RELAXED);
    snapshot->stored_bytes = __atomic_load_n(&layout->stored_bytes, __ATOMIC_RELAXED);
  } else {
    *why = "not a counters file (its first bytes are not the counters' mark)";
  }
  ::munmap(at, kFileSize);
  return ours;
}

}  // namespace metric_counters
