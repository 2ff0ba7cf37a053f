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
// null, less the umask). Throws when `path` is not a directory afterwards.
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
