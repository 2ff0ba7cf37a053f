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
#include <memory>

#include "runner/body_limits.h"
#include "runner/fcgi_arrivals.h"
#include "runner/fcgi_handover.h"
#include "runner/fcgi_log.h"
#include "runner/fcgi_records.h"
#include "runner/host.h"
#include "runner/http_listener.h"

namespace qevdrk_fcgi {
namespace {

// A connection whose request's parameters are not in within QEVDRK_HEAD_TIMEOUT of its accept
// is closed, one whose body is not in within QEVDRK_TIMEOUT gets a 500 and is closed: the
// worker holds them among its arrivals (runner/fcgi_arrivals.h), not while it serves. Once a
// request is whole and taken, the master's QEVDRK_TIMEOUT, from then on, bounds qevmain and
// the reply: it kills a worker whose request takes longer. The worker's own deadline for the
// reply lies past the master's, as a bound should the master be gone.
constexpr long long kPastMasterMs = 5000;

// Connections a worker holds while their requests arrive, at most: peers that are slow to send
// take places here, not workers. Each holds a descriptor or two (above Handover::kScanned).
constexpr size_t kMaxArrivals = 64;
static_assert(Handover::kScanned == kAsideFrom, "the worker's own descriptors lie above the check");
static_assert(kMaxArrivals <= kMostConnections, "the master has room for a copy of each");
// Connections taken from the listening socket at one wake-up, at most, before the worker
// reads those it holds again (it stops at the first that is not whole at once).
constexpr int kAcceptsAtOnce = 16;
// Connections a worker keeps for their next request (FCGI_KEEP_CONN), at most. A kept
// connection's next request can be served only by its worker, which may be serving another
// meanwhile while other workers wait for work: with one per worker, a request waits behind at
// most the one request its worker took from the shared socket, and the web server's other
// connections go to whichever worker is free. Measured behind nginx (docs/fast-mode.md,
// scripts/bench_keep_conn.sh): one per worker served as many requests a second as any number
// (and more than a connection per request), with the tail latency of a connection per
// request; every connection kept made the 99th percentile at 32 clients half as long again.
constexpr long kMaxKept = 1;
// Bytes read from one connection before the others get their turn.
constexpr size_t kReadAtOnce = 256 * 1024;
// The epoll events of the listening socket and the master's pipe; the arrivals' are above.
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kControlTag = 2;
// The most often a worker writes the line on the connections it closed to make room.
constexpr long long kRoomLineMs = 1000;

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
  explicit Worker(const WorkerStart& start) : start_(start), master_(start.channel.messages) {}
  [[noreturn]] void Run();

 private:
  void TellMaster(Kind kind, uint32_t serial = 0, uint32_t reason = 0);
  // Leaves when the master is gone (`told` false): nobody would supervise this worker.
  void Heard(bool told);
  [[noreturn]] void Leave(int status) { ::_exit(status); }
  // Stops taking connections, and leaves once those it holds are served or closed.
  void StopTaking();
  // Tells the master, once, that the worker retires for QEVDRK_MAX_REQUESTS: it takes no more
  // connections, so that a replacement loads while it serves those it holds.
  void Announce();
  void LeaveIfDone();
  // Reads the master's words on the control pipe: stops taking connections when told to go
  // (or the master is gone), answers a ping.
  void Heed();
  // Takes the connections waiting on the listening socket, a few at a time, making room by
  // closing the oldest it holds.
  void TakeConnections();
  // Near the end of its requests the worker holds no more connections than it may still
  // serve: once it holds as many, it takes no more (the others are left to workers with room,
  // and a fresh worker replaces this one once it leaves), rather than close one that is on
  // its way or kept for its next request.
  void CheckRoom();
  // Reads what `a` has sent; serves its request once it is whole. True when it served one.
  bool Read(Arrival* a);
  // Closes the oldest arrival but `but` (to make room), with a line at most once a second.
  void MakeRoom(const Arrival* but);
  // Closes the arrivals past their deadlines.
  void Expire();
  // The 500 for a request that did not come whole, sent at once or not at all.
  void FailNow(Arrival* a);
  // Closes `a`'s connection; the master drops its copy of it, if it holds one, with the next
  // message.
  void Close(Arrival* a);
  // How many connections it may hold: fewer once it nears QEVDRK_MAX_REQUESTS, so that it
  // never holds a connection it will not serve. A kept connection counts as one: its next
  // request is one the worker will serve.
  size_t Room() const;
  // Serves the whole request of `a`; leaves when it retires.
  void Commit(Arrival* a);
  // Serves the request on `connection_`; answers the Reason to retire for, or 0.
  uint32_t Serve(bool body_ok);
  void Fail(const std::string& cause);
  // Ends the request; `unfit`: it left the worker unfit for another, so its connection is not
  // kept.
  void End(int fd, bool stderr_used, bool unfit);
  bool Send(const Handover::Output& output, int type);

  const WorkerStart& start_;
  MasterLink master_;
  Handover handover_;
  qevdrk_host::Entry entry_ = nullptr;
  RecordLimits limits_;
  size_t max_held_ = 0;  // the bytes the arrivals may hold together
  int epoll_ = -1;
  std::unique_ptr<Arrivals> arrivals_;
  bool taking_ = true;       // false once told to go, the master is gone, or near the end
  bool told_to_go_ = false;  // told to go, or the master is gone
  bool announced_ = false;   // the master knows it retires
  uint32_t serial_ = 0;
  long served_ = 0;
  long made_room_ = 0;  // connections closed to make room since the last line on it
  long long room_line_ms_ = 0;
  Connection* connection_ = nullptr;  // the request being served
  int fd_ = -1;                       // its connection
  long long deadline_ms_ = 0;         // for its reply
  bool keep_ = false;                 // its connection is kept for the next request
  std::string name_ = "worker " + std::to_string(::getpid());
};

void Worker::TellMaster(Kind kind, uint32_t serial, uint32_t reason) {
  Heard(master_.Tell(kind, serial, reason));
}

void Worker::Heard(bool told) {
  if (told) return;
  Report(name_ + ": cannot reach the master (sendmsg: " + std::strerror(errno) + "); leaving");
  Leave(0);
}

void Worker::Fail(const std::string& cause) {
  Report(cause);
  connection_->Put(FCGI_STDOUT, qevdrk_host::kFailReply, qevdrk_host::kFailReplySize, deadline_ms_);
}

// Ends the request: the end records go out. A connection not kept is shut down (the caller
// closes it): the shutdown ends the connection for the web server although the master holds a
// copy of it. No wait for the web server to close its end first: on a unix socket the web
// server reads what was sent either way, and the wait would hold the worker.
void Worker::End(int fd, bool stderr_used, bool unfit) {
  if (unfit) keep_ = false;
  connection_->End(stderr_used, !keep_, deadline_ms_);
  if (keep_) return;
  if (::shutdown(fd, SHUT_RDWR) != 0 && errno != ENOTCONN) {
    Report(name_ + ": shutdown of the connection: " + std::strerror(errno));
  }
}

bool Worker::Send(const Handover::Output& output, int type) {
  for (off_t at = output.at, end = output.at + output.size; at < end;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(end - at, sizeof g_chunk));
    const ssize_t n = ::pread(output.fd, g_chunk, want, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (!connection_->Put(type, g_chunk, static_cast<size_t>(n), deadline_ms_)) return false;
    at += n;
  }
  return true;
}

uint32_t Worker::Serve(bool body_ok) {
  uint32_t reason = 0;
  Handover::Output out, err;
  if (!body_ok) {
    start_.board->phase.store(kReplying, std::memory_order_release);
    Fail(name_ + ": cannot make the body standard input: " + std::strerror(errno));
  } else {
    const Handover::Outcome outcome =
        handover_.Call(entry_, static_cast<int>(start_.argv.size()) - 1,
                       const_cast<char**>(start_.argv.data()), connection_->envp());
    start_.board->phase.store(kReplying, std::memory_order_release);
    if (!handover_.Written(&out, &err)) {
      Fail(name_ + ": the request closed or replaced its standard input, output or error");
      reason = kStdio;
    } else {
      Send(err, FCGI_STDERR);
      if (!outcome.threw.empty()) {
        Fail(name_ + ": " + outcome.threw);
        reason = kException;
      } else if (out.size == 0) {
        Fail(name_ + " gave no reply (qevmain returned " + std::to_string(outcome.status) + ")");
      } else {
        Send(out, FCGI_STDOUT);
      }
    }
  }
  // What the request left is looked at before its end goes out: a worker that it left unfit
  // ends a kept connection with the closing reply, rather than keep it and then close it under
  // a web server that may be sending the next request on it.
  if (reason == 0) reason = handover_.Check();
  End(fd_, err.size > 0, reason != 0);
  if (!handover_.Clean()) {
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
  // SIGINT and SIGQUIT for a job in the background), libfcgi or the master set up: SIGPIPE too,
  // which the requests get as under a CGI, and which the worker's own writes never raise (its
  // sockets are written with MSG_NOSIGNAL, its log with the signal held, runner/fcgi_log.cpp).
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
  if (!signals) {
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
    Report(start_.reloading ? "SIGHUP: the reloaded plug-in cannot be loaded: " + error +
                                  "; the workers already running stay"
                            : error);
    Leave(kExitCannotLoad);
  }
  const Settings& s = *start_.settings;
  // With QEVDRK_LISTEN the worker speaks HTTP itself; the rest of this file is its FastCGI.
  if (!s.listen.empty()) qevdrk_http::ServeHttp(start_, &handover_, entry_);
  limits_.param = s.max_param;
  limits_.params = s.max_params;
  // Room for two requests at their largest: the parameter stream and its pairs, a record in
  // hand and the body kept.
  max_held_ = 2 * (2 * s.max_params + 65536 + qevdrk_host::kBodyKept);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  struct epoll_event ev = {EPOLLIN | EPOLLEXCLUSIVE, {}};
  ev.data.u64 = kListenTag;
  const bool listening = epoll_ >= 0 && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, start_.listen, &ev) == 0;
  ev.events = EPOLLIN;
  ev.data.u64 = kControlTag;
  if (!listening || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, start_.channel.control, &ev) != 0) {
    Report(name_ + ": cannot set up its epoll set: " + std::strerror(errno));
    Leave(kExitSetupFailed);
  }
  arrivals_ = std::make_unique<Arrivals>(epoll_, s.head_timeout_seconds * 1000LL,
                                         s.timeout_seconds * 1000LL);
  TellMaster(kReady);

  for (;;) {
    int timeout = -1;
    if (const Arrival* first = arrivals_->Earliest()) {
      timeout = static_cast<int>(std::max(0LL, arrivals_->Deadline(*first) - NowMs()));
    }
    struct epoll_event events[64];
    const int n = ::epoll_wait(epoll_, events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      Report(name_ + ": epoll_wait: " + std::strerror(errno));
      Leave(kExitSetupFailed);
    }
    bool waiting = false;
    for (int i = 0; i < n; ++i) {
      const uint64_t tag = events[i].data.u64;
      if (tag == kControlTag) {
        Heed();
      } else if (tag == kListenTag) {
        waiting = true;
      } else if (Arrival* a = arrivals_->Find(tag)) {
        Read(a);  // a stale event (one closed meanwhile) finds nothing
      }
    }
    if (waiting && taking_) TakeConnections();
    Expire();
    LeaveIfDone();
  }
}

void Worker::StopTaking() {
  if (!taking_) return;
  taking_ = false;
  if (::epoll_ctl(epoll_, EPOLL_CTL_DEL, start_.listen, nullptr) != 0) {
    Report(name_ + ": epoll_ctl: " + std::strerror(errno));
    Leave(0);
  }
}

void Worker::Announce() {
  if (announced_ || told_to_go_) return;
  announced_ = true;
  TellMaster(kRetiring, serial_, kMaxRequests);
}

void Worker::LeaveIfDone() {
  if (taking_ || !arrivals_->empty()) return;
  // Near its end, the web server closed a kept connection before its last request came.
  Announce();
  Leave(0);
}

void Worker::Heed() {
  char words[64];
  const ssize_t n = ::read(start_.channel.control, words, sizeof words);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {  // the master is gone
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, start_.channel.control, nullptr);
    told_to_go_ = true;
    StopTaking();
    return;
  }
  if (std::memchr(words, kGo, static_cast<size_t>(n)) != nullptr) {
    // Each connection it holds gets its request served (a kept one its next, if the web
    // server sends one before its deadline), and none is kept after it.
    told_to_go_ = true;
    StopTaking();
    return;
  }
  TellMaster(kAlive);
}

size_t Worker::Room() const {
  const long left = start_.settings->max_requests - served_;
  return left <= 0 ? 0 : std::min(kMaxArrivals, static_cast<size_t>(left));
}

void Worker::MakeRoom(const Arrival* but) {
  Arrival* oldest = arrivals_->Oldest(but);
  if (oldest == nullptr) return;
  Close(oldest);
  ++made_room_;
  const long long now = NowMs();
  if (now - room_line_ms_ >= kRoomLineMs) {
    Report(name_ + ": closed " + std::to_string(made_room_) +
           " connection(s) whose request was not whole, the oldest first, to make room for newer "
           "ones (" +
           std::to_string(kMaxArrivals) + " held at most)");
    made_room_ = 0;
    room_line_ms_ = now;
  }
}

void Worker::CheckRoom() {
  const long left = start_.settings->max_requests - served_;
  if (taking_ && left <= static_cast<long>(kMaxArrivals) &&
      arrivals_->size() >= static_cast<size_t>(left)) {
    StopTaking();
    Announce();
  }
}

void Worker::TakeConnections() {
  for (int i = 0; i < kAcceptsAtOnce && taking_; ++i) {
    // Like every other descriptor of the worker, the connection stays out of any program that
    // the plug-in executes.
    const int accepted = ::accept4(start_.listen, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) return;  // none waits, or another worker took it
    const long long now = NowMs();
    const int fd = SetAside(accepted);
    Arrival* a = arrivals_->Add(fd, now);
    CheckRoom();
    while (arrivals_->size() > Room()) MakeRoom(a);
    // A web server sends its request as soon as it has connected: most often it is whole
    // already. One that is not yet is given the next turn (its bytes are on their way) before
    // another connection is taken, which could be whole and keep this one waiting behind it.
    const uint64_t tag = a->tag;
    if (Read(a) || arrivals_->Find(tag) != nullptr) return;
  }
}

bool Worker::Read(Arrival* a) {
  std::string why;
  const bool waiting = a->kept && a->connection->idle();
  switch (a->connection->Take(g_chunk, sizeof g_chunk, kReadAtOnce, limits_, &why)) {
    case Connection::Progress::kMore:
      // A kept connection's next request has its deadlines from its first byte.
      if (waiting && !a->connection->idle()) a->accepted_ms = NowMs();
      if (!arrivals_->Watch(a)) {
        Report(name_ + ": cannot watch a connection: epoll_ctl: " + std::strerror(errno));
        break;
      }
      while (arrivals_->held() > max_held_ && arrivals_->size() > 1) MakeRoom(a);
      return false;
    case Connection::Progress::kComplete:
      Commit(a);
      return true;
    case Connection::Progress::kGone:
      if (a->connection->head_done()) {
        Report("cannot read the request body");
        FailNow(a);
      }
      break;
    case Connection::Progress::kRefused:
      Report(name_ + ": refused a connection: " + why);
      break;
  }
  Close(a);
  return false;
}

void Worker::Close(Arrival* a) {
  const uint32_t shared = a->shared;
  arrivals_->Close(a);
  if (shared != 0) Heard(master_.Gone(shared));
}

void Worker::FailNow(Arrival* a) {
  const long long now = NowMs();
  a->connection->Put(FCGI_STDOUT, qevdrk_host::kFailReply, qevdrk_host::kFailReplySize, now);
  a->connection->End(false, true, now);
}

void Worker::Expire() {
  const long long now = NowMs();
  for (;;) {
    Arrival* a = arrivals_->Earliest();
    if (a == nullptr || arrivals_->Deadline(*a) > now) return;
    // What came while the worker served another request is read first: the worker was busy,
    // the peer need not have been slow. A request whole by now is served.
    const uint64_t tag = a->tag;
    if (Read(a)) continue;
    a = arrivals_->Find(tag);
    if (a == nullptr) continue;  // gone, or refused, as it was read
    const Settings& s = *start_.settings;
    if (a->kept && a->connection->idle()) {
      // A kept connection the web server left unused: closed without a word. nginx closes its
      // own idle ones first when its upstream keepalive_timeout is the shorter
      // (deploy/nginx-fast.conf).
    } else if (!a->connection->head_done()) {
      Report(name_ + ": a connection sent no request within " +
             std::to_string(s.head_timeout_seconds) + " s; closed");
    } else {
      Report(name_ + ": a request's body was not in within " + std::to_string(s.timeout_seconds) +
             " s; the client gets a 500");
      FailNow(a);
    }
    Close(a);
  }
}

void Worker::Commit(Arrival* a) {
  const int fd = a->fd;
  Connection* connection = a->connection.get();  // `a` stays among the arrivals meanwhile
  const int body = connection->TakeBody();
  const std::string& small = connection->small_body();
  const bool body_ok =
      body < 0 ? handover_.UseBody(small.data(), small.size()) : handover_.UseBody(body);
  if (!body_ok && body >= 0) ::close(body);
  // The master holds a copy of the connection before its first request is marked busy, so
  // that it can answer the client should the worker die in it; a kept connection's later
  // requests are answered through the same copy.
  if (a->shared == 0) Heard(master_.Share(fd, &a->shared));
  Board& board = *start_.board;
  // The master's clock runs from here: the request's time to arrive had its own deadlines, and
  // time it spent whole behind another request of this worker is not the request's.
  const long long now = NowMs();
  board.Take(++serial_, connection->request_id(), a->shared, now);
  // The last request is announced as it starts at the latest, so that the replacement loads
  // meanwhile.
  const long max = start_.settings->max_requests;
  if (++served_ >= max) Announce();
  // Kept when the web server asks, and when the worker will serve its next request: it takes
  // connections still, and its other connections (each a request to come) leave room for
  // one more before QEVDRK_MAX_REQUESTS; and when it keeps no other (kMaxKept). Else the reply
  // tells the web server that the connection closes, so that no request is ever sent on a
  // connection the worker closes.
  keep_ = taking_ && connection->reusable() &&
          static_cast<long>(arrivals_->size()) - 1 < max - served_ && arrivals_->kept(a) < kMaxKept;
  connection_ = connection;
  fd_ = fd;
  deadline_ms_ = now + start_.settings->timeout_seconds * 1000LL + kPastMasterMs;
  const uint32_t reason = Serve(body_ok);
  connection_ = nullptr;
  fd_ = -1;
  board.phase.store(kIdle, std::memory_order_release);
  if (reason == kMemory) {
    // Grown past half its ceiling: it retires as it would for QEVDRK_MAX_REQUESTS, after the
    // requests of the connections it holds (a kept one's next, if it comes before its
    // deadline), none kept after them.
    TellMaster(kRetiring, serial_, reason);
    told_to_go_ = true;
    StopTaking();
  } else if (reason != 0) {
    TellMaster(kRetiring, serial_, reason);
    // What the request left behind is not for another one: the other connections here go
    // (the web server sees those whose request was under way fail) and so does this one.
    if (arrivals_->size() > 1) {
      Report(name_ + ": retiring; closed " + std::to_string(arrivals_->size() - 1) +
             " other connection(s)");
    }
    if (keep_) ::shutdown(fd, SHUT_RDWR);  // the master holds a copy of it
    Leave(0);
  }
  if (!keep_ || !arrivals_->Keep(a, NowMs())) Close(a);
  if (served_ >= max) Leave(0);  // it held no other connection (Room)
  CheckRoom();
}

}  // namespace

void RunWorker(const WorkerStart& start) {
  static Worker* worker = new Worker(start);  // lives as long as the process
  worker->Run();
}

}  // namespace qevdrk_fcgi
