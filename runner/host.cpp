#include "runner/host.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Every directory above absolute `path`, up to /.
bool CheckDirectories(const std::string& path, uid_t uid, std::string* error) {
  std::string dir = path;
  for (;;) {
    const size_t slash = dir.rfind('/');
    dir = slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) {
      *error = "cannot stat '" + dir + "': " + std::strerror(errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode)) {
      *error = "'" + dir + "' is not a directory";
      return false;
    }
    if (!CheckEntry(dir, st, uid, error)) return false;
    if (dir == "/") return true;
  }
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
  const std::string refused = "plug-in '" + path + "' refused: ";
  char real[PATH_MAX];
  if (::realpath(path.c_str(), real) == nullptr) {
    *error = "cannot load plug-in '" + path + "': " + std::strerror(errno);
    return false;
  }
  *resolved = real;
  struct stat st;
  if (::stat(real, &st) != 0) {
    *error = "cannot load plug-in '" + path + "': " + std::strerror(errno);
    return false;
  }
  std::string why;
  bool ok = S_ISREG(st.st_mode);
  if (!ok) why = "'" + *resolved + "' is not a regular file";
  ok = ok && CheckEntry(*resolved, st, uid, &why);
  // The directories the symbolic links were followed through, then those of the file itself.
  ok = ok && (*resolved == path || CheckDirectories(path, uid, &why));
  ok = ok && CheckDirectories(*resolved, uid, &why);
  if (!ok) *error = refused + why;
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
