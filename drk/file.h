// Paths and files. Functions that change a file throw drk_err::Error (operation, path,
// errno text) when they fail; the queries answer false instead.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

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

// Creates the new file `path` holding exactly `text`, with mode 0644 less the umask. Never
// replaces, truncates or appends to an existing file: an existing `path` is an error (EEXIST).
// When the text cannot be written whole, the new file is removed again before the throw.
void Write(const std::string& path, const std::string& text);

// Appends `text` at the end of the existing file `path` with one write. The caller keeps
// other writers away (see drk_file::Lock). When the text cannot be written whole, the file
// is cut back to its length before the call, so no partial text is left behind.
void Append(const std::string& path, const std::string& text);

// Renames `from` to `to` without ever replacing an existing `to`. Returns false, with errno
// set (EEXIST when `to` exists), when nothing was moved.
bool Move(const std::string& from, const std::string& to);

// Move between names `from` and `to` of the directory open as `dirfd`, on the same terms. A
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

// Facts about one file, read once when the object is built.
class Info {
 public:
  // Throws when `path` cannot be examined. With `follow_links` false, a symbolic link is
  // described itself rather than the file it points to.
  Info(const std::string& path, bool follow_links);

  uint64_t Size() const;
  bool IsDirectory() const;

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

}  // namespace drk_file
