// Paths and files. Functions that change a file throw drk_err::Error (operation, path,
// errno text) when they fail; the queries answer false instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "drk/err.h"

namespace drk_file {

// Attributes of a file to be made.
struct Attrs {
  mode_t mode = 0755;
};

// Writes all of `text` to the descriptor `fd`, retrying short and interrupted writes.
// Returns false, with errno set, when that fails part-way.
bool WriteAll(int fd, const std::string& text);

// `name` inside `dir` ("dir/name"); `name` alone when `dir` is empty.
std::string ConcatPath(const std::string& dir, const std::string& name);

// The directory part and the last component of `path`: "a/b/c.cpp" gives ("a/b", "c.cpp"),
// "c.cpp" gives ("", "c.cpp").
std::pair<std::string, std::string> SplitPath(const std::string& path);

// True when `path` names an existing file system object (following symbolic links).
bool Exists(const std::string& path);

// Makes the directory `path` and any missing parent, with `attrs->mode` (0755 when `attrs` is
// null, less the umask). Follows no symbolic link on the way. Throws when `path` is not a
// directory afterwards (ENOTDIR for a file or a symbolic link where a directory must be).
void MkDir(const std::string& path, const Attrs* attrs);

// Renames `from` to `to` in the directory open as `dirfd`, without ever replacing an existing
// `to`. Returns false, with errno set (EEXIST when `to` exists), when nothing was moved. A
// symbolic link is moved as itself, never followed.
bool MoveAt(int dirfd, const std::string& from, const std::string& to);

// Opens `path`, relative to the working directory, with open(2)'s `flags` and `mode`, following
// no symbolic link in any of its components: a link anywhere on the way fails with ELOOP (or
// ENOTDIR). Returns the descriptor, or -1 with errno set. Always adds O_CLOEXEC.
int OpenNoFollow(const std::string& path, int flags, mode_t mode = 0);

// Appends all of `text` to the descriptor `fd`, which was opened with O_APPEND and whose file
// is `size` bytes long; the caller keeps other writers away. When the text cannot be written
// whole, the file is cut back to `size`. Returns false with errno set when the text is not
// there whole; `cut_back` then tells whether the cut back succeeded.
bool AppendAt(int fd, const std::string& text, off_t size, bool* cut_back = nullptr);

// What tells one version of a file from another without reading it, for a process that keeps
// what it read from a file across requests (the token file, the schema): the device, inode,
// size, modification and change times from before the read. A file whose times are within
// 2 s of now when the stamp is taken is never taken for unchanged: a change within the file
// system's timestamp granularity could leave all of them as they were.
struct Stamp {
  bool valid = false;    // taken of a regular file, whose times say when it changed
  bool settled = false;  // its times were old enough to be trusted
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  struct timespec mtime = {};
  struct timespec ctime = {};

  // The stamp of the file that `st` describes, taken now.
  static Stamp Of(const struct stat& st);
  // Whether `st` describes the stamped file, unchanged since the stamp (never for a stamp
  // that is not valid and settled).
  bool Unchanged(const struct stat& st) const;
};

// How ReadAll reads a file. The defaults read a regular file of any length, never through a
// symbolic link.
struct ReadOptions {
  // The longest file that is read: a longer one fails with EFBIG (step kSize), told by its size
  // or by reading one byte more than this, never more. SIZE_MAX reads any length.
  size_t max_bytes = SIZE_MAX;
  // Whether a symbolic link in place of the file itself is followed; when it is not, opening
  // a link fails with ELOOP (step kOpen). Links among the directories above are followed.
  bool follow_link = false;
  // Whether anything but a regular file is refused, with EINVAL (step kType). The file is then
  // opened non-blocking, so that a FIFO in its place is refused rather than waited on.
  bool regular_only = true;
};

// A whole file as ReadAll read it, or the step at which reading it stopped.
struct ReadResult {
  enum Step {
    kDone,  // read whole: `text` holds the file
    kOpen,  // open(2) failed (ENOENT: no such file; ELOOP: a link, not followed)
    kStat,  // fstat(2) of the opened file failed
    kType,  // not a regular file (EINVAL), with ReadOptions::regular_only
    kSize,  // longer than ReadOptions::max_bytes (EFBIG)
    kRead,  // read(2) failed
  };
  std::string text;     // the file's bytes; empty unless `step` is kDone
  Step step = kDone;    // where reading stopped
  int err = 0;          // the errno of the failed step; 0 when read whole
  struct stat st = {};  // the opened file's fstat(2), from kType on; all zero before that

  bool ok() const { return step == kDone; }
};

// Reads all of the file `path` (relative to the working directory) as `options` say, retrying
// interrupted reads, until its end: a file that grows meanwhile is read as far as it reached.
// Never throws for anything the file system answers: the result tells what failed, with the
// errno, and keeps the fstat of a file that was opened, so that a caller can still judge its
// owner and mode when it was refused.
ReadResult ReadAll(const std::string& path, const ReadOptions& options = ReadOptions());

// ReadAll of `name` in the directory open as `dirfd` (AT_FDCWD: the working directory), on the
// same terms; with the default options no symbolic link in place of `name` is followed.
ReadResult ReadAllAt(int dirfd, const std::string& name,
                     const ReadOptions& options = ReadOptions());

// The owner and mode of the file that Replace puts in place.
struct ReplaceAttrs {
  mode_t mode = 0600;                  // set exactly, with fchmod(2): the umask plays no part
  uid_t uid = static_cast<uid_t>(-1);  // -1: the owner that the new file gets, the caller
  gid_t gid = static_cast<gid_t>(-1);  // -1: the group that the new file gets
};

// The failure of one step of Replace: the message names the step and the path it worked on,
// "drk_file: <step> '<path>': <strerror(err)>".
class ReplaceError : public drk_err::SystemFailure {
 public:
  enum Step {
    kOpenDir,  // opening the target's directory (Replace only)
    kName,     // getting random bytes for the temporary file's name
    kCreate,   // creating the temporary file
    kStat,     // examining it
    kOwner,    // giving it the wanted owner and group, with fchown(2)
    kMode,     // giving it the wanted mode, with fchmod(2)
    kWrite,    // writing the text
    kSync,     // fsync(2) of the temporary file
    kClose,    // closing it (where a delayed write error shows)
    kRename,   // renaming it over the target
    kSyncDir,  // fsync(2) of the directory, after the rename
  };

  ReplaceError(Step step, const std::string& operation, const std::string& path, int err);

  Step step() const { return step_; }

  // Whether the new file is in place: only a failed sync of the directory comes after the
  // rename, and then a crash of the machine (not of the process) may still bring the old
  // file back.
  bool replaced() const { return step_ == kSyncDir; }

 private:
  Step step_;
};

// Replaces the file `name` in the directory open as `dirfd` with a file holding exactly `text`,
// with the owner and mode of `attrs`, so that a reader finds the old file or the new one whole,
// never a part of one, also after a crash of the process or of the machine:
//   1. creates a temporary file ".<name>.<12 random hex digits>" in the same directory
//      (O_EXCL, never through a symbolic link; another name when that one is taken);
//   2. gives it the owner of `attrs` (fchown, only when it differs) and then its mode;
//   3. writes `text` whole, 4. syncs the file and closes it,
//   5. renames it over `name` (a symbolic link at `name` is replaced, never followed),
//   6. syncs the directory, so that the rename itself reaches the disk.
// `dir` names the directory in messages. Throws ReplaceError naming the step that failed and
// its path; when it fails before the rename, the temporary file is removed again and `name`
// is as it was. A process killed before the rename leaves `name` as it was and may leave the
// temporary file, which no later Replace takes for its own.
void ReplaceAt(int dirfd, const std::string& dir, const std::string& name, const std::string& text,
               const ReplaceAttrs& attrs);

// ReplaceAt for the file `path`, in the directory that `path` names (the working directory
// for a bare name), on the same terms.
void Replace(const std::string& path, const std::string& text, const ReplaceAttrs& attrs);

}  // namespace drk_file
