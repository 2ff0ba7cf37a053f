#include "drk/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "drk/err.h"

namespace drk_file {

Lock::~Lock() { Release(); }

bool Lock::TryLock(const std::string& path, bool wait) {
  Release();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw drk_err::SystemError("drk_file", "open for lock", path, errno);
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB));
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    if (!wait && err == EWOULDBLOCK) return false;
    throw drk_err::SystemError("drk_file", "lock", path, err);
  }
  fd_ = fd;
  return true;
}

bool Lock::Release() {
  if (fd_ < 0) return false;
  // Closing the only descriptor of the open file description drops the flock lock.
  ::close(fd_);
  fd_ = -1;
  return true;
}

namespace {

int64_t MonotonicMicros() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

bool LockWithin(int fd, std::chrono::milliseconds limit, const std::string& path) {
  int64_t deadline = -1;
  int64_t pause_us = 5;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw drk_err::SystemError("drk_file", "lock", path, errno);
    const int64_t now = MonotonicMicros();
    if (deadline < 0) deadline = now + static_cast<int64_t>(limit.count()) * 1000;
    if (now >= deadline) return false;
    const int64_t sleep_us = std::min(pause_us, deadline - now);
    const timespec ts = {static_cast<time_t>(sleep_us / 1000000),
                         static_cast<long>(sleep_us % 1000000) * 1000};
    ::nanosleep(&ts, nullptr);
    pause_us = std::min<int64_t>(pause_us * 2, 1000);
  }
}

void Unlock(int fd) { ::flock(fd, LOCK_UN); }

}  // namespace drk_file
