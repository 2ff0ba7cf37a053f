// qevdrk-fcgi: the fast mode. A FastCGI server (libfcgi) that loads the plug-in once at start
// and serves every request in a child process of its own, forked from the loaded state: the
// child gets the request's parameters as its environment, the body on standard input and a
// standard output that becomes the reply, calls `qevmain` once and exits. So a request still
// has a process to itself, with everything the plug-in does and logs, but does not pay for
// starting a program, loading libraries and relocating them.
//
// Settings, from the runner's own environment (nothing of a request takes part in them):
//   QEVDRK_SOCKET    absolute path of the unix socket to listen on; required. Made anew (a stale
//                    socket file is replaced), mode 0660, owned by the user the children run as.
//   QEVDRK_ROOT      the panel root, an absolute path; required. The working directory of
//                    every child (etc/qevdrk_tokens, var/qevdrk_metric, var/log below it).
//   QEVDRK_PLUGIN    the plug-in, an absolute path; default "metric_cgi.so" in the directory of
//                    the runner's executable.
//   QEVDRK_CHILDREN  how many requests are served at once, each by one child; default 2 per
//                    CPU. Further connections wait in the socket's backlog.
//   QEVDRK_ACCEPTORS how many acceptor processes share the socket and the children between
//                    them; default one per CPU, at most QEVDRK_CHILDREN.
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
// The body: read whole into a memory file before the child starts (up to kKeepLimit bytes,
// above the plug-in's own limit), so the child reads it from memory; anything beyond that is read
// and dropped (up to kDrainLimit bytes in all), so that the web server never sees its upload fail.
//
// Processes: the runner loads the plug-in, then forks the acceptors from that state and only
// supervises them (one that dies is started again). Each acceptor is single-threaded: it
// accepts, forks the request's child, and answers when the child has ended. Several of them
// fork side by side; a fork from a single-threaded process is cheap and leaves no lock of
// another thread held in the child.
//
// SIGTERM or SIGINT: the runner stops accepting, finishes the requests in flight, removes its
// socket and exits 0.
#include <dlfcn.h>
#include <fcgiapp.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
// The settings as `qevdrk-fcgi --help` prints them; the manual page, qevdrk-fcgi(8), lists the
// same ones (a test compares the two).
constexpr char kHelp[] =
    "Usage: qevdrk-fcgi         (settings from the environment)\n"
    "       qevdrk-fcgi --help\n"
    "\n"
    "A FastCGI server: loads the plug-in once and serves each request in a child process.\n"
    "Settings, from the environment:\n"
    "  QEVDRK_SOCKET     absolute path of the unix socket to listen on; required\n"
    "  QEVDRK_ROOT       the panel root, an absolute path; required\n"
    "  QEVDRK_PLUGIN     the plug-in, an absolute path; default metric_cgi.so beside the\n"
    "                    runner's executable\n"
    "  QEVDRK_CHILDREN   requests served at once, 1 to 4096; default 2 per CPU\n"
    "  QEVDRK_ACCEPTORS  acceptor processes, 1 to QEVDRK_CHILDREN; default 1 per CPU\n"
    "  QEVDRK_TIMEOUT    seconds a request's child may take, 1 to 86400; default 30\n"
    "  QEVDRK_USER       the user to run as when started as root; required as root\n"
    "  QEVDRK_LOG_LEVEL  the plug-in's highest log level, 0 to 9; default 9\n"
    "SIGTERM or SIGINT: finishes the requests in flight, removes the socket, exits.\n"
    "Exit status: 0 stopped by SIGTERM or SIGINT; 1 a bad setting, or the socket, the user,\n"
    "the panel root or the plug-in failed at start.\n";
constexpr char kFailReply[] =
    "Status: 500 Internal Server Error\r\nContent-Type: text/plain\r\n\r\nInternal Server Error\n";

struct Settings {
  std::string socket;
  std::string root;
  std::string plugin;
  int children = 0;
  int acceptors = 0;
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
  if (s.socket[0] != '/') Die("QEVDRK_SOCKET '" + s.socket + "' is not an absolute path");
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
  s.acceptors = static_cast<int>(std::min<long>(cpus > 0 ? cpus : 1, s.children));
  if (const char* v = std::getenv("QEVDRK_ACCEPTORS"); v != nullptr && *v != '\0') {
    s.acceptors = static_cast<int>(Number("QEVDRK_ACCEPTORS", v, 1, s.children));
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

// A request slot of an acceptor: one request at a time, from accept to reply, with its child.
struct Slot {
  FCGX_Request request;
  int in = -1;             // the body, a memory file used anew for each request
  int out = -1;            // the child's standard output
  int err = -1;            // the child's standard error
  int env = -1;            // the request's parameters, "NAME=value\0" one after the other
  int go[2] = {-1, -1};    // one byte here gives the waiting child its request
  int done[2] = {-1, -1};  // the child writes one byte here once its reply is complete
  pid_t pid = -1;          // the child; -1 while the slot has none
  int pidfd = -1;
  bool waiting = false;   // the child is forked and waits for a request
  bool reported = false;  // the child has reported its reply complete
  bool replied = false;   // the request has been answered; the child is yet to be reaped
  struct timespec started;
  bool killed = false;
};

// Buffers of the acceptor, which has one thread: static, so that they are no stack pages that
// a child would have to copy.
char g_chunk[65536];

long MillisSince(const struct timespec& start) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
}

// Reads the request body into memory file `fd`: the first kKeepLimit bytes, the rest up to
// kDrainLimit dropped. Answers false when the web server's stream or the file failed.
bool ReadBody(FCGX_Request& request, int fd) {
  size_t total = 0;
  while (total < kDrainLimit) {
    const int n = FCGX_GetStr(g_chunk, sizeof g_chunk, request.in);
    if (n <= 0) break;
    if (total < kKeepLimit &&
        !WriteAll(fd, g_chunk, std::min(static_cast<size_t>(n), kKeepLimit - total))) {
      return false;
    }
    total += static_cast<size_t>(n);
  }
  return FCGX_GetError(request.in) == 0;
}

// Closes every descriptor from 3 up but `keep` (ascending).
void CloseAllBut(std::vector<unsigned> keep) {
  unsigned from = 3;
  for (unsigned fd : keep) {
    if (fd > from) ::syscall(SYS_close_range, from, fd - 1, 0U);
    from = fd + 1;
  }
  ::syscall(SYS_close_range, from, ~0U, 0U);
}

// The request's environment, from the slot's parameter file; the strings stay for the
// process's life.
std::vector<char*> ReadEnvironment(int fd) {
  std::vector<char*> envp;
  struct stat st;
  if (::fstat(fd, &st) != 0) ::_exit(126);
  char* text = static_cast<char*>(std::malloc(static_cast<size_t>(st.st_size) + 1));
  if (text == nullptr || ::pread(fd, text, static_cast<size_t>(st.st_size), 0) != st.st_size) {
    ::_exit(126);
  }
  text[st.st_size] = '\0';
  for (char* p = text; p < text + st.st_size; p += std::strlen(p) + 1) envp.push_back(p);
  envp.push_back(nullptr);
  return envp;
}

// The child: forked ahead of its request, so that the fork is off the request's way. It sets
// itself up, waits for the request, serves it and exits. Never returns.
[[noreturn]] void RunChild(const Slot& slot) {
  if (::dup2(slot.in, STDIN_FILENO) < 0 || ::dup2(slot.out, STDOUT_FILENO) < 0 ||
      ::dup2(slot.err, STDERR_FILENO) < 0) {
    ::_exit(126);
  }
  // Nothing of the runner reaches the plug-in: not the socket, not other requests' files;
  // only the descriptors that carry the request's start and end.
  const int go = slot.go[0];
  const int done = slot.done[1];
  const int env = slot.env;
  std::vector<unsigned> keep = {static_cast<unsigned>(go), static_cast<unsigned>(done),
                                static_cast<unsigned>(env)};
  std::sort(keep.begin(), keep.end());
  CloseAllBut(keep);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) ::sigaction(sig, &sa, nullptr);
  sa.sa_handler = SIG_IGN;  // as under the CGI runner: a gone client is an error, not death
  ::sigaction(SIGPIPE, &sa, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  char byte;
  ssize_t n;
  while ((n = ::read(go, &byte, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) ::_exit(0);  // the runner stops: no request comes
  static std::vector<char*> envp = ReadEnvironment(env);
  ::close(go);
  ::close(env);
  environ = envp.data();
  const int result = g_entry(static_cast<int>(g_argv.size()) - 1, g_argv.data());
  std::fflush(nullptr);  // output left in stdio's buffers belongs to the reply
  // The reply is complete: the runner sends it while this process is still being torn down.
  byte = 1;
  if (::write(done, &byte, 1) != 1) {
    // The runner then learns of the end from the exit.
  }
  ::_exit(result >= 0 && result <= 255 ? result : 1);
}

// Sends the contents of memory file `fd` to `stream`.
void SendFile(int fd, FCGX_Stream* stream) {
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, g_chunk, sizeof g_chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    FCGX_PutStr(g_chunk, static_cast<int>(n), stream);
    at += n;
  }
}

void Fail(FCGX_Request& request, const std::string& cause) {
  Report(cause);
  FCGX_PutStr(kFailReply, sizeof kFailReply - 1, request.out);
}

// Ends the request: the end records go out, the connection is closed. libfcgi would first wait
// for the web server to close its end, to keep a TCP peer from seeing a reset; on a unix
// socket the web server reads what was sent either way, and the wait would hold up the
// acceptor's other requests for a round trip.
void End(FCGX_Request& request) {
  FCGX_FClose(request.err);
  FCGX_FClose(request.out);
  const int fd = request.ipcFd;
  request.ipcFd = -1;
  FCGX_Finish_r(&request);
  if (fd >= 0) ::close(fd);
}

int g_epoll = -1;  // the acceptor's

// Forks the slot's child, which then waits for a request. Answers false when fork failed.
bool Spawn(Slot& slot, uint64_t index) {
  if (!Reset(slot.in) || !Reset(slot.out) || !Reset(slot.err) || !Reset(slot.env)) return false;
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(slot);
  if (pid < 0) {
    Report(std::string("cannot fork: ") + std::strerror(errno));
    return false;
  }
  slot.pid = pid;
  // Without a pidfd (a kernel before 5.3) the acceptor waits for a child it has given a
  // request to alone.
  slot.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (slot.pidfd >= 0) {
    struct epoll_event ev = {EPOLLIN, {}};
    ev.data.u64 = index;
    ::epoll_ctl(g_epoll, EPOLL_CTL_ADD, slot.pidfd, &ev);
  }
  slot.waiting = true;
  slot.killed = false;
  slot.replied = false;
  slot.reported = false;
  return true;
}

// Writes the request's parameters for the child, gathered into one write.
bool WriteEnvironment(int fd, char** envp) {
  static std::string text;  // the acceptor's one thread; keeps its capacity between requests
  text.clear();
  for (char** e = envp; e != nullptr && *e != nullptr; ++e) text.append(*e, std::strlen(*e) + 1);
  return WriteAll(fd, text.data(), text.size());
}

// Takes the next connection, if there is one, and gives it to the slot's waiting child.
// Answers false when there was no connection.
bool Start(Slot& slot) {
  if (FCGX_Accept_r(&slot.request) < 0) return false;  // taken by another acceptor
  FCGX_Request& request = slot.request;
  const struct timeval limit = {kSocketSeconds, 0};
  ::setsockopt(request.ipcFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(request.ipcFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // The slot's files were emptied when its child was forked (Spawn), and again below after a
  // request that could not be staged, so they are empty here.
  const char byte = 1;
  if (!WriteEnvironment(slot.env, request.envp)) {
    Fail(request, std::string("cannot stage the request: ") + std::strerror(errno));
  } else if (!ReadBody(request, slot.in) || ::lseek(slot.in, 0, SEEK_SET) != 0) {
    Fail(request, "cannot read the request body");
  } else if (::write(slot.go[1], &byte, 1) != 1) {
    Fail(request, "child " + std::to_string(slot.pid) + " gone before its request");
  } else {
    slot.waiting = false;
    clock_gettime(CLOCK_MONOTONIC, &slot.started);
    return true;
  }
  End(request);
  // The child still waits; the next request must not find this one's parameters or body.
  // Should the files not empty, the child goes, and the slot's next one starts afresh.
  if ((!Reset(slot.in) || !Reset(slot.env)) && slot.pid > 0) ::kill(slot.pid, SIGKILL);
  return true;
}

// True once the slot's child has reported its reply complete.
bool ReportedDone(const Slot& slot) {
  char byte;
  return ::read(slot.done[0], &byte, 1) == 1;
}

// Answers the slot's request from what its child left: the reply, or a 500 with `cause`.
void Answer(Slot& slot, const std::string& cause) {
  FCGX_Request& request = slot.request;
  struct stat out;
  const bool wrote = ::fstat(slot.out, &out) == 0 && out.st_size > 0;
  SendFile(slot.err, request.err);
  const std::string child = "child " + std::to_string(slot.pid);
  if (slot.killed) {
    Fail(request, child + " killed after " + std::to_string(g_timeout_ms / 1000) + " s");
  } else if (!cause.empty() || !wrote) {
    Fail(request, child + " " + (cause.empty() ? "ended without a reply" : cause));
  } else {
    SendFile(slot.out, request.out);
  }
  End(request);
  slot.replied = true;
}

// Reaps the slot's child, which has ended, answers its request if that is still to do, and
// frees the slot.
void Reap(Slot& slot) {
  if (slot.pid < 0) return;
  int status = 0;
  while (::waitpid(slot.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = -1;
      break;
    }
  }
  if (slot.pidfd >= 0) {
    // Removed by hand: a child forked a moment ago may still hold a copy of the descriptor,
    // which would keep it in the epoll set after the close.
    ::epoll_ctl(g_epoll, EPOLL_CTL_DEL, slot.pidfd, nullptr);
    ::close(slot.pidfd);
  }
  if (!slot.reported) slot.reported = ReportedDone(slot);
  if (slot.waiting) {
    // Ended before it had a request (the runner stops, or it was killed): nothing to answer.
    slot.waiting = false;
  } else if (!slot.replied) {
    std::string cause;
    struct stat out;
    if (status < 0 || WIFSIGNALED(status)) {
      cause = "died of signal " + std::to_string(status < 0 ? 0 : WTERMSIG(status));
    } else if (::fstat(slot.out, &out) != 0 || out.st_size == 0) {
      cause = "exited with status " + std::to_string(WEXITSTATUS(status)) + " and no reply";
    }
    Answer(slot, cause);
  }
  slot.pid = -1;
  slot.pidfd = -1;
}

constexpr uint64_t kSignalEvent = ~0ULL;
constexpr uint64_t kListenEvent = ~0ULL - 1;
constexpr uint64_t kDoneEvent = 1ULL << 32;  // plus the slot's index; the index alone: its exit

// An acceptor: serves requests with `count` slots until SIGTERM or SIGINT, then finishes the
// requests in flight and exits 0.
[[noreturn]] void RunAcceptor(int count) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the runner
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  const int signals = ::signalfd(-1, &stop, SFD_CLOEXEC);
  const int ep = g_epoll = ::epoll_create1(EPOLL_CLOEXEC);
  if (signals < 0 || ep < 0) Die(std::string("signalfd/epoll: ") + std::strerror(errno));
  struct epoll_event ev = {EPOLLIN, {}};
  ev.data.u64 = kSignalEvent;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, signals, &ev);

  std::vector<Slot> slots(static_cast<size_t>(count));
  for (Slot& slot : slots) {
    if (FCGX_InitRequest(&slot.request, g_listen, 0) != 0) Die("cannot set up a request");
    slot.in = MemFile("body");
    slot.out = MemFile("reply");
    slot.err = MemFile("stderr");
    slot.env = MemFile("environment");
    if (::pipe2(slot.done, O_CLOEXEC | O_NONBLOCK) != 0 || ::pipe2(slot.go, O_CLOEXEC) != 0) {
      Die("pipe");
    }
    ev.events = EPOLLIN;
    ev.data.u64 = kDoneEvent + static_cast<uint64_t>(&slot - slots.data());
    ::epoll_ctl(ep, EPOLL_CTL_ADD, slot.done[0], &ev);
  }
  bool stopping = false;
  bool listening = false;
  struct epoll_event events[64];
  for (;;) {
    Slot* free_slot = nullptr;
    size_t busy = 0;
    int timeout = -1;
    for (Slot& slot : slots) {
      const uint64_t index = static_cast<uint64_t>(&slot - slots.data());
      if (slot.pid >= 0 && slot.pidfd < 0 && !slot.waiting) Reap(slot);  // no pidfd: wait here
      if (slot.pid < 0 && !stopping) Spawn(slot, index);
      if (slot.pid >= 0 && slot.waiting && stopping) ::kill(slot.pid, SIGKILL);
      if (slot.pid < 0) continue;
      ++busy;
      if (slot.waiting) {
        if (free_slot == nullptr) free_slot = &slot;
        continue;
      }
      if (!slot.killed) {
        const long left = std::max(0L, g_timeout_ms - MillisSince(slot.started));
        if (timeout < 0 || left < timeout) timeout = static_cast<int>(left);
      }
    }
    if (stopping && busy == 0) ::_exit(0);
    // Only an acceptor with a waiting child listens for connections; each connection wakes one.
    const bool listen = free_slot != nullptr && !stopping;
    if (listen != listening) {
      ev.events = EPOLLIN | EPOLLEXCLUSIVE;
      ev.data.u64 = kListenEvent;
      ::epoll_ctl(ep, listen ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, g_listen, &ev);
      listening = listen;
    }

    const int n = ::epoll_wait(ep, events, 64, timeout);
    if (n < 0 && errno != EINTR) Die(std::string("epoll_wait: ") + std::strerror(errno));
    bool accept = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t what = events[i].data.u64;
      if (what == kSignalEvent) {
        struct signalfd_siginfo info;
        if (::read(signals, &info, sizeof info) == sizeof info) stopping = true;
      } else if (what == kListenEvent) {
        accept = true;
      } else if (what >= kDoneEvent) {
        Slot& slot = slots[what - kDoneEvent];
        if (slot.pid >= 0 && !slot.reported && ReportedDone(slot)) {
          slot.reported = true;
          // A reply goes out now; a child that wrote none is judged by its exit.
          struct stat out;
          if (!slot.killed && ::fstat(slot.out, &out) == 0 && out.st_size > 0) Answer(slot, "");
        }
      } else {
        Reap(slots[what]);
      }
    }
    for (Slot& slot : slots) {
      if (slot.pid >= 0 && !slot.waiting && !slot.killed && !slot.replied &&
          MillisSince(slot.started) >= g_timeout_ms) {
        slot.killed = true;
        ::kill(slot.pid, SIGKILL);
      }
    }
    // Takes what connections there are while children wait.
    for (size_t i = 0; accept && !stopping && i < slots.size(); ++i) {
      if (slots[i].pid >= 0 && slots[i].waiting) accept = Start(slots[i]);
    }
  }
}

pid_t StartAcceptor(int count) {
  const pid_t pid = ::fork();
  if (pid == 0) RunAcceptor(count);
  if (pid < 0) Report(std::string("cannot start an acceptor: ") + std::strerror(errno));
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  // Bind every symbol of every library once, here, before any child is forked. Lazily bound
  // functions would otherwise be looked up anew in each child at its first call, and each
  // child would copy the pages of the binding tables it writes. The dynamic loader binds the
  // libraries it loads at start eagerly only when LD_BIND_NOW is set as the program starts,
  // so the runner starts itself once more with it (the plug-in is loaded with RTLD_NOW).
  if (std::getenv("LD_BIND_NOW") == nullptr && ::setenv("LD_BIND_NOW", "1", 1) == 0) {
    ::execv("/proc/self/exe", argv);
    ::unsetenv("LD_BIND_NOW");  // no /proc: go on, lazily bound
  }
  for (int i = 0; argv[i] != nullptr; ++i) g_argv.push_back(argv[i]);
  g_argv.push_back(nullptr);

  const Settings settings = ReadSettings();
  g_timeout_ms = settings.timeout_seconds * 1000;
  if (FCGX_Init() != 0) Die("cannot set up libfcgi");
  if (::geteuid() == 0 && settings.user.empty()) {
    Die("runs as root: set QEVDRK_USER to the user the plug-in is to run as");
  }
  OpenSocket(settings, settings.user);
  // Acceptors that find no connection (another one took it) go back to waiting.
  ::fcntl(g_listen, F_SETFL, ::fcntl(g_listen, F_GETFL) | O_NONBLOCK);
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
  sigset_t wanted;
  sigemptyset(&wanted);
  sigaddset(&wanted, SIGTERM);
  sigaddset(&wanted, SIGINT);
  sigaddset(&wanted, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &wanted, nullptr);

  // The acceptors share the children: the first ones take one more when they do not divide.
  const int acceptors = settings.acceptors;
  std::vector<pid_t> pids(static_cast<size_t>(acceptors), -1);
  std::vector<int> counts(static_cast<size_t>(acceptors));
  for (int i = 0; i < acceptors; ++i) {
    counts[i] = settings.children / acceptors + (i < settings.children % acceptors ? 1 : 0);
    pids[i] = StartAcceptor(counts[i]);
    if (pids[i] < 0) Die("cannot start the acceptors");
  }
  Report("serving " + settings.plugin + " on " + settings.socket + ", " +
         std::to_string(settings.children) + " requests at once in " + std::to_string(acceptors) +
         " acceptors");

  bool stopping = false;
  size_t running = pids.size();
  while (running > 0) {
    siginfo_t info;
    if (sigwaitinfo(&wanted, &info) < 0) continue;
    if (info.si_signo != SIGCHLD) {
      if (!stopping) {
        Report("stopping on signal " + std::to_string(info.si_signo) +
               " after the requests in flight");
      }
      stopping = true;
      for (pid_t pid : pids) {
        if (pid > 0) ::kill(pid, SIGTERM);
      }
      continue;
    }
    int status;
    pid_t pid;
    while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
      for (size_t i = 0; i < pids.size(); ++i) {
        if (pids[i] != pid) continue;
        pids[i] = -1;
        --running;
        if (stopping) break;
        // An acceptor only ends on its own by a fault: start it again, after a pause that
        // keeps a fault at start from looping.
        Report("acceptor " + std::to_string(pid) + " ended (status " + std::to_string(status) +
               "); starting another");
        ::usleep(100000);
        pids[i] = StartAcceptor(counts[i]);
        if (pids[i] > 0) ++running;
      }
    }
  }
  ::unlink(settings.socket.c_str());
  Report("stopped");
  return 0;
}
