// A worker of the fast mode (runner/fcgi_worker.h): it loads the plug-in from the master's
// private copy, tells the master it is ready, and serves one request after another.
#include "runner/fcgi_worker.h"

#include <fastcgi.h>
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
#include "runner/fcgi_records.h"
#include "runner/host.h"

namespace qevdrk_fcgi {
namespace {

using qevdrk_host::kBodyDrained;
using qevdrk_host::kBodyKept;
// A peer that stalls before its request's parameters are in is closed after
// QEVDRK_HEAD_TIMEOUT; one that stalls while it sends the body or takes the reply holds the
// worker no longer than QEVDRK_TIMEOUT: the master, told of every connection as it is
// accepted, kills a worker whose connection takes longer. The worker's own deadline for the
// body and the reply lies past the master's, as a bound should the master be gone.
constexpr long long kPastMasterMs = 5000;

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
  // Reads the master's words on the control pipe: leaves when told to go (or the master is
  // gone), answers a ping.
  void Heed();
  // Takes one connection, if another worker has not; answers whether it served a request.
  bool Take(uint32_t* serial, long* served);
  bool ReadBody();
  // Serves the request read on `connection_`; answers the Reason to retire for, or 0.
  uint32_t Serve();
  void Fail(const std::string& cause);
  void End(int fd, bool stderr_used);
  bool Send(int fd, off_t size, int type);

  const WorkerStart& start_;
  Handover handover_;
  qevdrk_host::Entry entry_ = nullptr;
  Connection* connection_ = nullptr;  // the request being served
  int fd_ = -1;                       // its connection
  long long deadline_ms_ = 0;         // for its body and its reply
  std::string name_ = "worker " + std::to_string(::getpid());
};

void Worker::TellMaster(Kind kind, uint32_t serial, uint32_t reason, int fd) {
  Message m;
  m.kind = kind;
  m.serial = serial;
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
    const long n = connection_->ReadBody(g_chunk, sizeof g_chunk, deadline_ms_);
    if (n < 0) return false;
    if (n == 0) break;
    if (total < kBodyKept &&
        !handover_.AddBody(g_chunk, std::min(static_cast<size_t>(n), kBodyKept - total))) {
      return false;
    }
    total += static_cast<size_t>(n);
  }
  return true;
}

void Worker::Fail(const std::string& cause) {
  Report(cause);
  connection_->Put(FCGI_STDOUT, qevdrk_host::kFailReply, qevdrk_host::kFailReplySize, deadline_ms_);
}

// Ends the connection: the end records go out (when a request was read on it), and it is shut
// down and closed. The shutdown ends the connection for the web server although the master
// holds a copy of it. No wait for the web server to close its end first: on a unix socket the
// web server reads what was sent either way, and the wait would hold the worker.
void Worker::End(int fd, bool stderr_used) {
  if (connection_ != nullptr) connection_->End(stderr_used, deadline_ms_);
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    Report(name_ + ": shutdown of the connection: " + std::strerror(errno));
  }
  ::close(fd);
}

bool Worker::Send(int fd, off_t size, int type) {
  off_t at = 0;
  while (at < size) {
    const ssize_t n = ::pread(fd, g_chunk, sizeof g_chunk, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!connection_->Put(type, g_chunk, static_cast<size_t>(n), deadline_ms_)) return false;
    at += n;
  }
  return true;
}

uint32_t Worker::Serve() {
  uint32_t reason = 0;
  off_t out = 0, err = 0;
  if (!ReadBody()) {
    start_.board->phase.store(kReplying, std::memory_order_release);
    Fail("cannot read the request body");
  } else {
    const Handover::Outcome outcome =
        handover_.Call(entry_, static_cast<int>(start_.argv.size()) - 1,
                       const_cast<char**>(start_.argv.data()), connection_->envp());
    start_.board->phase.store(kReplying, std::memory_order_release);
    if (!handover_.Written(&out, &err)) {
      Fail(name_ + ": the request closed or replaced its standard input, output or error");
      reason = kStdio;
    } else {
      Send(STDERR_FILENO, err, FCGI_STDERR);
      if (!outcome.threw.empty()) {
        Fail(name_ + ": " + outcome.threw);
        reason = kException;
      } else if (out == 0) {
        Fail(name_ + " gave no reply (qevmain returned " + std::to_string(outcome.status) + ")");
      } else {
        Send(STDOUT_FILENO, out, FCGI_STDOUT);
      }
    }
  }
  End(fd_, err > 0);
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
  if (!handover_.Init(start_.settings->max_memory, &error)) {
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
  if (!listening || ::epoll_ctl(ep, EPOLL_CTL_ADD, start_.channel.control, &ev) != 0) {
    Report(name_ + ": cannot set up its epoll set: " + std::strerror(errno));
    Leave(kExitSetupFailed);
  }
  TellMaster(kReady, 0, 0, -1);

  uint32_t serial = 0;
  long served = 0;
  for (;;) {
    struct epoll_event events[2];
    const int n = ::epoll_wait(ep, events, 2, -1);
    if (n < 0 && errno != EINTR) {
      Report(name_ + ": epoll_wait: " + std::strerror(errno));
      Leave(kExitSetupFailed);
    }
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == start_.channel.control) {
        Heed();
      } else {
        readable = true;
      }
    }
    if (readable) Take(&serial, &served);
  }
}

void Worker::Heed() {
  char words[64];
  const ssize_t n = ::read(start_.channel.control, words, sizeof words);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) Leave(0);  // the master is gone
  if (std::memchr(words, kGo, static_cast<size_t>(n)) != nullptr) Leave(0);
  TellMaster(kAlive, 0, 0, -1);
}

bool Worker::Take(uint32_t* serial, long* served) {
  // Like every other descriptor of the worker, the connection stays out of any program that
  // the plug-in executes.
  const int fd = ::accept4(start_.listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return false;  // taken by another worker
  const long long accepted = NowMs();
  Board& board = *start_.board;
  // The master's clock runs from here: the records are read under its timeout.
  board.serial.store(++*serial, std::memory_order_relaxed);
  board.phase.store(kAccepted, std::memory_order_release);
  TellMaster(kRequest, *serial, 0, fd);
  const Settings& s = *start_.settings;
  RecordLimits limits;
  limits.param = s.max_param;
  limits.params = s.max_params;
  Connection connection(fd);
  std::string why;
  const Connection::Head head =
      connection.ReadHead(accepted + s.head_timeout_seconds * 1000LL, limits, &why);
  if (head != Connection::Head::kRequest) {
    if (head == Connection::Head::kTimedOut) {
      Report(name_ + ": a connection sent no request within " +
             std::to_string(s.head_timeout_seconds) + " s; closed");
    } else if (head == Connection::Head::kRefused) {
      Report(name_ + ": refused a connection: " + why);
    }
    board.phase.store(kIdle, std::memory_order_release);
    fd_ = fd;
    End(fd, false);
    return false;
  }
  board.request_id.store(connection.request_id(), std::memory_order_relaxed);
  board.phase.store(kBusy, std::memory_order_release);
  // The last request is announced as it starts, so that the replacement loads meanwhile.
  const long max = s.max_requests;
  if (++*served >= max) TellMaster(kRetiring, *serial, kMaxRequests, -1);
  connection_ = &connection;
  fd_ = fd;
  deadline_ms_ = accepted + s.timeout_seconds * 1000LL + kPastMasterMs;
  const uint32_t reason = Serve();
  connection_ = nullptr;
  fd_ = -1;
  board.phase.store(kIdle, std::memory_order_release);
  if (*served >= max) Leave(0);
  if (reason != 0) {
    TellMaster(kRetiring, *serial, reason, -1);
    Leave(0);
  }
  return true;
}

}  // namespace

void RunWorker(const WorkerStart& start) {
  static Worker* worker = new Worker(start);  // lives as long as the process
  worker->Run();
}

}  // namespace qevdrk_fcgi
