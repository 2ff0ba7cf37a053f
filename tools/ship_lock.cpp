/*
 * Takes the lock as an flock on an open descriptor, so the caller has to keep the returned
 * descriptor open for as long as it ships: closing it gives the lock up.
 */
#include "tools/ship_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tools/ship_log.h"
#include "tools/ship_stop.h"

namespace spool_ship {

int LockShipper(bool wait, const RetryPolicy& policy) {
  // O_CLOEXEC keeps a program started by exec from inheriting the descriptor, and the lock with
  // it.
  const int fd = ::open(kShipLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    Log("cannot open %s: %s", kShipLock, std::strerror(errno));
    return -1;
  }
  bool said = false;
  // LOCK_NB makes a held lock fail at once with EWOULDBLOCK, so that the pause happens in
  // StopWithin, where a stop can end it.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      Log("cannot lock %s: %s", kShipLock, std::strerror(errno));
      ::close(fd);
      return -1;
    }
    if (!wait) {
      Log("another shipper is running on this spool (it holds %s); exiting", kShipLock);
      ::close(fd);
      return -1;
    }
    if (!said) Log("another shipper holds %s; waiting for it", kShipLock);
    said = true;
    if (StopWithin(policy.LockPoll())) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace spool_ship
