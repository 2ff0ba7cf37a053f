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

// What a lock file must be. Anyone who can open a lock file can hold its lock as long as they
// like, so a lock file is a regular file of its rightful user that no one else may open.
struct LockTarget {
  int dir_fd = AT_FDCWD;    // the directory that holds it, held open by the caller
  std::string name;         // its name in that directory: never followed when a symbolic link
  std::string path;         // as messages name it
  uid_t uid = ::geteuid();  // the owner it must have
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

// One lock file held open by one process, locked and unlocked as often as it likes; a
// long-lived process keeps the descriptor from one lock to the next. Not for two threads.
class LockFile {
 public:
  LockFile() = default;
  ~LockFile() { Close(); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  // Takes the lock of `target` on the file it names, as LevelDB's lock does, with more checks:
  //   1. opens the file (unless this object holds it open already, for this process: one
  //      inherited through fork shares its lock with the parent, and is opened afresh), never
  //      through a symbolic link nor waiting on a FIFO, making it when `target.create` says so;
  //   2. checks that it is a regular file of `target.uid` that grants nothing to group or others;
  //   3. takes the lock of `target.kind`, waiting at most `wait` for another holder (polling,
  //      with pauses that grow from a few microseconds to a millisecond: no lock call has a
  //      timeout of its own, and a signal to cut a wait short is not a library's to use);
  //      `waiting`, when given, is called once when the wait has lasted a second;
  //   4. checks that `target.name` still names the file locked, with the owner and mode of
  //      step 2: a file removed or replaced meanwhile is not the lock the next process
  //      takes, so the lock is given up and the steps run again on the file of that name.
  // Answers true with the lock held, false when another holder kept it for all of `wait`
  // (the file stays open). Throws LockError naming the step that failed; the file is then
  // closed. Taking a lock already held answers true at once.
  bool Lock(const LockTarget& target, std::chrono::milliseconds wait,
            const std::function<void()>& waiting = nullptr);

  // Gives the lock up; the file stays open for the next Lock.
  void Unlock();

  // Gives the lock up and closes the file.
  void Close();

  bool held() const { return held_; }
  // The open file's descriptor (-1 when none): open for writing when the target said so.
  int fd() const { return fd_; }
  // The file as the last Lock found it, once the lock was held: its identity and size.
  const struct stat& st() const { return st_; }

 private:
  void Open(const LockTarget& target);
  bool TryOnce(LockKind kind, int* err);

  int fd_ = -1;
  pid_t pid_ = 0;  // the process that opened it
  LockKind kind_ = LockKind::kFlock;
  bool held_ = false;
  struct stat st_ = {};
};

}  // namespace drk_file
