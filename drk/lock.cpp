#include "drk/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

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

}  // namespace drk_file
