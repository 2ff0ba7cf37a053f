#include "drk/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "drk/err.h"

namespace drk_file {
namespace {

constexpr char kModule[] = "drk_file";

[[noreturn]] void Fail(const char* operation, const std::string& path, int err) {
  throw drk_err::SystemError(kModule, operation, path, err);
}

}  // namespace

bool WriteAll(int fd, const std::string& text) {
  const char* p = text.data();
  size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // no progress: give up rather than spin
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

std::string ConcatPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {std::string(), path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

void MkDir(const std::string& path, const Attrs* attrs) {
  const mode_t mode = attrs ? attrs->mode : 0755;
  // Make each missing component in turn, from the descriptor of the one before, so that no
  // symbolic link on the way is followed; another process may make the same ones meanwhile.
  int dir = path.rfind('/', 0) == 0 ? ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : AT_FDCWD;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == ".") continue;
    if (::mkdirat(dir, part.c_str(), mode) != 0 && errno != EEXIST) {
      const int err = errno;
      if (dir != AT_FDCWD) ::close(dir);
      Fail("mkdir", path, err);
    }
    const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    if (dir != AT_FDCWD) ::close(dir);
    // ENOTDIR: a file, or a symbolic link, where a directory must be.
    if (next < 0) Fail("mkdir", path, err == ELOOP ? ENOTDIR : err);
    dir = next;
  }
  if (dir != AT_FDCWD) ::close(dir);
}

void Write(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) Fail("create", path, errno);
  if (!WriteAll(fd, text)) {
    const int err = errno;
    ::unlink(path.c_str());
    ::close(fd);
    Fail("write", path, err);
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(path.c_str());
    Fail("close", path, err);
  }
}

void Append(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) Fail("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    Fail("stat", path, err);
  }
  if (!AppendAt(fd, text, st.st_size)) {
    const int err = errno;
    ::close(fd);
    Fail("append", path, err);
  }
  if (::close(fd) != 0) Fail("close", path, errno);
}

bool Move(const std::string& from, const std::string& to) { return MoveAt(AT_FDCWD, from, to); }

bool MoveAt(int dirfd, const std::string& from, const std::string& to) {
  if (::renameat2(dirfd, from.c_str(), dirfd, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot rename without replacing: a hard link fails on an existing
  // target just the same, and the old name is removed once the new one stands.
  if (::linkat(dirfd, from.c_str(), dirfd, to.c_str(), 0) != 0) return false;
  if (::unlinkat(dirfd, from.c_str(), 0) != 0) {
    const int err = errno;
    ::unlinkat(dirfd, to.c_str(), 0);
    errno = err;
    return false;
  }
  return true;
}

int OpenNoFollow(const std::string& path, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  // One system call where the kernel has openat2 (Linux 5.6 and later).
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_NO_SYMLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Older kernels: walk the directories one by one, none of them followed if a link.
  int dir = AT_FDCWD;
  size_t at = 0;
  for (size_t slash; (slash = path.find('/', at)) != std::string::npos; at = slash + 1) {
    if (slash == at) continue;  // "a//b"
    const std::string part = path.substr(at, slash - at);
    const int next = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int err = errno;
    if (dir != AT_FDCWD) ::close(dir);
    if (next < 0) {
      errno = err;
      return -1;
    }
    dir = next;
  }
  const int result = ::openat(dir, path.c_str() + at, flags | O_NOFOLLOW, mode);
  const int err = errno;
  if (dir != AT_FDCWD) ::close(dir);
  errno = err;
  return result;
}

bool AppendAt(int fd, const std::string& text, off_t size, bool* cut_back) {
  if (cut_back) *cut_back = true;
  if (WriteAll(fd, text)) return true;
  const int err = errno;
  // Put the file back to where it was, so that no torn line stays behind.
  const bool cut = ::ftruncate(fd, size) == 0;
  if (cut_back) *cut_back = cut;
  errno = err;
  return false;
}

struct Info::State {
  struct stat st;
};

Info::Info(const std::string& path, bool follow_links) {
  auto state = std::make_shared<State>();
  const int rc =
      follow_links ? ::stat(path.c_str(), &state->st) : ::lstat(path.c_str(), &state->st);
  if (rc != 0) Fail("stat", path, errno);
  state_ = std::move(state);
}

uint64_t Info::Size() const { return static_cast<uint64_t>(state_->st.st_size); }

bool Info::IsDirectory() const { return S_ISDIR(state_->st.st_mode); }

}  // namespace drk_file
