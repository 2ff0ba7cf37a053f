// A worker of the fast mode (runner/fcgi_worker.h): it loads the plug-in from the master's
// private copy, tells the master it is ready, and serves one request after another.
#include "runner/fcgi_worker.h"

#include <fcgiapp.h>
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "runner/body_limits.h"
#include "runner/fcgi_handover.h"
#include "runner/fcgi_log.h"
#include "runner/host.h"

namespace qevdrk_fcgi {
namespace {

using qevdrk_host::kBodyDrained;
using qevdrk_host::kBodyKept;
// A web server that stalls while it sends the body or takes the reply holds the worker no
// longer than QEVDRK_TIMEOUT: the master kills a worker whose request takes longer.

char g_chunk[65536];

// Closes every descriptor from 3 up but those in `keep`; false when that failed.
bool CloseAllBut(std::vector<unsigned> keep) {
  std::sort(keep.begin(), keep.end());
  keep.push_back(~0U);  // the end
  unsigned from = 3;
  for (unsigned fd : keep) {
    if (fd > from) {
      const unsigned last = fd == ~0U ? ~0U : fd - 1;
      if (::syscall(SYS_close_range, from, last, 0U) != 0) {
        if (errno != ENOSYS) return false;
        // A kernel before 5.9: one by one, up to the descriptor limit.
        const long limit = std::min(::sysconf(_SC_OPEN_MAX), 1L << 20);
        for (long each = from; each <= static_cast<long>(last) && each < limit; ++each) {
          ::close(static_cast<int>(each));  // most are not open: EBADF
        }
      }
    }
    if (fd != ~0U) from = std::max(from, fd + 1);
  }
  return true;
}

class Worker {
 public:
  explicit Worker(const WorkerStart& start) : start_(start) {}
  [[noreturn]] void Run();

 private:
  void TellMaster(Kind kind, uint32_t serial, uint32_t reason, int fd);
  [[noreturn]] void Leave(int status) { ::_exit(status); }
  bool ReadBody();
  // Serves the accepted request; answers the Reason to retire for, or 0.
  uint32_t Serve();
  void Fail(const std::string& cause);
  void End();
  bool Send(int fd, off_t size, FCGX_Stream* stream);

  const WorkerStart& start_;
  Handover handover_;
  qevdrk_host::Entry entry_ = nullptr;
  FCGX_Request request_{};
  std::string name_ = "worker " + std::to_string(::getpid());
};

void Worker::TellMaster(Kind kind, uint32_t serial, uint32_t reason, int fd) {
  Message m;
  m.kind = kind;
  m.serial = serial;
  m.request_id = static_cast<uint32_t>(request_.requestId);
  m.reason = reason;
  if (!qevdrk_fcgi::Tell(start_.channel.messages, m, fd)) {
    // The master is gone: nobody would supervise this worker any more.
    Report(name_ + ": cannot reach the master (sendmsg: " + std::strerror(errno) + "); leaving");
    Leave(0);
  }
}

// Reads the body, up to kBodyDrained bytes, and keeps the first kBodyKept of them on standard
// input for the plug-in (runner/body_limits.h).
bool Worker::ReadBody() {
  size_t total = 0;
  while (total < kBodyDrained) {
    const int n = FCGX_GetStr(g_chunk, sizeof g_chunk, request_.in);
    if (n <= 0) break;
    if (total < kBodyKept &&
        !handover_.AddBody(g_chunk, std::min(static_cast<size_t>(n), kBodyKept - total))) {
      return false;
    }
    total += static_cast<size_t>(n);
  }
  return FCGX_GetError(request_.in) == 0;
}

void Worker::Fail(const std::string& cause) {
  Report(cause);
  FCGX_PutStr(qevdrk_host::kFailReply, static_cast<int>(qevdrk_host::kFailReplySize), request_.out);
}

// Ends the request: the end records go out, the connection is shut down and closed. The
// shutdown ends the connection for the web server although the master holds a copy of it.
// libfcgi would first wait for the web server to close its end, to keep a TCP peer from seeing
// a reset; on a unix socket the web server reads what was sent either way, and the wait would
// hold the worker.
void Worker::End() {
  FCGX_FClose(request_.err);
  FCGX_FClose(request_.out);
  const int fd = request_.ipcFd;
  request_.ipcFd = -1;
  FCGX_Finish_r(&request_);
  if (fd >= 0) {
    if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
      Report(name_ + ": shutdown of the connection: " + std::strerror(errno));
    }
    ::close(fd);
  }
}

bool Worker::Send(int fd, off_t size, FCGX_Stream* stream) {
  off_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, g_chunk, sizeof g_chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (FCGX_PutStr(g_chunk, static_cast<int>(n), stream) != n) return false;
    at += n;
  }
  return true;
}

uint32_t Worker::Serve() {
  // Like every other descriptor of the worker, the connection stays out of any program that
  // the plug-in executes.
  if (::fcntl(request_.ipcFd, F_SETFD, FD_CLOEXEC) != 0) {
    Report(name_ + ": fcntl on the connection: " + std::strerror(errno));
  }
  uint32_t reason = 0;
  off_t out = 0, err = 0;
  if (!ReadBody()) {
    start_.board->phase.store(kReplying, std::memory_order_release);
    Fail("cannot read the request body");
  } else {
    const Handover::Outcome outcome =
        handover_.Call(entry_, static_cast<int>(start_.argv.size()) - 1,
                       const_cast<char**>(start_.argv.data()), request_.envp);
    start_.board->phase.store(kReplying, std::memory_order_release);
    if (!handover_.Written(&out, &err)) {
      Fail(name_ + ": the request closed or replaced its standard input, output or error");
      reason = kStdio;
    } else {
      Send(STDERR_FILENO, err, request_.err);
      if (!outcome.threw.empty()) {
        Fail(name_ + ": " + outcome.threw);
        reason = kException;
      } else if (out == 0) {
        Fail(name_ + " gave no reply (qevmain returned " + std::to_string(outcome.status) + ")");
      } else {
        Send(STDOUT_FILENO, out, request_.out);
      }
    }
  }
  End();
  if (reason == 0) reason = handover_.Check();
  if (!handover_.Clean(out, err)) {
    Report(name_ + ": cannot empty the request's files: " + std::strerror(errno));
    if (reason == 0) reason = kStdio;
  }
  return reason;
}

void Worker::Run() {
  if (!CloseAllBut(
          {static_cast<unsigned>(start_.listen), static_cast<unsigned>(start_.channel.messages),
           static_cast<unsigned>(start_.channel.control), static_cast<unsigned>(LogDescriptor()),
           static_cast<unsigned>(start_.plugin)})) {
    Report(name_ + ": cannot close the master's descriptors: " + std::strerror(errno));
    Leave(kExitSetupFailed);
  }
  // The master blocks the signals it takes through its signalfd; a worker blocks none.
  sigset_t none;
  sigemptyset(&none);
  // Every disposition the default, whatever the runner was started with (a shell ignores
  // SIGINT and SIGQUIT for a job in the background) or libfcgi set up; the worker ignores
  // SIGPIPE for its own writes only (the hand-over restores the default for each request).
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  bool signals = ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0;
  for (int sig = 1; signals && sig < NSIG; ++sig) {
    // The C library keeps a few real-time signals for itself: EINVAL for those.
    if (sig != SIGKILL && sig != SIGSTOP && ::sigaction(sig, &sa, nullptr) != 0) {
      signals = errno == EINVAL;
    }
  }
  sa.sa_handler = SIG_IGN;
  if (!signals || ::sigaction(SIGPIPE, &sa, nullptr) != 0) {
    Report(name_ + ": cannot set up its signals: " + std::strerror(errno));
    Leave(kExitSetupFailed);
  }
  if (::prctl(PR_SET_NAME, "qevdrk-worker") != 0) {
    Report(name_ + ": prctl(PR_SET_NAME): " + std::strerror(errno));
  }

  std::string error;
  if (!handover_.Init(start_.settings->max_memory_kib, &error)) {
    Report(name_ + ": " + error);
    Leave(kExitSetupFailed);
  }
  entry_ = qevdrk_host::LoadEntry("/proc/self/fd/" + std::to_string(start_.plugin),
                                  start_.settings->plugin, &error);
  ::close(start_.plugin);
  if (entry_ == nullptr) {
    Report(error);
    Leave(kExitCannotLoad);
  }
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {EPOLLIN | EPOLLEXCLUSIVE, {}};
  ev.data.fd = start_.listen;
  const bool listening = ep >= 0 && ::epoll_ctl(ep, EPOLL_CTL_ADD, start_.listen, &ev) == 0;
  ev.events = EPOLLIN;
  ev.data.fd = start_.channel.control;
  if (!listening || ::epoll_ctl(ep, EPOLL_CTL_ADD, start_.channel.control, &ev) != 0 ||
      FCGX_InitRequest(&request_, start_.listen, 0) != 0) {
    Report(name_ + ": cannot set up its epoll set: " + std::strerror(errno));
    Leave(kExitSetupFailed);
  }
  TellMaster(kReady, 0, 0, -1);

  const long max = start_.settings->max_requests;
  for (long served = 0;;) {
    struct epoll_event events[2];
    const int n = ::epoll_wait(ep, events, 2, -1);
    if (n < 0 && errno != EINTR) {
      Report(name_ + ": epoll_wait: " + std::strerror(errno));
      Leave(kExitSetupFailed);
    }
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      // Told to go, or the master is gone.
      if (events[i].data.fd == start_.channel.control) Leave(0);
      readable = true;
    }
    if (!readable || FCGX_Accept_r(&request_) < 0) continue;  // taken by another worker
    const uint32_t serial = static_cast<uint32_t>(++served);
    start_.board->serial.store(serial, std::memory_order_relaxed);
    start_.board->phase.store(kBusy, std::memory_order_release);
    TellMaster(kRequest, serial, 0, request_.ipcFd);
    // The last request is announced as it starts, so that the replacement loads meanwhile.
    if (served >= max) TellMaster(kRetiring, serial, kMaxRequests, -1);
    const uint32_t reason = Serve();
    start_.board->phase.store(kIdle, std::memory_order_release);
    if (served >= max) Leave(0);
    if (reason != 0) {
      TellMaster(kRetiring, serial, reason, -1);
      Leave(0);
    }
  }
}

}  // namespace

void RunWorker(const WorkerStart& start) {
  static Worker* worker = new Worker(start);  // lives as long as the process
  worker->Run();
}

}  // namespace qevdrk_fcgi
