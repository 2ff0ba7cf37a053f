#include "drk/file.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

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

namespace {

ReadResult Stop(ReadResult&& result, ReadResult::Step step, int err) {
  result.text.clear();
  result.step = step;
  result.err = err;
  return std::move(result);
}

// The first buffer of a read whose file does not tell its size.
constexpr size_t kFirstBuffer = 16384;

}  // namespace

namespace {

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

Stamp Stamp::Of(const struct stat& st) {
  Stamp stamp;
  stamp.valid = S_ISREG(st.st_mode);
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime = st.st_mtim;
  stamp.ctime = st.st_ctim;
  struct timespec now;
  const time_t newest =
      st.st_mtim.tv_sec > st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
  stamp.settled = ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec > newest + 2;
  return stamp;
}

bool Stamp::Unchanged(const struct stat& st) const {
  return valid && settled && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
         SameTime(st.st_mtim, mtime) && SameTime(st.st_ctim, ctime);
}

ReadResult ReadAll(const std::string& path, const ReadOptions& options) {
  return ReadAllAt(AT_FDCWD, path, options);
}

ReadResult ReadAllAt(int dirfd, const std::string& name, const ReadOptions& options) {
  ReadResult result;
  int flags = O_RDONLY | O_NOCTTY | O_CLOEXEC;
  if (!options.follow_link) flags |= O_NOFOLLOW;
  if (options.regular_only) flags |= O_NONBLOCK;
  const int fd = ::openat(dirfd, name.c_str(), flags);
  if (fd < 0) return Stop(std::move(result), ReadResult::kOpen, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return Stop(std::move(result), ReadResult::kStat, err);
  }
  result.st = st;
  const bool regular = S_ISREG(st.st_mode);
  if (options.regular_only && !regular) {
    ::close(fd);
    return Stop(std::move(result), ReadResult::kType, EINVAL);
  }
  const size_t limit = options.max_bytes;
  // One byte past the limit is as far as a read ever goes: having it proves the file too long.
  const size_t past_limit = limit == SIZE_MAX ? limit : limit + 1;
  const uint64_t size = regular && st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (size > limit) {
    ::close(fd);
    return Stop(std::move(result), ReadResult::kSize, EFBIG);
  }
  // Read straight into the text: the size that fstat told and one byte more, so that the read
  // that finds the end needs no second buffer; more for a file that grows or tells no size.
  std::string& text = result.text;
  text.resize(std::min<uint64_t>(size > 0 ? size + 1 : kFirstBuffer, past_limit));
  size_t have = 0;
  for (;;) {
    if (have == text.size()) {
      if (have > limit) break;
      text.resize(std::min(std::max(have * 2, kFirstBuffer), past_limit));
    }
    const ssize_t n = ::read(fd, &text[have], text.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Stop(std::move(result), ReadResult::kRead, err);
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  if (have > limit) return Stop(std::move(result), ReadResult::kSize, EFBIG);
  text.resize(have);
  return result;
}

ReplaceError::ReplaceError(Step step, const std::string& operation, const std::string& path,
                           int err)
    : drk_err::SystemFailure(kModule, operation, path, err), step_(step) {}

namespace {

// A new temporary file beside `name` in `dirfd`, opened for writing; its name goes to `*temp`.
int CreateTemp(int dirfd, const std::string& dir, const std::string& name, std::string* temp) {
  static const char kHex[] = "0123456789abcdef";
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint8_t random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      const int err = errno;
      throw ReplaceError(ReplaceError::kName, "get random bytes for a temporary file in", dir, err);
    }
    *temp = "." + name + ".";
    for (uint8_t byte : random) {
      *temp += kHex[byte >> 4];
      *temp += kHex[byte & 15];
    }
    const int fd =
        ::openat(dirfd, temp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) break;
  }
  const int err = errno;
  throw ReplaceError(ReplaceError::kCreate, "create", ConcatPath(dir, *temp), err);
}

// Gives the temporary file `fd` its owner and mode and fills it, synced and closed; throws
// the ReplaceError of the step that failed, the descriptor closed.
void FillTemp(int fd, const std::string& path, const std::string& text, const ReplaceAttrs& attrs) {
  ReplaceError::Step step = ReplaceError::kStat;
  const char* operation = "examine";
  struct stat st;
  bool good = ::fstat(fd, &st) == 0;
  const uid_t any_uid = static_cast<uid_t>(-1);
  const gid_t any_gid = static_cast<gid_t>(-1);
  if (good && ((attrs.uid != any_uid && st.st_uid != attrs.uid) ||
               (attrs.gid != any_gid && st.st_gid != attrs.gid))) {
    step = ReplaceError::kOwner;
    operation = "give the owner to";
    good = ::fchown(fd, attrs.uid, attrs.gid) == 0;
  }
  if (good) {
    step = ReplaceError::kMode;
    operation = "set the mode of";
    good = ::fchmod(fd, attrs.mode) == 0;
  }
  if (good) {
    step = ReplaceError::kWrite;
    operation = "write";
    good = WriteAll(fd, text);
  }
  if (good) {
    step = ReplaceError::kSync;
    operation = "sync";
    good = ::fsync(fd) == 0;
  }
  const int err = errno;
  // Linux gives the descriptor up whatever close answers, so it is never closed twice.
  const bool closed = ::close(fd) == 0;
  const int close_err = errno;
  if (!good) throw ReplaceError(step, operation, path, err);
  if (!closed) throw ReplaceError(ReplaceError::kClose, "close", path, close_err);
}

}  // namespace

void ReplaceAt(int dirfd, const std::string& dir, const std::string& name, const std::string& text,
               const ReplaceAttrs& attrs) {
  std::string temp;
  const int fd = CreateTemp(dirfd, dir, name, &temp);
  try {
    FillTemp(fd, ConcatPath(dir, temp), text, attrs);
  } catch (const ReplaceError&) {
    ::unlinkat(dirfd, temp.c_str(), 0);
    throw;
  }
  if (::renameat(dirfd, temp.c_str(), dirfd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dirfd, temp.c_str(), 0);
    throw ReplaceError(ReplaceError::kRename, "rename '" + ConcatPath(dir, temp) + "' over",
                       ConcatPath(dir, name), err);
  }
  if (::fsync(dirfd) != 0) {
    const int err = errno;
    throw ReplaceError(ReplaceError::kSyncDir, "sync the directory", dir.empty() ? "." : dir, err);
  }
}

void Replace(const std::string& path, const std::string& text, const ReplaceAttrs& attrs) {
  const std::pair<std::string, std::string> parts = SplitPath(path);
  // "/name": the root directory.
  const std::string dir =
      parts.first.empty() && !path.empty() && path[0] == '/' ? "/" : parts.first;
  const int dirfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    const int err = errno;
    throw ReplaceError(ReplaceError::kOpenDir, "open", dir.empty() ? "." : dir, err);
  }
  try {
    ReplaceAt(dirfd, dir, parts.second, text, attrs);
  } catch (...) {
    ::close(dirfd);
    throw;
  }
  ::close(dirfd);
}

}  // namespace drk_file
