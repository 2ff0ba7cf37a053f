/*
 * Writes the content to a hidden sibling file, forces it to disk and renames it over the target.
 * Each stage runs only if those before it succeeded, and `step` names the one that failed.
 */
#include "tools/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "drk/file.h"

namespace tools_file {

bool ReplaceFile(const std::string& path, const std::string& content, mode_t mode,
                 std::string* fault) {
  const auto [dir, name] = drk_file::SplitPath(path);
  // For name "a.txt" and pid 42 this is ".a.txt.42.new", in the target's own directory because
  // rename cannot cross file systems.
  const std::string temporary =
      drk_file::ConcatPath(dir, "." + name + "." + std::to_string(::getpid()) + ".new");
  const char* step = "create";
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0 && errno == EEXIST) {
    // Left by an earlier process of this pid that died before its rename.
    ::unlink(temporary.c_str());
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  }
  bool good = fd >= 0;
  if (good) {
    step = "write";
    good = drk_file::WriteAll(fd, content);
  }
  if (good) {
    step = "fsync";
    good = ::fsync(fd) == 0;
  }
  // The descriptor is closed even after a failed write, but a close error counts only when nothing
  // failed earlier.
  if (fd >= 0 && ::close(fd) != 0 && good) {
    step = "close";
    good = false;
  }
  if (good) {
    step = "rename";
    good = ::rename(temporary.c_str(), path.c_str()) == 0;
  }
  if (!good) {
    const int err = errno;
    // `fd` is already closed here and serves only as a sign that this call created the file.
    if (fd >= 0) ::unlink(temporary.c_str());
    *fault = "cannot " + std::string(step) + " " + temporary +
             (std::strcmp(step, "rename") == 0 ? " to " + path : "") + ": " + std::strerror(err);
    return false;
  }
  // The rename itself lasts only once the directory is on the disk.
  const int dir_fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0 || ::fsync(dir_fd) != 0) {
    *fault = "cannot fsync the directory of " + path + ": " + std::strerror(errno);
    if (dir_fd >= 0) ::close(dir_fd);
    return false;
  }
  ::close(dir_fd);
  return true;
}

}  // namespace tools_file
