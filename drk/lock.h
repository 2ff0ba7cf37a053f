// Locks between processes: a lock file, opened and checked, locked within a bounded wait.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>

#include "drk/err.h"

namespace drk_file {

// Which lock a LockFile takes on its file. Both belong to the open file description, not to
// the process (an fcntl lock of the classic kind is dropped when any descriptor of the file is
// closed anywhere in the process), and both die with the process that holds them, so a
// crashed holder never leaves one behind. The two kinds are independent of each other on a
// local file system: one file can carry two locks, each held by a different process.
enum class LockKind {
  kFlock,   // flock(2), exclusive
  kRecord,  // an open file description lock (fcntl F_OFD_SETLK), exclusive, on the whole file;
            // it needs the file open for writing. On NFS, where the kernel emulates flock with
            // whole-file record locks, it waits for the flock holder as well.
};

// A LockTarget's owner that is the process's effective user, looked up when the file is opened.
constexpr uid_t kEffectiveUser = static_cast<uid_t>(-1);

// What a lock file must be. Anyone who can open a lock file can hold its lock as long as they
// like, so a lock file is a regular file of its rightful user that no one else may open.
struct LockTarget {
  int dir_fd = AT_FDCWD;       // the directory that holds it, held open by the caller
  std::string name;            // its name in that directory: never followed when a symbolic link
  std::string path;            // as messages name it
  uid_t uid = kEffectiveUser;  // the owner it must have; kEffectiveUser: the process's own
  gid_t gid = static_cast<gid_t>(-1);  // with uid, the group a file that another user made gets
  mode_t mode = 0600;  // a file made gets this mode; one granting group or others anything
                       // is refused
  bool create = true;  // made when missing
  bool write = false;  // opened for writing too (a lock file that holds data)
  LockKind kind = LockKind::kFlock;
};

// The failure of one step of LockFile::Lock, "drk_file: <step> '<path>': <strerror(err)>".
class LockError : public drk_err::SystemFailure {
 public:
  enum Step {
    kOpen,     // open(2) failed: ENOENT (missing, not to be made), ELOOP (a symbolic link)
    kMake,     // making it failed (create, fchown, fchmod): nothing is left behind
    kStat,     // fstat(2) or fstatat(2) of it failed
    kForeign,  // not a regular file of the target's uid without permissions for others (EPERM)
    kLock,     // the lock call failed otherwise than by another holder
  };
  LockError(Step step, const std::string& operation, const std::string& path, int err);
  Step step() const { return step_; }

 private:
  Step step_;
};

// How a Lock makes sure that the file it locked is still the one its name gives (step 4 below).
enum class Identity {
  kCheck,    // the name is looked at again once the lock is had
  kVouched,  // not when this object holds the file open and the lock is had at its first try:
             // the caller vouches that a Lock of the other kind on this object found the name
             // still naming the file a moment ago. A file replaced since then is locked once
             // more in vain (a count lost, not a save: only the counters take this), and the
             // next Lock with kCheck finds the name changed. After any wait, the name is checked.
};

// One lock file held open by one process, locked and unlocked as often as it likes; a
// long-lived process keeps the descriptor from one lock to the next. The two kinds may be taken
// on one object's descriptor, one after the other, never both at once (the spool's flock, then
// the counters' record lock): one open and one check of the file serve both. Not for two
// threads.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile() { Close(); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the lock of `target` on the file it names, as LevelDB's lock does, with more checks:
  //   1. opens the file (unless this object holds it open already, for this process: one
  //      inherited through fork shares its lock with the parent, and is opened afresh; one
  //      opened read only is opened again for a target that writes), never through a symbolic
  //      link nor waiting on a FIFO, making it when `target.create` says so;
  //   2. checks that it is a regular file of `target.uid` that grants nothing to group or others;
  //   3. takes the lock of `target.kind`, waiting at most `wait` for another holder: tries
  //      that do not wait, 2 microseconds apart for up to kSpin where the process may run on
  //      more than one CPU (a holder is usually out within microseconds, and the kernel wakes
  //      every blocked waiter when it lets go), then a blocking lock call that a timer of the
  //      calling thread interrupts every 50 ms (kTick), so that the wait ends in time, its
  //      notice is given and a file removed or replaced under the waiter is noticed (step 4's
  //      test on every tick).
  //      The timer's signal is a real-time one that the process leaves at its default action and
  //      the thread does not block; its handler (which does nothing) is installed for the
  //      wait alone, and the timer deleted and the handler put back before Lock returns, so no
  //      signal state outlives the wait. With no such signal free, the wait polls instead, with
  //      pauses that grow from a few microseconds to a millisecond. `waiting`, when given, is
  //      called once when the wait has lasted a second, with the timer stopped meanwhile;
  //   4. checks that `target.name` still names the file locked, with the owner and mode of
  //      step 2: a file removed or replaced meanwhile is not the lock the next process
  //      takes, so the lock is given up and the steps run again on the file of that name.
  //      With Identity::kVouched, skipped for a lock had at the first try on a file held open.
  // Answers true with the lock held, false when another holder kept it for all of `wait`
  // (the file stays open). Throws LockError naming the step that failed; the file is then
  // closed. Taking a lock already held answers true at once; taking one of the other kind while
  // one is held throws LockError (kLock, EDEADLK) and leaves the held one as it is.
  bool Lock(const LockTarget& target, std::chrono::milliseconds wait,
            const std::function<void()>& waiting = nullptr, Identity identity = Identity::kCheck);

  // How often a blocked wait wakes up to look at the name, the time and its notice.
  static constexpr std::chrono::milliseconds kTick{50};
  // How long a wait tries again on the CPU before it blocks.
  static constexpr std::chrono::microseconds kSpin{200};

  // Gives the lock up; the file stays open for the next Lock.
  void Unlock();

  // Gives the lock up and closes the file.
  void Close();

  bool held() const { return held_; }
  // The open file's descriptor (-1 when none): open for writing when the target said so.
  int fd() const { return fd_; }
  // The file as the last Lock found it, once the lock was held: its identity and size (as of
  // the last check of step 4, which a vouched Lock does not make).
  const struct stat& st() const { return st_; }

 private:
  void Open(const LockTarget& target);
  bool TryOnce(LockKind kind, bool block, int* err);

  int fd_ = -1;
  pid_t pid_ = 0;  // the process that opened it
  bool writable_ = false;
  uid_t owner_ = 0;  // the owner it must have, as Open found it to have
  LockKind kind_ = LockKind::kFlock;
  bool held_ = false;
  struct stat st_ = {};
};

}  // namespace drk_file
