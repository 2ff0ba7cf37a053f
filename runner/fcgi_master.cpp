// The fast mode's master: starts the workers and supervises them. It never loads the plug-in.
//
// It keeps one state per worker (State, runner/fcgi_pool.h). A worker tells its master, over its
// channel (runner/fcgi_channel.h), when it is ready, when it retires, and of each connection on
// which it takes a request, once, with a copy of it (and of those it has closed since); on a
// board in shared memory it marks, without a system call, the request it serves: on which
// connection, since when, and whether it is busy or replying. So when a worker dies or is killed
// for its time in the middle of a request, the master still answers that client with a 500 and
// logs one line with the cause decoded, and it knows that no other request was affected: every
// worker reads its own requests from its own connections.
//
// SIGTERM or SIGINT stop the runner after the requests in flight (exit 0, socket removed);
// SIGHUP starts a new generation of workers that load the plug-in anew (runner/fcgi_reload.h),
// and once one of them is ready every worker of the generations before leaves, so that a new
// metric_cgi.so goes live without a failed request. The plug-in is loaded from a private,
// sealed copy made at start and at each SIGHUP: a file copied over the configured one cannot
// change a running worker's code.
//
// Its counts of workers by state, of workers that ended by reason, of reloads and of requests
// go to var/qevdrk_fcgi/fcgi.prom for Prometheus (runner/fcgi_stats.h), written from the loop's
// tick; the requests are counted from the boards.
#include "runner/fcgi_master.h"

#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runner/fcgi_answer.h"
#include "runner/fcgi_channel.h"
#include "runner/fcgi_log.h"
#include "runner/fcgi_pool.h"
#include "runner/fcgi_records.h"
#include "runner/fcgi_reload.h"
#include "runner/fcgi_shared.h"
#include "runner/fcgi_stats.h"
#include "runner/fcgi_worker.h"
#include "runner/host.h"

namespace qevdrk_fcgi {
namespace {

class Master {
 public:
  Master(const Settings& settings, int listen, int copy, std::vector<char*> argv)
      : s_(settings), listen_(listen), argv_(std::move(argv)), plugin_(copy) {}
  [[noreturn]] void Run();

 private:
  bool Start();
  void TopUp();
  // Reads the messages waiting on `w`'s channel: all of them, or (`one`) the first, the
  // others left to the next epoll_wait, which saves a read that finds none.
  void Drain(Worker& w, bool one = false);
  void OnMessage(Worker& w, const Message& m, int fd);
  void OnReady(Worker& w);
  void OnSignal();
  void Reap();
  void Judge(Worker& w, int status);
  void CannotLoad(const Worker& w, bool said);
  void Go(Worker& w);
  void Reload();
  void CheckTimes();
  void CheckAlive(Worker& w, long long now);
  void CountRequests(Worker& w, long long now);
  void RaiseDescriptorLimit();
  int Accepting() const;
  WorkerCounts Count() const;

  const Settings& s_;
  const int listen_;
  std::vector<char*> argv_;
  Pool pool_;
  int epoll_ = -1;
  int signals_ = -1;
  Generations plugin_;  // the copy new workers load, their generation, the reload's state
  Stats stats_;         // the series in var/qevdrk_fcgi/fcgi.prom
  bool ever_ready_ = false;
  bool stopping_ = false;
  long long next_start_ms_ = 0;  // after a worker that failed to start: not before this
  bool copy_refused_ = false;    // a connection's copy could not be taken, said once
};

int Master::Accepting() const {
  int n = 0;
  for (const Worker& w : pool_.workers()) {
    n += w.generation == plugin_.current() &&
         (w.state == State::kLoading || w.state == State::kReady);
  }
  return n;
}

// The workers by state for the series: a ready worker is busy while its board shows a
// connection; one that was killed counts as retiring until it is reaped.
WorkerCounts Master::Count() const {
  WorkerCounts counts;
  for (const Worker& w : pool_.workers()) {
    switch (w.state) {
      case State::kLoading:
        ++counts.loading;
        break;
      case State::kReady:
        ++(pool_.board(w).phase.load(std::memory_order_acquire) == kIdle ? counts.idle
                                                                         : counts.busy);
        break;
      case State::kRetiring:
      case State::kKilled:
        ++counts.retiring;
        break;
    }
  }
  return counts;
}

// Forks one worker of the current generation; false when it could not.
bool Master::Start() {
  WorkerStart start;
  start.settings = &s_;
  start.listen = listen_;
  start.plugin = plugin_.copy();
  start.reloading = plugin_.pending();
  start.argv = argv_;
  std::string error;
  Worker* w = pool_.Start(start, plugin_.current(), &error);
  if (w == nullptr) {
    if (!error.empty()) {  // else every board is taken: old workers still leave
      Report("cannot start a worker: " + error);
      next_start_ms_ = NowMs() + 100;
    }
    return false;
  }
  struct epoll_event ev = {EPOLLIN, {}};
  ev.data.u64 = static_cast<uint64_t>(w->pid);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, w->channel.messages, &ev) != 0) {
    Report(std::string("epoll_ctl for worker ") + std::to_string(w->pid) + ": " +
           std::strerror(errno));
  }
  return true;
}

void Master::TopUp() {
  if (stopping_ || NowMs() < next_start_ms_) return;
  // While a reload is pending, one worker tries the new copy and the workers before serve on:
  // a copy that cannot be loaded is refused once, not by every worker, and the others start
  // once it is ready.
  const int wanted = plugin_.pending() ? 1 : s_.workers;
  for (int n = Accepting(); n < wanted && Start(); ++n) {
  }
}

void Master::Go(Worker& w) {
  if (w.state == State::kKilled) return;
  // A worker whose end of the go-pipe is closed (EPIPE) has already ended, and is reaped as
  // such: nothing to tell it.
  if (w.channel.control >= 0 && !TellToGo(w.channel.control) && errno != EPIPE) {
    Report("cannot tell worker " + std::to_string(w.pid) + " to go: " + std::strerror(errno));
  }
  w.state = State::kRetiring;
}

// Ready before retire: a generation's workers leave once a worker of a later one is ready.
// While a reload is pending, the workers before it stay (the new plug-in may yet fail to
// load); once it is idle, every worker of an earlier generation that is ready or still
// loading goes, `w` itself when it is one of them (a worker of the plug-in before that was
// still loading when the reload began).
void Master::OnReady(Worker& w) {
  if (w.state == State::kLoading) w.state = State::kReady;
  w.loaded = true;
  w.heard_ms = NowMs();
  ever_ready_ = true;
  if (plugin_.Ready(w.generation)) stats_.Reloaded(true);
  if (plugin_.pending()) return;
  for (Worker& old : pool_.workers()) {
    if (old.generation < plugin_.current() &&
        (old.state == State::kReady || old.state == State::kLoading)) {
      Go(old);
    }
  }
}

void Master::OnMessage(Worker& w, const Message& m, int fd) {
  // The connections the worker has closed since its last message.
  for (uint16_t i = 0; i < m.gone_count; ++i) {
    const auto copy = w.copies.find(m.gone[i]);
    if (copy == w.copies.end()) continue;
    if (copy->second >= 0) ::close(copy->second);
    w.copies.erase(copy);
  }
  switch (m.kind) {
    case kReady:
      OnReady(w);
      break;
    case kConnection: {
      int& copy = w.copies.emplace(m.value, -1).first->second;
      if (copy >= 0) ::close(copy);  // an id given again: the one before is long gone
      copy = fd;
      fd = -1;
      if (copy < 0 && !copy_refused_) {
        Report("cannot take the copy of a connection of worker " + std::to_string(w.pid) +
               " (out of descriptors?): should the worker die in a request on it, the client "
               "is cut without the 500");
      }
      copy_refused_ = copy < 0;
      break;
    }
    case kGone:
      break;
    case kAlive:
      w.heard_ms = NowMs();
      w.ping_ms = 0;
      break;
    case kRetiring:
      if (w.state != State::kKilled) w.state = State::kRetiring;
      if (m.reason != kMaxRequests) {
        Report("worker " + std::to_string(w.pid) + " retires after request " +
               std::to_string(m.value) + ": " + ReasonText(m.reason));
      }
      break;
    default:
      Report("worker " + std::to_string(w.pid) + " sent an unknown message");
  }
  if (fd >= 0) ::close(fd);
}

void Master::Drain(Worker& w, bool one) {
  for (;;) {
    Message m;
    int fd = -1;
    switch (Receive(w.channel.messages, &m, &fd)) {
      case Received::kMessage:
        OnMessage(w, m, fd);
        if (one) return;
        break;
      case Received::kNone:
        return;
      case Received::kEnded:
        // The worker has ended (or the channel failed): its exit is judged when it is reaped.
        if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, w.channel.messages, nullptr) != 0 &&
            errno != ENOENT) {
          Report(std::string("epoll_ctl: ") + std::strerror(errno));
        }
        return;
    }
  }
}

// A worker that was to serve could not load the plug-in. At start there is nothing to serve
// with; after SIGHUP the reload is rolled back: the workers of the plug-in before stay, and
// those of the generations after them go. `said`: the worker has said so itself, with why.
void Master::CannotLoad(const Worker& w, bool said) {
  if (!ever_ready_) Die("cannot start: no worker could load the plug-in");
  if (plugin_.pending() && w.generation == plugin_.current()) {
    if (!said) Report("the reloaded plug-in cannot be loaded; the workers already running stay");
    plugin_.Rollback();
    stats_.Reloaded(false);
    for (Worker& other : pool_.workers()) {
      if (other.generation > plugin_.current()) Go(other);
    }
  }
  next_start_ms_ = NowMs() + 1000;
}

void Master::Judge(Worker& w, int status) {
  const Board& board = pool_.board(w);
  // A worker marks a request busy only once the master holds (or was sent) its connection's
  // copy, and the messages it sent before it ended have been read (Reap).
  const uint32_t phase = board.phase.load(std::memory_order_acquire);
  const auto copy = w.copies.find(board.connection.load(std::memory_order_relaxed));
  const int connection = copy == w.copies.end() ? -1 : copy->second;
  const std::string who = "worker " + std::to_string(w.pid);
  if (phase != kIdle) {
    const std::string cause = w.state == State::kKilled
                                  ? "killed after " + std::to_string(s_.timeout_seconds) + " s"
                                  : DescribeEnd(status);
    if (phase == kBusy && connection < 0) {
      Report(who + " " + cause + " during a request; its connection is cut (no copy of it)");
    } else if (phase == kBusy) {
      Report(who + " " + cause + " during a request; the client gets a 500");
      if (s_.listen.empty()) {
        Answer500(connection, board.request_id.load(std::memory_order_relaxed));
      } else {
        AnswerHttp500(connection);
      }
    } else {
      Report(who + " " + cause + " while sending its reply; the connection is closed");
    }
  } else if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && w.state == State::kRetiring) {
    // It retired, or was told to go.
  } else if (!w.loaded) {
    // It could not load the plug-in or set itself up (an exit status of its own, with its
    // cause logged), or died while loading it. One that was told to go meanwhile was not to
    // serve: its end changes nothing.
    if (w.state == State::kRetiring && stopping_) return;
    if (!WIFEXITED(status) ||
        (WEXITSTATUS(status) != kExitCannotLoad && WEXITSTATUS(status) != kExitSetupFailed)) {
      Report(who + " " + DescribeEnd(status) + " while loading the plug-in");
    }
    // A worker that could not load its copy said why, and for a reload that it is refused.
    if (w.state != State::kRetiring) {
      CannotLoad(w, WIFEXITED(status) && WEXITSTATUS(status) == kExitCannotLoad);
    }
  } else if (w.state == State::kKilled) {
    // Killed for not answering between requests: said so then.
  } else if (!stopping_ || w.state != State::kRetiring) {
    Report(who + " " + DescribeEnd(status) + " between requests; starting another");
  }
}

void Master::Reap() {
  int status = 0;
  pid_t pid;
  while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
    Worker* w = pool_.Find(pid);
    if (w == nullptr) continue;
    Drain(*w);  // messages it sent before it ended
    CountRequests(*w, NowMs());
    Judge(*w, status);
    stats_.Exited(w->state == State::kKilled ? ExitReason::kKilled
                  : WIFEXITED(status) && WEXITSTATUS(status) == 0 && w->state == State::kRetiring
                      ? ExitReason::kRetired
                      : ExitReason::kDied);
    // Taken out by hand: a worker forked a moment ago may still hold a copy of the channel,
    // which would keep it in the epoll set after the close.
    if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, w->channel.messages, nullptr) != 0 && errno != ENOENT) {
      Report(std::string("epoll_ctl: ") + std::strerror(errno));
    }
    pool_.Remove(w);
  }
}

void Master::Reload() {
  int copy = -1;
  std::string error;
  if (!qevdrk_host::PrivateCopy(s_.plugin, ::geteuid(), &copy, &error)) {
    Report("SIGHUP: " + error + "; the workers already running stay");
    stats_.Reloaded(false);
    return;
  }
  plugin_.Begin(copy);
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
      for (Worker& w : pool_.workers()) Go(w);
    }
  }
  Reap();  // children that ended while their SIGCHLD was merged with another
}

// A ready worker between requests waits in epoll_wait for a connection or its master's word,
// so it answers a ping at once. One that has not been heard from for half of QEVDRK_TIMEOUT is
// pinged; one that has not answered for the other half is killed (a stopped process, one stuck
// outside a request) and replaced. A worker seen at work counts as heard from: its request has
// a timeout of its own, and it answers the ping once the request is over.
void Master::CheckAlive(Worker& w, long long now) {
  if (w.state != State::kReady || stopping_) return;
  const Board& board = pool_.board(w);
  const long long half = s_.timeout_seconds * 500LL;
  if (board.phase.load(std::memory_order_acquire) != kIdle) {
    w.heard_ms = now;
    w.ping_ms = 0;
    return;
  }
  if (w.ping_ms == 0) {
    if (now - w.heard_ms < half) return;
    if (!Ping(w.channel.control)) {
      Report("cannot ping worker " + std::to_string(w.pid) + ": " + std::strerror(errno));
    }
    w.ping_ms = now;
    return;
  }
  if (now - w.ping_ms < half) return;
  if (::kill(w.pid, SIGKILL) != 0 && errno != ESRCH) {
    Report("cannot kill worker " + std::to_string(w.pid) + ": " + std::strerror(errno));
    return;
  }
  w.state = State::kKilled;
  Report("worker " + std::to_string(w.pid) + " did not answer for " +
         std::to_string((now - w.heard_ms) / 1000) +
         " s between requests; killed, starting another");
}

// The requests a worker took since they were last counted, from its board: the series count
// them, and a worker seen at work counts as heard from.
void Master::CountRequests(Worker& w, long long now) {
  const uint32_t serial = pool_.board(w).serial.load(std::memory_order_relaxed);
  if (serial == w.counted) return;
  stats_.Accepted(serial - w.counted);
  w.counted = serial;
  w.heard_ms = now;
  w.ping_ms = 0;
}

void Master::CheckTimes() {
  const long long now = NowMs();
  for (Worker& w : pool_.workers()) {
    CountRequests(w, now);
    CheckAlive(w, now);
    if (w.state == State::kKilled) continue;
    // QEVDRK_TIMEOUT runs from the request's taking, as its worker marked it.
    const Board& board = pool_.board(w);
    if (board.phase.load(std::memory_order_acquire) == kIdle ||
        now - board.taken_ms.load(std::memory_order_relaxed) < s_.timeout_seconds * 1000LL) {
      continue;
    }
    if (::kill(w.pid, SIGKILL) != 0 && errno != ESRCH) {
      Report("cannot kill worker " + std::to_string(w.pid) + ": " + std::strerror(errno));
      continue;
    }
    w.state = State::kKilled;
  }
}

// The master holds a copy of every connection on which a worker has taken a request and that
// it keeps: with keep-alive, up to each worker's bound on connections. The soft limit on
// descriptors is raised to room for them, within the hard limit (the workers inherit it).
void Master::RaiseDescriptorLimit() {
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    Report(std::string("getrlimit(RLIMIT_NOFILE): ") + std::strerror(errno));
    return;
  }
  const rlim_t boards = 2 * static_cast<rlim_t>(s_.workers) + 2;
  const rlim_t wanted = boards * (kMostConnections + kGoneAtOnce) + 256;
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      Report(std::string("setrlimit(RLIMIT_NOFILE): ") + std::strerror(errno));
    }
  }
}

void Master::Run() {
  // Boards for the workers at work and for as many again that leave after SIGHUP.
  const size_t count = 2 * static_cast<size_t>(s_.workers) + 2;
  std::string error;
  if (!pool_.Init(count, &error)) Die(error);
  RaiseDescriptorLimit();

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

  stats_.Open();
  Report("serving " + s_.plugin + " on " + (s_.listen.empty() ? s_.socket : "http://" + s_.listen) +
         " with " + std::to_string(s_.workers) + " workers, each for " +
         std::to_string(s_.max_requests) + " requests");
  for (;;) {
    TopUp();
    if (stopping_ && pool_.workers().empty()) break;
    // A tick for the timeouts and the pings while any worker runs.
    int timeout = pool_.workers().empty() ? -1 : 250;
    if (!stopping_ && Accepting() < s_.workers) timeout = 100;
    stats_.Workers(Count());
    stats_.Tick(NowMs());
    const long long due = stats_.DueInMs(NowMs());
    if (due >= 0 && (timeout < 0 || due < timeout)) timeout = static_cast<int>(due);
    struct epoll_event events[64];
    const int n = ::epoll_wait(epoll_, events, 64, timeout);
    if (n < 0 && errno != EINTR) Die(std::string("epoll_wait: ") + std::strerror(errno));
    for (int i = 0; i < n; ++i) {
      const pid_t pid = static_cast<pid_t>(events[i].data.u64);
      if (pid == 0) {
        OnSignal();
      } else if (Worker* w = pool_.Find(pid)) {
        Drain(*w, true);
      }
    }
    CheckTimes();
  }
  stats_.Workers(Count());
  stats_.Flush();
  if (!s_.socket.empty()) ::unlink(s_.socket.c_str());
  Report("stopped");
  std::exit(0);
}

}  // namespace

void Supervise(const Settings& settings, int listen, std::vector<char*> argv) {
  int copy = -1;
  std::string error;
  if (!qevdrk_host::PrivateCopy(settings.plugin, ::geteuid(), &copy, &error)) Die(error);
  static Master master(settings, listen, copy, std::move(argv));
  master.Run();
}

}  // namespace qevdrk_fcgi
