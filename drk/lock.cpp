#include "drk/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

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

// How long a wait lasts before LockOrThrow says what it waits for.
constexpr int64_t kNoticeAfterMicros = 1000000;

// Polls for the lock until `limit` has passed, calling `waiting` once when the wait has lasted
// kNoticeAfterMicros. Answers false when another holder kept the lock; throws what `fail`
// makes of any other failure of flock.
template <typename MakeError>
bool Poll(int fd, std::chrono::milliseconds limit, const std::function<void()>& waiting,
          MakeError fail) {
  int64_t start = -1;
  int64_t deadline = -1;
  int64_t pause_us = 5;
  bool told = false;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) throw fail(errno);
    const int64_t now = MonotonicMicros();
    if (deadline < 0) {
      start = now;
      deadline = now + static_cast<int64_t>(limit.count()) * 1000;
    }
    if (now >= deadline) return false;
    if (waiting && !told && now - start >= kNoticeAfterMicros) {
      told = true;
      waiting();
    }
    const int64_t sleep_us = std::min(pause_us, deadline - now);
    const timespec ts = {static_cast<time_t>(sleep_us / 1000000),
                         static_cast<long>(sleep_us % 1000000) * 1000};
    ::nanosleep(&ts, nullptr);
    pause_us = std::min<int64_t>(pause_us * 2, 1000);
  }
}

// `limit` in seconds as messages write it: "10", "0.25".
std::string Seconds(std::chrono::milliseconds limit) {
  const long long ms = static_cast<long long>(limit.count());
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lld", ms % 1000);
    text += fraction;
    while (text.back() == '0') text.pop_back();
  }
  return text;
}

}  // namespace

bool LockWithin(int fd, std::chrono::milliseconds limit, const std::string& path) {
  return Poll(fd, limit, nullptr,
              [&path](int err) { return drk_err::SystemError("drk_file", "lock", path, err); });
}

void LockOrThrow(int fd, std::chrono::milliseconds limit, const LockDescription& description,
                 const std::function<void(const std::string& notice)>& waiting) {
  std::function<void()> notice;
  if (waiting) {
    notice = [&] { waiting("waiting for " + description.lock + ": " + description.reason); };
  }
  const bool held = Poll(fd, limit, notice, [&description](int err) {
    return drk_err::SystemError(description.module, "lock", description.path, err);
  });
  if (!held) {
    throw drk_err::Error(description.module, description.lock + " was not had within " +
                                                 Seconds(limit) + " s: " + description.reason);
  }
}

void Unlock(int fd) { ::flock(fd, LOCK_UN); }

}  // namespace drk_file
