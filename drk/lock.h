// A cross-process exclusive lock on one file system object.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace drk_file {

// Exclusive lock between processes, taken with flock(2) on a descriptor of `path`.
//
// flock rather than fcntl: an fcntl lock belongs to the process and is dropped when any
// descriptor of the file is closed anywhere in the process, while a flock lock belongs to the
// open file description, which only this object holds. The kernel gives it up when the
// process dies, so a crashed holder never leaves the lock behind. `path` may be a directory:
// locking a directory that is never renamed avoids the race of locking a file that another
// process renames or replaces meanwhile; but anyone who may open the directory may then hold
// the lock. A lock file that only its rightful users may open, checked after locking to be
// still the file of its name, keeps others out.
class Lock {
 public:
  Lock() = default;
  ~Lock();
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  // Takes the lock on `path`. With `wait` true, blocks until it is held; with `wait` false,
  // answers false at once when another holder has it. Throws drk_err::Error when `path`
  // cannot be opened or locked for any other reason.
  bool TryLock(const std::string& path, bool wait);

  // Gives the lock up; true when one was held.
  bool Release();

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Takes the exclusive flock lock on the open descriptor `fd` (see Lock for why flock), waiting
// at most `limit` for another holder to give it up. Answers false when the lock was still
// held by another after that; throws drk_err::Error naming `path` when flock fails otherwise.
// The wait polls, with pauses that grow from a few microseconds to a millisecond: flock has
// no timeout of its own, and a signal to cut a blocking wait short would not be ours to
// use in a plug-in.
bool LockWithin(int fd, std::chrono::milliseconds limit, const std::string& path);

// What a bounded lock wait says (see LockOrThrow).
struct LockDescription {
  std::string module;  // the module of the errors thrown: "metric_spool"
  std::string lock;    // the lock and what it is on: "the spool lock 'var/qevdrk_metric/...'"
  std::string path;    // the locked file, which an error of flock itself names
  std::string reason;  // what keeps it, ending the message: "another process holds it"
};

// Takes the exclusive flock lock on `fd` as LockWithin does, for a caller to whom a lock not
// had in time is a failure. Throws drk_err::Error(module, "<lock> was not had within <limit> s:
// <reason>") when another holder kept the lock for all of `limit`, and a
// drk_err::SystemFailure(module, "lock", path) when flock fails for another reason. `waiting`,
// when given, is called once when the wait has lasted a second, with the line "waiting for
// <lock>: <reason>", so that a tool can tell its operator what it waits for; a plug-in, whose
// standard error is the web server's, gives none.
void LockOrThrow(int fd, std::chrono::milliseconds limit, const LockDescription& description,
                 const std::function<void(const std::string& notice)>& waiting = nullptr);

// Gives up the flock lock on `fd`; the descriptor stays open.
void Unlock(int fd);

}  // namespace drk_file
