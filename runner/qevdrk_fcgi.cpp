// qevdrk-fcgi: the fast mode. A FastCGI server (libfcgi) that loads the plug-in once at start
// and serves every request in a child process of its own, forked from the loaded state: the
// child gets the request's parameters as its environment, the body on standard input and a
// standard output that becomes the reply, calls `qevmain` once and exits. So a request still
// has a process to itself, with everything the plug-in does and logs, but does not pay for
// starting a program, loading libraries and relocating them.
//
// Settings, from the runner's own environment (nothing of a request takes part in them):
//   QEVDRK_SOCKET    path of the unix socket to listen on; required. Made anew (a stale
//                    socket file is replaced), mode 0660, owned by the user the children run as.
//   QEVDRK_ROOT      the panel root, an absolute path; required. The working directory of
//                    every child (etc/qevdrk_tokens, var/qevdrk_metric, var/log below it).
//   QEVDRK_PLUGIN    the plug-in, an absolute path; default "metric_cgi.so" in the directory of
//                    the runner's executable.
//   QEVDRK_CHILDREN  how many requests are served at once, each by one child; default 2 per
//                    CPU. Further connections wait in the socket's backlog.
//   QEVDRK_TIMEOUT   seconds a child may take before it is killed; default 30.
//   QEVDRK_USER      the user to run as when started as root: the runner makes its socket,
//                    then drops to that user (and its groups) before it loads the plug-in.
//                    As root without it, the runner refuses to start: a plug-in never runs as
//                    root.
//
// The reply: what the child wrote to standard output, once it has exited, sent as it is (the
// plug-in writes a CGI response, "Content-Type: ...\n\n<body>"). A child that dies of a
// signal, is killed for its time, or exits without writing anything gets the client a
// "Status: 500" reply instead, and one line on the runner's standard error. What the child
// writes to standard error goes to the web server's error log (the FastCGI stderr stream).
//
// The body: read whole before the child starts (up to kKeepLimit bytes, above the plug-in's
// own limit), so the child reads it from memory; anything beyond that is read and dropped
// (up to kDrainLimit bytes in all), so that the web server never sees its upload fail.
//
// SIGTERM or SIGINT: the runner stops accepting, finishes the requests in flight, removes its
// socket and exits 0.
#include <dlfcn.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using Entry = int (*)(int, char**);

// The body kept for the child: above the plug-in's limit (4 MiB), so that the plug-in itself
// judges a body that is just too large.
constexpr size_t kKeepLimit = 4 * 1024 * 1024 + 1;
// Bodies up to this size are read whole; the web server configuration refuses larger ones.
constexpr size_t kDrainLimit = 8 * 1024 * 1024;
// A web server hands over a body it has already received; this only bounds a stalled peer.
constexpr int kSocketSeconds = 30;

constexpr char kName[] = "qevdrk-fcgi";
constexpr char kFailReply[] =
    "Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\nInternal Server Error\n";

struct Settings {
  std::string socket;
  std::string root;
  std::string plugin;
  int children = 0;
  int timeout_seconds = 30;
  std::string user;
};

Entry g_entry = nullptr;
int g_listen = -1;
std::vector<char*> g_argv;  // qevmain's argument vector: the runner's own
int g_timeout_ms = 30000;

// One line on standard error, in one write: the parent never uses stdio, whose locks a child
// forked from another thread could inherit held.
void Report(const std::string& text) {
  const std::string line = std::string(kName) + ": " + text + "\n";
  const char* p = line.data();
  size_t n = line.size();
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

[[noreturn]] void Die(const std::string& text) {
  Report(text);
  std::exit(1);
}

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

long Number(const char* name, const char* text, long low, long high) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
    Die(std::string(name) + " '" + text + "' is not a number from " + std::to_string(low) + " to " +
        std::to_string(high));
  }
  return value;
}

Settings ReadSettings() {
  Settings s;
  const char* socket = std::getenv("QEVDRK_SOCKET");
  if (socket == nullptr || *socket == '\0') Die("QEVDRK_SOCKET is not set");
  s.socket = socket;
  if (s.socket.compare(0, 5, "unix:") == 0) s.socket.erase(0, 5);
  const char* root = std::getenv("QEVDRK_ROOT");
  if (root == nullptr || root[0] != '/') Die("QEVDRK_ROOT must be set to an absolute path");
  s.root = root;
  const char* plugin = std::getenv("QEVDRK_PLUGIN");
  if (plugin != nullptr && *plugin != '\0') {
    if (plugin[0] != '/') Die("QEVDRK_PLUGIN '" + std::string(plugin) + "' is not absolute");
    s.plugin = plugin;
  } else {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) Die(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
    const std::string exe(self, static_cast<size_t>(n));
    s.plugin = exe.substr(0, exe.rfind('/') + 1) + "metric_cgi.so";
  }
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  s.children = static_cast<int>(cpus > 0 ? 2 * cpus : 2);
  if (const char* v = std::getenv("QEVDRK_CHILDREN"); v != nullptr && *v != '\0') {
    s.children = static_cast<int>(Number("QEVDRK_CHILDREN", v, 1, 4096));
  }
  if (const char* v = std::getenv("QEVDRK_TIMEOUT"); v != nullptr && *v != '\0') {
    s.timeout_seconds = static_cast<int>(Number("QEVDRK_TIMEOUT", v, 1, 86400));
  }
  if (const char* v = std::getenv("QEVDRK_USER"); v != nullptr) s.user = v;
  return s;
}

// Drops root for `user`, with its groups; does nothing when the runner does not run as root.
void DropPrivileges(const std::string& user) {
  if (::geteuid() != 0) return;
  if (user.empty()) Die("runs as root: set QEVDRK_USER to the user the plug-in is to run as");
  const struct passwd* pw = ::getpwnam(user.c_str());
  if (pw == nullptr) Die("unknown user '" + user + "' in QEVDRK_USER");
  if (pw->pw_uid == 0) Die("QEVDRK_USER '" + user + "' is root");
  if (::initgroups(pw->pw_name, pw->pw_gid) != 0 || ::setgid(pw->pw_gid) != 0 ||
      ::setuid(pw->pw_uid) != 0) {
    Die("cannot switch to user '" + user + "': " + std::strerror(errno));
  }
  if (::setuid(0) == 0) Die("could not drop root");
}

void OpenSocket(const Settings& s, const std::string& user) {
  struct stat st;
  if (::lstat(s.socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) Die("QEVDRK_SOCKET '" + s.socket + "' is not a socket");
    ::unlink(s.socket.c_str());  // left by a runner that did not stop cleanly
  }
  const mode_t old_mask = ::umask(0117);
  g_listen = FCGX_OpenSocket(s.socket.c_str(), 1024);
  ::umask(old_mask);
  if (g_listen < 0) Die("cannot listen on '" + s.socket + "'");
  ::fcntl(g_listen, F_SETFD, FD_CLOEXEC);
  // The socket belongs to the user the children run as; the web server connects as that user
  // or as a member of its group.
  if (::geteuid() == 0 && !user.empty()) {
    if (const struct passwd* pw = ::getpwnam(user.c_str())) {
      if (::chown(s.socket.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
        Die("cannot hand socket '" + s.socket + "' to '" + user + "': " + std::strerror(errno));
      }
    }
  }
  ::chmod(s.socket.c_str(), 0660);
}

// A memory file of a worker, used anew for each request.
int MemFile(const char* name) {
  const int fd = ::memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) Die(std::string("memfd_create: ") + std::strerror(errno));
  return fd;
}

bool Reset(int fd) { return ::ftruncate(fd, 0) == 0 && ::lseek(fd, 0, SEEK_SET) == 0; }

// A request slot: one request at a time, from accept to reply, with its child. There are
// QEVDRK_CHILDREN of them; a connection is taken only while one is free.
struct Slot {
  FCGX_Request request;
  int in = -1;   // the body, a memory file used anew for each request
  int out = -1;  // the child's standard output
  int err = -1;  // the child's standard error
  std::string body;
  pid_t pid = -1;  // the child; -1 while the slot is free
  int pidfd = -1;
  struct timespec started;
  bool killed = false;
};

long MillisSince(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Reads the request body: the first kKeepLimit bytes into `body`, the rest up to kDrainLimit
// dropped. Answers false when the web server's stream failed.
bool ReadBody(FCGX_Request& request, std::string& body) {
  body.clear();
  size_t total = 0;
  char buffer[65536];
  while (total < kDrainLimit) {
    const int n = FCGX_GetStr(buffer, sizeof buffer, request.in);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (body.size() < kKeepLimit) {
      body.append(buffer, std::min(static_cast<size_t>(n), kKeepLimit - body.size()));
    }
  }
  return FCGX_GetError(request.in) == 0;
}

// The child: the request's process. Never returns.
[[noreturn]] void RunChild(const Slot& slot) {
  if (::dup2(slot.in, STDIN_FILENO) < 0 || ::dup2(slot.out, STDOUT_FILENO) < 0 ||
      ::dup2(slot.err, STDERR_FILENO) < 0) {
    ::_exit(126);
  }
  // Nothing of the runner reaches the plug-in: not the socket, not other requests' files.
  ::syscall(SYS_close_range, 3U, ~0U, 0U);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &sa, nullptr);
  sa.sa_handler = SIG_IGN;  // as under the CGI runner: a gone client is an error, not death
  ::sigaction(SIGPIPE, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  environ = slot.request.envp;
  const int result = g_entry(static_cast<int>(g_argv.size()) - 1, g_argv.data());
  std::fflush(nullptr);  // output left in stdio's buffers belongs to the reply
  ::_exit(result >= 0 && result <= 255 ? result : 1);
}

// Sends the contents of memory file `fd` to `stream`.
void SendFile(int fd, FCGX_Stream* stream) {
  char chunk[65536];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    FCGX_PutStr(chunk, static_cast<int>(n), stream);
    at += n;
  }
}

void Fail(FCGX_Request& request, const std::string& cause) {
  Report(cause);
  FCGX_PutStr(kFailReply, sizeof kFailReply - 1, request.out);
}

// Takes the next connection into the free `slot` and starts its child. Answers false when no
// child runs for it (the request has been answered, or there was none).
bool Start(Slot& slot) {
  if (FCGX_Accept_r(&slot.request) < 0) return false;
  FCGX_Request& request = slot.request;
  const struct timeval limit = {kSocketSeconds, 0};
  ::setsockopt(request.ipcFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(request.ipcFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  bool staged = false;
  if (!ReadBody(request, slot.body)) {
    Fail(request, "cannot read the request body");
  } else if (!Reset(slot.in) || !Reset(slot.out) || !Reset(slot.err) ||
             !WriteAll(slot.in, slot.body.data(), slot.body.size()) ||
             ::lseek(slot.in, 0, SEEK_SET) != 0) {
    Fail(request, std::string("cannot stage the request: ") + std::strerror(errno));
  } else {
    staged = true;
  }
  if (staged) {
    const pid_t pid = ::fork();
    if (pid == 0) RunChild(slot);
    if (pid > 0) {
      slot.pid = pid;
      slot.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      slot.killed = false;
      clock_gettime(CLOCK_MONOTONIC, &slot.started);
      // Without a pidfd (a kernel before 5.3) the loop waits for this child alone.
      return true;
    }
    Fail(request, std::string("cannot fork: ") + std::strerror(errno));
  }
  FCGX_Finish_r(&request);
  return false;
}

// Reaps the slot's child, which has ended, and answers its request.
void Finish(Slot& slot) {
  int status = 0;
  while (::waitpid(slot.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  if (slot.pidfd >= 0) ::close(slot.pidfd);
  FCGX_Request& request = slot.request;
  struct stat out;
  const bool wrote = ::fstat(slot.out, &out) == 0 && out.st_size > 0;
  SendFile(slot.err, request.err);
  const std::string child = "child " + std::to_string(slot.pid);
  if (slot.killed) {
    Fail(request, child + " killed after " + std::to_string(g_timeout_ms / 1000) + " s");
  } else if (status < 0 || WIFSIGNALED(status)) {
    Fail(request, child + " died of signal " + std::to_string(status < 0 ? 0 : WTERMSIG(status)));
  } else if (!wrote) {
    Fail(request,
         child + " exited with status " + std::to_string(WEXITSTATUS(status)) + " and no reply");
  } else {
    SendFile(slot.out, request.out);
  }
  FCGX_Finish_r(&request);
  slot.pid = -1;
  slot.pidfd = -1;
}

// The server: one thread, which accepts, forks and answers; the children do the work. Forking
// from a single-threaded process is cheap and leaves no lock of another thread held in the
// child. Ends once `signals` reports SIGTERM or SIGINT and no child runs any more.
void Serve(std::vector<Slot>& slots, int signals) {
  bool stopping = false;
  std::vector<pollfd> fds;
  std::vector<Slot*> owners;
  for (;;) {
    fds.clear();
    owners.clear();
    Slot* free_slot = nullptr;
    int timeout = -1;
    for (Slot& slot : slots) {
      if (slot.pid < 0) {
        if (free_slot == nullptr) free_slot = &slot;
        continue;
      }
      if (slot.pidfd < 0) {  // no pidfd: wait here
        Finish(slot);
        continue;
      }
      fds.push_back({slot.pidfd, POLLIN, 0});
      owners.push_back(&slot);
      if (!slot.killed) {
        const long left = std::max(0L, g_timeout_ms - MillisSince(slot.started));
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
    }
    if (stopping && owners.empty()) return;
    const size_t children = fds.size();
    fds.push_back({signals, POLLIN, 0});
    if (free_slot != nullptr && !stopping) fds.push_back({g_listen, POLLIN, 0});

    const int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) Die(std::string("poll: ") + std::strerror(errno));
    for (size_t i = 0; i < children; ++i) {
      Slot& slot = *owners[i];
      if (rc > 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        Finish(slot);
      } else if (!slot.killed && MillisSince(slot.started) >= g_timeout_ms) {
        slot.killed = true;
        ::kill(slot.pid, SIGKILL);
      }
    }
    if (rc <= 0) continue;
    if (fds[children].revents & POLLIN) {
      struct signalfd_siginfo info;
      if (::read(signals, &info, sizeof info) == sizeof info && !stopping) {
        stopping = true;
        Report("stopping on signal " + std::to_string(info.ssi_signo) +
               " after the requests in flight");
      }
    }
    if (fds.size() > children + 1 && (fds[children + 1].revents & POLLIN)) Start(*free_slot);
  }
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  for (int i = 0; argv[i] != nullptr; ++i) g_argv.push_back(argv[i]);
  g_argv.push_back(nullptr);

  const Settings settings = ReadSettings();
  g_timeout_ms = settings.timeout_seconds * 1000;
  if (FCGX_Init() != 0) Die("cannot set up libfcgi");
  if (::geteuid() == 0 && settings.user.empty()) {
    Die("runs as root: set QEVDRK_USER to the user the plug-in is to run as");
  }
  OpenSocket(settings, settings.user);
  DropPrivileges(settings.user);
  if (::chdir(settings.root.c_str()) != 0) {
    Die("cannot enter QEVDRK_ROOT '" + settings.root + "': " + std::strerror(errno));
  }

  void* handle = ::dlopen(settings.plugin.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    Die("cannot load plug-in '" + settings.plugin + "': " + (why ? why : "unknown error"));
  }
  g_entry = reinterpret_cast<Entry>(::dlsym(handle, "qevmain"));
  if (g_entry == nullptr) Die("plug-in '" + settings.plugin + "' has no qevmain");
  // Read the time zone once here rather than in every child.
  tzset();

  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &sa, nullptr);
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  ::sigprocmask(SIG_BLOCK, &stop, nullptr);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
  if (signals < 0) Die(std::string("signalfd: ") + std::strerror(errno));

  std::vector<Slot> slots(static_cast<size_t>(settings.children));
  for (Slot& slot : slots) {
    if (FCGX_InitRequest(&slot.request, g_listen, 0) != 0) Die("cannot set up a request");
    slot.in = MemFile("body");
    slot.out = MemFile("reply");
    slot.err = MemFile("stderr");
  }
  Report("serving " + settings.plugin + " on " + settings.socket + ", " +
         std::to_string(settings.children) + " requests at once");
  Serve(slots, signals);
  ::unlink(settings.socket.c_str());
  Report("stopped");
  return 0;
}
