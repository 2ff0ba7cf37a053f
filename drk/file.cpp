#include "drk/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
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
  // Make each missing component in turn; another process may make the same ones meanwhile.
  for (size_t at = path.find('/', 1);; at = path.find('/', at + 1)) {
    const std::string part = path.substr(0, at);
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      Fail("mkdir", part, errno);
    }
    if (at == std::string::npos) break;
  }
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) Fail("mkdir", path, errno);
  if (!S_ISDIR(st.st_mode)) Fail("mkdir", path, ENOTDIR);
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
  if (!WriteAll(fd, text)) {
    const int err = errno;
    // Put the file back to where it was, so that no torn line stays behind.
    if (::ftruncate(fd, st.st_size) != 0) {
      // Nothing more can be done here; the error below still reaches the caller.
    }
    ::close(fd);
    Fail("append", path, err);
  }
  if (::close(fd) != 0) Fail("close", path, errno);
}

bool Move(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return true;
  }
  if (errno != EINVAL && errno != ENOSYS) return false;
  // The file system cannot rename without replacing: a hard link fails on an existing
  // target just the same, and the old name is removed once the new one stands.
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    errno = err;
    return false;
  }
  return true;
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
