// The fast mode's master: starts the workers and supervises them. It never loads the plug-in.
//
// It keeps one state per worker (State below). A worker tells its master, over a socket pair of
// its own, when it is ready, when it takes a request (with a copy of the request's connection)
// and when it retires; on a board in shared memory it marks, without a system call, whether it
// is between requests, busy, or replying. So when a worker dies or is killed for its time in
// the middle of a request, the master still answers that client with a 500 and logs one line
// with the cause decoded, and it knows that no other request was affected: every worker reads
// its own requests from its own connections.
//
// SIGTERM or SIGINT stop the runner after the requests in flight (exit 0, socket removed);
// SIGHUP replaces every worker with one that loads the plug-in anew, each old one leaving once
// a new one is ready, so that a new metric_cgi.so goes live without a failed request. The
// plug-in is loaded from a private, sealed copy made at start and at each SIGHUP: a file copied
// over the configured one cannot change a running worker's code.
#include "runner/fcgi_master.h"

#include <fastcgi.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runner/fcgi_shared.h"
#include "runner/fcgi_worker.h"
#include "runner/host.h"

namespace qevdrk_fcgi {
namespace {

int g_log = STDERR_FILENO;  // the runner's log: its standard error (a copy, see main)
std::string g_socket_made;  // the socket, once this runner has made it

}  // namespace

void SetLog(int fd) { g_log = fd; }

void RemoveSocketOnDeath(const std::string& path) { g_socket_made = path; }

void Report(const std::string& text) { Log(g_log, text); }

void Die(const std::string& text) {
  Report(text);
  if (!g_socket_made.empty()) ::unlink(g_socket_made.c_str());
  std::exit(1);
}

namespace {

long long NowMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::string Decode(int status) {
  if (WIFSIGNALED(status)) {
    const char* abbrev = ::sigabbrev_np(WTERMSIG(status));
    return "died of " + (abbrev ? "SIG" + std::string(abbrev) : "signal") + " (signal " +
           std::to_string(WTERMSIG(status)) + ")";
  }
  return "exited with status " + std::to_string(WEXITSTATUS(status));
}

// The master's view of one worker: exactly one of these.
enum class State {
  kStarting,  // forked, loading the plug-in; counts as one of QEVDRK_WORKERS
  kReady,     // takes requests; counts as one of QEVDRK_WORKERS
  kRetiring,  // leaves after its current request (or at once); a replacement is started
  kKilled,    // killed for overrunning QEVDRK_TIMEOUT; to be reaped
};

struct Worker {
  pid_t pid = -1;
  State state = State::kStarting;
  int generation = 0;  // SIGHUP starts a new one
  size_t board = 0;    // index of its board
  int channel = -1;    // the master's end of the socket pair
  int control = -1;    // a byte written here tells the worker to go; its end tells it too
  // Its latest request: the connection's copy (-1 when none), serial, FastCGI request id, and
  // when the master learnt of it.
  int connection = -1;
  uint32_t serial = 0;
  uint32_t request_id = 0;
  long long started_ms = 0;
};

class Master {
 public:
  Master(const Settings& settings, int listen, std::vector<char*> argv)
      : s_(settings), listen_(listen), argv_(std::move(argv)) {}
  [[noreturn]] void Run();

 private:
  void Start();
  void TopUp();
  void Drain(Worker& w);
  void OnMessage(Worker& w, const Message& m, int fd);
  void OnSignal();
  void Reap();
  void Judge(Worker& w, int status);
  void Answer500(int fd, uint32_t request_id);
  void Go(Worker& w);
  void Reload();
  void CheckTimes();
  int Accepting() const;
  Worker* Find(pid_t pid);

  const Settings& s_;
  const int listen_;
  std::vector<char*> argv_;
  std::vector<Worker> workers_;
  Board* boards_ = nullptr;
  std::vector<bool> board_used_;
  int epoll_ = -1;
  int signals_ = -1;
  int generation_ = 0;        // that of the workers started now
  int generations_ = 0;       // generations so far: each SIGHUP starts one
  int plugin_ = -1;           // the private copy that new workers load
  int previous_plugin_ = -1;  // after SIGHUP, until a new worker is ready: kept to go back to
  int previous_generation_ = -1;
  bool ever_ready_ = false;
  bool stopping_ = false;
  long long next_start_ms_ = 0;  // after a worker that failed to start: not before this
};

int Master::Accepting() const {
  int n = 0;
  for (const Worker& w : workers_) {
    n += w.generation == generation_ && (w.state == State::kStarting || w.state == State::kReady);
  }
  return n;
}

Worker* Master::Find(pid_t pid) {
  for (Worker& w : workers_) {
    if (w.pid == pid) return &w;
  }
  return nullptr;
}

// Forks one worker of the current generation.
void Master::Start() {
  size_t board = 0;
  while (board < board_used_.size() && board_used_[board]) ++board;
  if (board == board_used_.size()) return;  // every board taken: old workers still leave
  int pair[2], control[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    Report(std::string("cannot start a worker: socketpair: ") + std::strerror(errno));
    next_start_ms_ = NowMs() + 100;
    return;
  }
  if (::pipe2(control, O_CLOEXEC) != 0) {
    Report(std::string("cannot start a worker: pipe2: ") + std::strerror(errno));
    ::close(pair[0]);
    ::close(pair[1]);
    next_start_ms_ = NowMs() + 100;
    return;
  }
  // The worker's own end blocks: a message to the master must not be lost to a full buffer.
  if (::fcntl(pair[1], F_SETFL, 0) != 0) {
    Report(std::string("cannot start a worker: fcntl: ") + std::strerror(errno));
    for (int fd : {pair[0], pair[1], control[0], control[1]}) ::close(fd);
    next_start_ms_ = NowMs() + 100;
    return;
  }
  boards_[board].serial.store(0);
  boards_[board].phase.store(kIdle);
  const pid_t pid = ::fork();
  if (pid == 0) {
    WorkerStart start;
    start.settings = &s_;
    start.listen = listen_;
    start.channel = pair[1];
    start.control = control[0];
    start.log = g_log;
    start.plugin = plugin_;
    start.board = &boards_[board];
    start.argv = argv_;
    RunWorker(start);
  }
  ::close(pair[1]);
  ::close(control[0]);
  if (pid < 0) {
    Report(std::string("cannot start a worker: fork: ") + std::strerror(errno));
    ::close(pair[0]);
    ::close(control[1]);
    next_start_ms_ = NowMs() + 100;
    return;
  }
  Worker w;
  w.pid = pid;
  w.generation = generation_;
  w.board = board;
  w.channel = pair[0];
  w.control = control[1];
  board_used_[board] = true;
  struct epoll_event ev = {EPOLLIN, {}};
  ev.data.u64 = static_cast<uint64_t>(pid);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, w.channel, &ev) != 0) {
    Report(std::string("epoll_ctl for worker ") + std::to_string(pid) + ": " +
           std::strerror(errno));
  }
  workers_.push_back(w);
}

void Master::TopUp() {
  if (stopping_ || NowMs() < next_start_ms_) return;
  for (int n = Accepting(); n < s_.workers; ++n) {
    const size_t before = workers_.size();
    Start();
    if (workers_.size() == before) return;
  }
}

void Master::Go(Worker& w) {
  if (w.state == State::kKilled) return;
  const char byte = 1;
  if (w.control >= 0 && ::write(w.control, &byte, 1) != 1) {
    Report("cannot tell worker " + std::to_string(w.pid) + " to go: " + std::strerror(errno));
  }
  w.state = State::kRetiring;
}

void Master::OnMessage(Worker& w, const Message& m, int fd) {
  switch (m.kind) {
    case kReady:
      if (w.state == State::kStarting) w.state = State::kReady;
      ever_ready_ = true;
      if (w.generation == generation_ && previous_plugin_ >= 0) {
        ::close(previous_plugin_);  // the new plug-in loads: no going back
        previous_plugin_ = -1;
        previous_generation_ = -1;
      }
      // After SIGHUP, each worker of the new plug-in that is ready sends one old one away.
      for (Worker& old : workers_) {
        if (old.generation < w.generation && old.state == State::kReady) {
          Go(old);
          break;
        }
      }
      break;
    case kRequest:
      if (w.connection >= 0) ::close(w.connection);  // the previous request is over
      w.connection = fd;
      fd = -1;
      w.serial = m.serial;
      w.request_id = m.request_id;
      w.started_ms = NowMs();
      break;
    case kRetiring:
      if (w.state != State::kKilled) w.state = State::kRetiring;
      if (m.reason != kMaxRequests) {
        Report("worker " + std::to_string(w.pid) + " retires after request " +
               std::to_string(m.serial) + ": " + ReasonText(m.reason));
      }
      break;
    default:
      Report("worker " + std::to_string(w.pid) + " sent an unknown message");
  }
  if (fd >= 0) ::close(fd);
}

void Master::Drain(Worker& w) {
  for (;;) {
    Message m;
    struct iovec iov = {&m, sizeof m};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    struct msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(w.channel, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      // The worker has ended (or the channel failed): its exit is judged when it is reaped.
      if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, w.channel, nullptr) != 0 && errno != ENOENT) {
        Report(std::string("epoll_ctl: ") + std::strerror(errno));
      }
      return;
    }
    int fd = -1;
    for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
      }
    }
    if (n != sizeof m) {
      if (fd >= 0) ::close(fd);
      continue;
    }
    OnMessage(w, m, fd);
  }
}

// The FastCGI records of a 500 reply: the reply on stdout, the end of stdout, the request's end.
void Master::Answer500(int fd, uint32_t request_id) {
  std::string records;
  const auto header = [&](int type, size_t length) {
    FCGI_Header h;
    std::memset(&h, 0, sizeof h);
    h.version = FCGI_VERSION_1;
    h.type = static_cast<unsigned char>(type);
    h.requestIdB1 = static_cast<unsigned char>(request_id >> 8);
    h.requestIdB0 = static_cast<unsigned char>(request_id & 0xff);
    h.contentLengthB1 = static_cast<unsigned char>(length >> 8);
    h.contentLengthB0 = static_cast<unsigned char>(length & 0xff);
    records.append(reinterpret_cast<const char*>(&h), sizeof h);
  };
  header(FCGI_STDOUT, qevdrk_host::kFailReplySize);
  records.append(qevdrk_host::kFailReply, qevdrk_host::kFailReplySize);
  header(FCGI_STDOUT, 0);
  FCGI_EndRequestBody end;
  std::memset(&end, 0, sizeof end);
  end.protocolStatus = FCGI_REQUEST_COMPLETE;
  header(FCGI_END_REQUEST, sizeof end);
  records.append(reinterpret_cast<const char*>(&end), sizeof end);
  if (::send(fd, records.data(), records.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
      static_cast<ssize_t>(records.size())) {
    Report(std::string("cannot send the 500 reply: ") + std::strerror(errno));
  }
}

void Master::Judge(Worker& w, int status) {
  const Board& board = boards_[w.board];
  const uint32_t phase = board.phase.load(std::memory_order_acquire);
  const bool in_request = w.connection >= 0 &&
                          board.serial.load(std::memory_order_relaxed) == w.serial &&
                          phase != kIdle;
  const std::string who = "worker " + std::to_string(w.pid);
  if (in_request) {
    const std::string cause = w.state == State::kKilled
                                  ? "killed after " + std::to_string(s_.timeout_seconds) + " s"
                                  : Decode(status);
    if (phase == kBusy) {
      Report(who + " " + cause + " during a request; the client gets a 500");
      Answer500(w.connection, w.request_id);
    } else {
      Report(who + " " + cause + " while sending its reply; the connection is closed");
    }
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && w.state == State::kRetiring) {
    // It retired, or was told to go.
  } else if (w.state == State::kStarting) {
    // It could not load the plug-in or set itself up (an exit status of its own, with its
    // cause logged), or died while loading it. At start there is nothing to serve with;
    // after SIGHUP the workers of the plug-in before stay.
    if (!WIFEXITED(status) ||
        (WEXITSTATUS(status) != kExitCannotLoad && WEXITSTATUS(status) != kExitSetupFailed)) {
      Report(who + " " + Decode(status) + " while loading the plug-in");
    }
    if (!ever_ready_) Die("cannot start: no worker could load the plug-in");
    if (w.generation == generation_ && previous_plugin_ >= 0) {
      Report("the reloaded plug-in cannot be loaded; the workers already running stay");
      ::close(plugin_);
      plugin_ = previous_plugin_;
      previous_plugin_ = -1;
      const int failed = generation_;
      generation_ = previous_generation_;
      for (Worker& other : workers_) {
        if (other.generation == failed) Go(other);
      }
    }
    next_start_ms_ = NowMs() + 1000;
  } else if (!stopping_ || w.state != State::kRetiring) {
    Report(who + " " + Decode(status) + " between requests; starting another");
  }
}

void Master::Reap() {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    Worker* w = Find(pid);
    if (w == nullptr) continue;
    Drain(*w);  // messages it sent before it ended
    Judge(*w, status);
    // Taken out by hand: a worker forked a moment ago may still hold a copy of the channel,
    // which would keep it in the epoll set after the close.
    if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, w->channel, nullptr) != 0 && errno != ENOENT) {
      Report(std::string("epoll_ctl: ") + std::strerror(errno));
    }
    ::close(w->channel);
    if (w->control >= 0) ::close(w->control);
    if (w->connection >= 0) ::close(w->connection);
    board_used_[w->board] = false;
    workers_.erase(workers_.begin() + (w - workers_.data()));
  }
}

void Master::Reload() {
  int copy = -1;
  std::string error;
  if (!qevdrk_host::PrivateCopy(s_.plugin, ::geteuid(), &copy, &error)) {
    Report("SIGHUP: " + error + "; the workers already running stay");
    return;
  }
  if (previous_plugin_ >= 0) {
    // A reload before the last one has a worker ready: the last one's copy goes.
    ::close(plugin_);
  } else {
    previous_plugin_ = plugin_;
    previous_generation_ = generation_;
  }
  plugin_ = copy;
  generation_ = ++generations_;
  next_start_ms_ = 0;
  Report("SIGHUP: replacing the workers with ones that load " + s_.plugin + " anew");
}

void Master::OnSignal() {
  struct signalfd_siginfo info;
  while (::read(signals_, &info, sizeof info) == sizeof info) {
    if (info.ssi_signo == SIGCHLD) {
      Reap();
    } else if (info.ssi_signo == SIGHUP) {
      if (!stopping_) Reload();
    } else if (!stopping_) {
      Report("stopping on signal " + std::to_string(info.ssi_signo) +
             " after the requests in flight");
      stopping_ = true;
      for (Worker& w : workers_) Go(w);
    }
  }
  Reap();  // children that ended while their SIGCHLD was merged with another
}

void Master::CheckTimes() {
  const long long now = NowMs();
  for (Worker& w : workers_) {
    if (w.connection < 0 || w.state == State::kKilled) continue;
    if (now - w.started_ms < s_.timeout_seconds * 1000LL) continue;
    const Board& board = boards_[w.board];
    if (board.serial.load(std::memory_order_relaxed) != w.serial ||
        board.phase.load(std::memory_order_acquire) == kIdle) {
      continue;
    }
    if (::kill(w.pid, SIGKILL) != 0 && errno != ESRCH) {
      Report("cannot kill worker " + std::to_string(w.pid) + ": " + std::strerror(errno));
      continue;
    }
    w.state = State::kKilled;
  }
}

void Master::Run() {
  // Boards for the workers at work and for as many again that leave after SIGHUP.
  const size_t count = 2 * static_cast<size_t>(s_.workers) + 2;
  void* shared = ::mmap(nullptr, count * sizeof(Board), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) Die(std::string("mmap for the boards: ") + std::strerror(errno));
  boards_ = static_cast<Board*>(shared);
  for (size_t i = 0; i < count; ++i) new (&boards_[i]) Board;
  board_used_.assign(count, false);

  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGCHLD}) sigaddset(&wanted, sig);
  if (::sigprocmask(SIG_BLOCK, &wanted, nullptr) != 0)
    Die("sigprocmask: " + std::string(std::strerror(errno)));
  signals_ = ::signalfd(-1, &wanted, SFD_CLOEXEC | SFD_NONBLOCK);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (signals_ < 0 || epoll_ < 0)
    Die(std::string("signalfd/epoll_create1: ") + std::strerror(errno));
  struct epoll_event ev = {EPOLLIN, {}};
  ev.data.u64 = 0;  // no worker has pid 0
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, signals_, &ev) != 0) Die("epoll_ctl for the signals");

  std::string error;
  if (!qevdrk_host::PrivateCopy(s_.plugin, ::geteuid(), &plugin_, &error)) Die(error);
  Report("serving " + s_.plugin + " on " + s_.socket + " with " + std::to_string(s_.workers) +
         " workers, each for " + std::to_string(s_.max_requests) + " requests");
  for (;;) {
    TopUp();
    if (stopping_ && workers_.empty()) break;
    int timeout = -1;
    for (const Worker& w : workers_) {
      if (w.connection >= 0 && w.state != State::kKilled) timeout = 250;
    }
    if (!stopping_ && Accepting() < s_.workers) timeout = 100;
    struct epoll_event events[64];
    const int n = ::epoll_wait(epoll_, events, 64, timeout);
    if (n < 0 && errno != EINTR) Die(std::string("epoll_wait: ") + std::strerror(errno));
    for (int i = 0; i < n; ++i) {
      const pid_t pid = static_cast<pid_t>(events[i].data.u64);
      if (pid == 0) {
        OnSignal();
      } else if (Worker* w = Find(pid)) {
        Drain(*w);
      }
    }
    CheckTimes();
  }
  ::unlink(s_.socket.c_str());
  Report("stopped");
  std::exit(0);
}

}  // namespace

void Supervise(const Settings& settings, int listen, std::vector<char*> argv) {
  static Master master(settings, listen, std::move(argv));
  master.Run();
}

}  // namespace qevdrk_fcgi
