// A fault shim for tests, preloaded into a process (LD_PRELOAD) that runs the plug-in: it
// makes one chosen system call of a save fail or stop short, for faults that a real
// environment cannot make on cue (a process killed in the middle of an append, a close that
// fails). Nothing of it is in the product: the product calls libc, and only a process that
// preloads this library gets these wrappers.
//
// QEVDRK_FAULT="<call>:<name>:<nth>:<action>"
//   call    write, ftruncate, close, fsync, fchmod, fchown (by descriptor), openat, renameat,
//           renameat2, linkat (by path); curl_easy_setopt (by option, in a process that links
//           libcurl)
//   name    a part of the file's path that selects the calls: for descriptor calls the path
//           the descriptor has now (/proc/self/fd), for path calls the (first) path given;
//           for curl_easy_setopt the option's whole name without CURLOPT_ ("TIMEOUT_MS")
//   nth     the nth selected call meets the fault, counted from 1; 0: every one
//   action  kill        the process is killed (SIGKILL) instead of making the call
//           kill-after  the call is made, then the process is killed
//           stop        the process stops itself (SIGSTOP), and makes the call once continued
//           short-kill  write only: half of the bytes are written, then the process is killed
//           EIO, EINVAL, ... the call fails with that errno, and nothing is done
//           refuse      curl_easy_setopt only: answers CURLE_UNKNOWN_OPTION, sets nothing
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static char fault_call[32], fault_name[256], fault_action[32];
static long fault_nth = -1;
static long seen;

static void Setup(void) {
  static int done;
  if (done) return;
  done = 1;
  const char* setting = getenv("QEVDRK_FAULT");
  if (!setting) return;
  if (sscanf(setting, "%31[^:]:%255[^:]:%ld:%31s", fault_call, fault_name, &fault_nth,
             fault_action) != 4) {
    fault_nth = -1;
  }
}

static int ErrnoOf(const char* name) {
  static const struct {
    const char* name;
    int value;
  } names[] = {{"EIO", EIO},       {"EINVAL", EINVAL}, {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
               {"EACCES", EACCES}, {"EPERM", EPERM},   {"EROFS", EROFS},   {"EBADF", EBADF}};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
    if (strcmp(names[i].name, name) == 0) return names[i].value;
  }
  return 0;
}

// Whether this call meets the fault: the call's name and its file match, and it is the nth.
static int Selected(const char* call, const char* path) {
  Setup();
  if (fault_nth < 0 || strcmp(call, fault_call) != 0 || !path || !strstr(path, fault_name)) {
    return 0;
  }
  ++seen;
  return fault_nth == 0 || seen == fault_nth;
}

static int SelectedFd(const char* call, int fd) {
  Setup();
  if (fault_nth < 0 || strcmp(call, fault_call) != 0) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return Selected(call, path);
}

static void Die(void) { kill(getpid(), SIGKILL); }

// Before the call: kills, or fails it (answers 1 with errno set); 0 to go on with the call.
static int Before(void) {
  if (strcmp(fault_action, "kill") == 0) Die();
  if (strcmp(fault_action, "stop") == 0) kill(getpid(), SIGSTOP);
  const int err = ErrnoOf(fault_action);
  if (err == 0) return 0;
  errno = err;
  return 1;
}

static void After(void) {
  if (strcmp(fault_action, "kill-after") == 0) Die();
}

#define REAL(name) ((__typeof__(&name))dlsym(RTLD_NEXT, #name))

ssize_t write(int fd, const void* buf, size_t count) {
  if (SelectedFd("write", fd)) {
    if (strcmp(fault_action, "short-kill") == 0) {
      REAL(write)(fd, buf, count / 2);
      Die();
    }
    if (Before()) return -1;
    const ssize_t n = REAL(write)(fd, buf, count);
    After();
    return n;
  }
  return REAL(write)(fd, buf, count);
}

int ftruncate(int fd, off_t length) {
  const int selected = SelectedFd("ftruncate", fd);
  if (selected && Before()) return -1;
  const int rc = REAL(ftruncate)(fd, length);
  if (selected) After();
  return rc;
}
int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int fsync(int fd) {
  const int selected = SelectedFd("fsync", fd);
  if (selected && Before()) return -1;
  const int rc = REAL(fsync)(fd);
  if (selected) After();
  return rc;
}

int fchmod(int fd, mode_t mode) {
  const int selected = SelectedFd("fchmod", fd);
  if (selected && Before()) return -1;
  const int rc = REAL(fchmod)(fd, mode);
  if (selected) After();
  return rc;
}

int fchown(int fd, uid_t owner, gid_t group) {
  const int selected = SelectedFd("fchown", fd);
  if (selected && Before()) return -1;
  const int rc = REAL(fchown)(fd, owner, group);
  if (selected) After();
  return rc;
}

int close(int fd) {
  const int selected = SelectedFd("close", fd);
  if (selected && Before()) {
    // As Linux does: the descriptor is gone whatever close answers.
    const int err = errno;
    REAL(close)(fd);
    errno = err;
    return -1;
  }
  const int rc = REAL(close)(fd);
  if (selected) After();
  return rc;
}

static int OpenAt(int dirfd, const char* path, int flags, mode_t mode) {
  const int selected = Selected("openat", path);
  if (selected && Before()) return -1;
  const int fd = REAL(openat)(dirfd, path, flags, mode);
  if (selected) After();
  return fd;
}

// The mode argument is there only when the flags create a file.
#define MODE_ARGUMENT(flags, mode)           \
  do {                                       \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
      va_list args;                          \
      va_start(args, flags);                 \
      (mode) = va_arg(args, mode_t);         \
      va_end(args);                          \
    }                                        \
  } while (0)

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return OpenAt(dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  MODE_ARGUMENT(flags, mode);
  return OpenAt(dirfd, path, flags, mode);
}
// A build with _FORTIFY_SOURCE (Debian's package flags) calls these for an openat without a
// mode.
int __openat_2(int dirfd, const char* path, int flags) { return OpenAt(dirfd, path, flags, 0); }
int __openat64_2(int dirfd, const char* path, int flags) { return OpenAt(dirfd, path, flags, 0); }

int renameat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath) {
  const int selected = Selected("renameat", oldpath);
  if (selected && Before()) return -1;
  const int rc = REAL(renameat)(olddirfd, oldpath, newdirfd, newpath);
  if (selected) After();
  return rc;
}

int renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath,
              unsigned int flags) {
  const int selected = Selected("renameat2", oldpath);
  if (selected && Before()) return -1;
  const int rc = REAL(renameat2)(olddirfd, oldpath, newdirfd, newpath, flags);
  if (selected) After();
  return rc;
}

int linkat(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, int flags) {
  const int selected = Selected("linkat", oldpath);
  if (selected && Before()) return -1;
  const int rc = REAL(linkat)(olddirfd, oldpath, newdirfd, newpath, flags);
  if (selected) After();
  return rc;
}

// libcurl's option table, as curl_easy_option_by_id gives it (curl/options.h); the shim is
// built without libcurl's headers and never links it.
struct EasyOption {
  const char* name;
  int id;
  int type;
  unsigned int flags;
};
enum { kCurlUnknownOption = 48 };  // CURLE_UNKNOWN_OPTION

// Every option value is one argument of 64 bits (a long, a pointer or a curl_off_t) on the
// LP64 targets the tests run on, so it is passed on as a pointer.
int curl_easy_setopt(void* handle, int option, ...) {
  va_list args;
  va_start(args, option);
  void* value = va_arg(args, void*);
  va_end(args);
  Setup();
  if (fault_nth >= 0 && strcmp(fault_call, "curl_easy_setopt") == 0 &&
      strcmp(fault_action, "refuse") == 0) {
    const struct EasyOption* (*by_id)(int) =
        (const struct EasyOption* (*)(int))dlsym(RTLD_DEFAULT, "curl_easy_option_by_id");
    const struct EasyOption* known = by_id ? by_id(option) : NULL;
    if (known && known->name && strcmp(known->name, fault_name) == 0) {
      ++seen;
      if (fault_nth == 0 || seen == fault_nth) return kCurlUnknownOption;
    }
  }
  int (*real)(void*, int, ...) = (int (*)(void*, int, ...))dlsym(RTLD_NEXT, "curl_easy_setopt");
  return real(handle, option, value);
}
