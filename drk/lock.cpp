#include "drk/lock.h"

#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "drk/env.h"

namespace drk_file {

LockError::LockError(Step step, const std::string& operation, const std::string& path, int err)
    : SystemFailure("drk_file", operation, path, err), step_(step) {}

namespace {

int64_t MonotonicMicros() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// How long a wait lasts before the caller is told what it waits for.
constexpr int64_t kNoticeAfterMicros = 1000000;

// Whether `st` is what a lock file of `target` must be.
bool Rightful(const struct stat& st, const LockTarget& target) {
  return S_ISREG(st.st_mode) && st.st_uid == target.uid && (st.st_mode & 077) == 0;
}

struct flock WholeFile(short type) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end, however long the file grows
  return range;
}

}  // namespace

void LockFile::Open(const LockTarget& target) {
  const int access = target.write ? O_RDWR : O_RDONLY;
  // Never through a link, never a FIFO waited on.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(target.dir_fd, target.name.c_str(), access | kFlags);
  if (fd < 0 && errno == ENOENT && target.create) {
    fd = ::openat(target.dir_fd, target.name.c_str(), access | O_CREAT | O_EXCL | kFlags,
                  target.mode);
    if (fd >= 0) {
      // Made by another user (root, as an operator's tool runs), it must still be the
      // rightful user's to open; and the umask must not have taken the owner's bits.
      struct stat st;
      if (::fstat(fd, &st) != 0 ||
          (st.st_uid != target.uid && ::fchown(fd, target.uid, target.gid) != 0) ||
          ::fchmod(fd, target.mode) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlinkat(target.dir_fd, target.name.c_str(), 0);
        throw LockError(LockError::kMake, "make", target.path, err);
      }
    } else if (errno == EEXIST) {
      // Another process made it meanwhile.
      fd = ::openat(target.dir_fd, target.name.c_str(), access | kFlags);
    }
  }
  if (fd < 0) throw LockError(LockError::kOpen, "open", target.path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw LockError(LockError::kStat, "stat", target.path, err);
  }
  if (!Rightful(st, target)) {
    ::close(fd);
    throw LockError(LockError::kForeign, "refuse", target.path, EPERM);
  }
  fd_ = fd;
  pid_ = drk_env::Pid();
  st_ = st;
}

bool LockFile::TryOnce(LockKind kind, int* err) {
  int rc;
  if (kind == LockKind::kFlock) {
    rc = ::flock(fd_, LOCK_EX | LOCK_NB);
  } else {
    struct flock range = WholeFile(F_WRLCK);
    rc = ::fcntl(fd_, F_OFD_SETLK, &range);
  }
  if (rc == 0) return true;
  // flock says EWOULDBLOCK, a record lock EAGAIN or EACCES.
  *err = errno == EWOULDBLOCK || errno == EACCES ? EAGAIN : errno;
  return false;
}

bool LockFile::Lock(const LockTarget& target, std::chrono::milliseconds wait,
                    const std::function<void()>& waiting) {
  // A descriptor inherited through fork shares its open file description, and so its lock,
  // with the parent: a child takes one of its own.
  if (fd_ >= 0 && pid_ != drk_env::Pid()) {
    ::close(fd_);
    fd_ = -1;
    held_ = false;
  }
  if (held_) return true;
  const int64_t start = MonotonicMicros();
  const int64_t deadline = start + static_cast<int64_t>(wait.count()) * 1000;
  int64_t pause_us = 5;
  bool told = false;
  for (;;) {
    if (fd_ < 0) Open(target);
    kind_ = target.kind;
    int err = 0;
    if (TryOnce(target.kind, &err)) {
      // Still the file of that name, and still the rightful user's alone?
      struct stat named;
      const int rc = ::fstatat(target.dir_fd, target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW);
      if (rc == 0 && named.st_dev == st_.st_dev && named.st_ino == st_.st_ino) {
        if (!Rightful(named, target)) {
          Close();
          throw LockError(LockError::kForeign, "refuse", target.path, EPERM);
        }
        st_ = named;
        held_ = true;
        return true;
      }
      if (rc != 0 && errno != ENOENT) {
        const int failed = errno;
        Close();
        throw LockError(LockError::kStat, "stat", target.path, failed);
      }
      // Removed or replaced: the lock of this file keeps no one out. Take the file that the
      // name has now (or make it again), without waiting.
      Close();
      continue;
    }
    if (err != EAGAIN && err != EINTR) {
      Close();
      throw LockError(LockError::kLock, "lock", target.path, err);
    }
    if (err == EINTR) continue;
    // Held by another: still on the file of that name? One removed or replaced while its
    // holder keeps it (a process stopped, an operator's remedy) keeps no one out any more.
    struct stat named;
    if (::fstatat(target.dir_fd, target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        named.st_dev != st_.st_dev || named.st_ino != st_.st_ino) {
      Close();
      continue;
    }
    const int64_t now = MonotonicMicros();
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

void LockFile::Unlock() {
  if (!held_) return;
  held_ = false;
  if (kind_ == LockKind::kFlock) {
    ::flock(fd_, LOCK_UN);
  } else {
    struct flock range = WholeFile(F_UNLCK);
    ::fcntl(fd_, F_OFD_SETLK, &range);
  }
}

void LockFile::Close() {
  // Closing the only descriptor of the open file description drops its lock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_ = false;
}

}  // namespace drk_file
