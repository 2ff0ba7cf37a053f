#include "runner/host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U  // Linux 6.3: the copy is meant to be mapped executable
#endif

namespace qevdrk_host {

const char kFailReply[] =
    "Status: 500 Internal Server Error\nContent-Type: text/plain\n\nInternal Server Error\n";
const size_t kFailReplySize = sizeof kFailReply - 1;

namespace {

std::string Octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string OwnerAndMode(const struct stat& st) {
  return "owner uid " + std::to_string(st.st_uid) + ", mode " + Octal(st.st_mode);
}

// One file or directory of the plug-in's path: owned by root or `uid`, writable by nobody
// else (a sticky directory excepted, see CheckTrusted).
bool CheckEntry(const std::string& path, const struct stat& st, uid_t uid, std::string* error) {
  if (st.st_uid != 0 && st.st_uid != uid) {
    *error = "'" + path + "' belongs to another user (" + OwnerAndMode(st) +
             "); only root or uid " + std::to_string(uid) + " may own it";
    return false;
  }
  const bool sticky_dir = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_dir) {
    *error = "'" + path + "' is writable by group or others (" + OwnerAndMode(st) + ")";
    return false;
  }
  return true;
}

// Symbolic links followed at most, as the kernel's own resolution allows.
constexpr int kMaxLinks = 40;

std::string Join(const std::string& dir, const std::string& name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// Splits `path` at its slashes, in order, empty names and "." left out.
void Split(const std::string& path, std::vector<std::string>* names) {
  size_t at = 0;
  while (at <= path.size()) {
    const size_t slash = std::min(path.find('/', at), path.size());
    const std::string name = path.substr(at, slash - at);
    if (!name.empty() && name != ".") names->push_back(name);
    at = slash + 1;
  }
}

// Resolves absolute `path` one name at a time, as the kernel would, and checks on the way
// every directory it passes through (from / down) and every symbolic link it follows: a link
// must be owned by root or `uid` (whoever owns it can point it elsewhere; its mode means
// nothing), a directory as CheckEntry says. On success `*resolved` is the file reached and
// `*st` its status; `*missing` tells a path that does not lead to a file from one refused.
bool Walk(const std::string& path, uid_t uid, std::string* resolved, struct stat* st, bool* missing,
          std::string* error) {
  std::vector<std::string> names;
  Split(path, &names);
  std::reverse(names.begin(), names.end());  // the next name at the back
  std::string at = "/";
  int links = 0;
  struct stat dir;
  if (::lstat("/", &dir) != 0 || !CheckEntry("/", dir, uid, error)) return false;
  if (names.empty()) {
    *error = "'/' is not a regular file";
    return false;
  }
  while (!names.empty()) {
    const std::string name = names.back();
    names.pop_back();
    if (name == "..") {
      // The parent of a directory reached by name from /: passed through already.
      at = at.substr(0, std::max<size_t>(at.rfind('/'), 1));
      continue;
    }
    const std::string next = Join(at, name);
    if (::lstat(next.c_str(), st) != 0) {
      *missing = true;
      *error = std::strerror(errno);
      return false;
    }
    if (S_ISLNK(st->st_mode)) {
      if (st->st_uid != 0 && st->st_uid != uid) {
        *error = "symbolic link '" + next + "' belongs to another user (owner uid " +
                 std::to_string(st->st_uid) + "); only root or uid " + std::to_string(uid) +
                 " may own it";
        return false;
      }
      char target[PATH_MAX];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
      if (n <= 0 || ++links > kMaxLinks) {
        *missing = true;
        *error = n <= 0 ? std::strerror(errno) : std::strerror(ELOOP);
        return false;
      }
      const std::string to(target, static_cast<size_t>(n));
      std::vector<std::string> more;
      Split(to, &more);
      names.insert(names.end(), more.rbegin(), more.rend());
      if (to[0] == '/') at = "/";
      continue;
    }
    if (names.empty()) {  // the file itself, checked by the caller
      *resolved = next;
      return true;
    }
    if (!S_ISDIR(st->st_mode)) {
      *missing = true;
      *error = std::strerror(ENOTDIR);
      return false;
    }
    if (!CheckEntry(next, *st, uid, error)) return false;
    at = next;
  }
  // The path ended in "..": a directory.
  *resolved = at;
  if (::lstat(at.c_str(), st) != 0) {
    *missing = true;
    *error = std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool PluginPath(const char* setting, std::string* path, std::string* error) {
  if (setting != nullptr && *setting != '\0') {
    if (setting[0] != '/') {
      *error = "QEVDRK_PLUGIN '" + std::string(setting) + "' is not an absolute path";
      return false;
    }
    *path = setting;
    return true;
  }
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) {
    *error = std::string("cannot read /proc/self/exe: ") + std::strerror(errno);
    return false;
  }
  const std::string exe(self, static_cast<size_t>(n));
  *path = exe.substr(0, exe.rfind('/') + 1) + "metric_cgi.so";
  return true;
}

bool RootPath(const char* setting, std::string* root, std::string* error) {
  if (setting == nullptr || *setting == '\0') {
    *error = "QEVDRK_ROOT is not set";
    return false;
  }
  if (setting[0] != '/') {
    *error = "QEVDRK_ROOT '" + std::string(setting) + "' is not an absolute path";
    return false;
  }
  *root = setting;
  return true;
}

bool EnterRoot(const std::string& root, std::string* error) {
  if (::chdir(root.c_str()) != 0) {
    *error = "cannot enter QEVDRK_ROOT '" + root + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

bool CheckTrusted(const std::string& path, uid_t uid, std::string* resolved, std::string* error) {
  struct stat st;
  std::string why;
  bool missing = false;
  bool ok = Walk(path, uid, resolved, &st, &missing, &why);
  if (!ok && missing) {
    *error = "cannot load plug-in '" + path + "': " + why;
    return false;
  }
  if (ok && !S_ISREG(st.st_mode)) {
    why = "'" + *resolved + "' is not a regular file";
    ok = false;
  }
  ok = ok && CheckEntry(*resolved, st, uid, &why);
  if (!ok) *error = "plug-in '" + path + "' refused: " + why;
  return ok;
}

bool PrivateCopy(const std::string& plugin, uid_t uid, int* copy, std::string* error) {
  std::string resolved;
  if (!qevdrk_host::CheckTrusted(plugin, uid, &resolved, error)) return false;
  const int src = ::open(resolved.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (src < 0 || ::fstat(src, &st) != 0) {
    *error = "cannot load plug-in '" + plugin + "': open: " + std::strerror(errno);
    if (src >= 0) ::close(src);
    return false;
  }
  int fd = ::memfd_create("metric_cgi.so", MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)
    fd = ::memfd_create("metric_cgi.so", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  off_t done = 0;
  while (fd >= 0 && done < st.st_size) {
    const ssize_t n = ::sendfile(fd, src, nullptr, static_cast<size_t>(st.st_size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += n;
  }
  const int saved = errno;
  ::close(src);
  if (fd < 0 || done != st.st_size ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    *error = "cannot make a private copy of plug-in '" + plugin +
             "': " + std::strerror(fd < 0 || done != st.st_size ? saved : errno);
    if (fd >= 0) ::close(fd);
    return false;
  }
  *copy = fd;
  return true;
}

Entry LoadEntry(const std::string& load_path, const std::string& name, std::string* error) {
  void* handle = ::dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    *error = "cannot load plug-in '" + name + "': " + (why ? why : "unknown error");
    return nullptr;
  }
  const Entry entry = reinterpret_cast<Entry>(::dlsym(handle, "qevmain"));
  if (entry == nullptr) *error = "plug-in '" + name + "' has no qevmain";
  return entry;
}

}  // namespace qevdrk_host
