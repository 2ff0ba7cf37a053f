#include "drk/lock.h"

#include <dlfcn.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>

#include "drk/env.h"

namespace drk_file {

LockError::LockError(Step step, const std::string& operation, const std::string& path, int err)
    : SystemFailure("drk_file", operation, path, err), step_(step) {}

namespace {

int64_t MonotonicMicros() {
  timespec ts;
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

// How long a wait lasts before the caller is told what it waits for.
constexpr int64_t kNoticeAfterMicros = 1000000;
// The gap between two tries of a lock's first microseconds.
constexpr int64_t kSpinGapMicros = 2;

// Waits `us` microseconds on the CPU, without a system call.
void Pause(int64_t us) {
  const int64_t until = MonotonicMicros() + us;
  while (MonotonicMicros() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// Whether this process may run on more than one CPU, so that a holder can go on while a
// waiter tries again: asked once, at the first lock that finds another holder.
bool MayRunElsewhere() {
  static const bool more = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) > 1;
  }();
  return more;
}

// The owner a lock file of `target` must have.
uid_t OwnerOf(const LockTarget& target) {
  return target.uid == kEffectiveUser ? ::geteuid() : target.uid;
}

// Whether `st` is what a lock file of the owner `uid` must be.
bool Rightful(const struct stat& st, uid_t uid) {
  return S_ISREG(st.st_mode) && st.st_uid == uid && (st.st_mode & 077) == 0;
}

timespec TimespecOf(int64_t micros) {
  return {static_cast<time_t>(micros / 1000000), static_cast<long>(micros % 1000000) * 1000};
}

extern "C" void OnTick(int) {}

// The calls of a blocked wait, looked up by the first wait that needs them rather than bound
// when the library is loaded: a program that loads the library at every start (a CGI request)
// and never waits, nearly every one, pays the dynamic loader nothing for them.
struct WaitCalls {
  int (*sigaction)(int, const struct sigaction*, struct sigaction*) = nullptr;
  int (*sigemptyset)(sigset_t*) = nullptr;
  int (*sigismember)(const sigset_t*, int) = nullptr;
  int (*pthread_sigmask)(int, const sigset_t*, sigset_t*) = nullptr;
  int (*sigrtmax)() = nullptr;
  pid_t (*gettid)() = nullptr;
  int (*timer_create)(clockid_t, struct sigevent*, timer_t*) = nullptr;
  int (*timer_settime)(timer_t, int, const struct itimerspec*, struct itimerspec*) = nullptr;
  int (*timer_delete)(timer_t) = nullptr;
  bool found = false;
};

template <typename F>
bool Find(const char* name, F* call) {
  *call = reinterpret_cast<F>(::dlsym(RTLD_DEFAULT, name));
  return *call != nullptr;
}

const WaitCalls& Calls() {
  static const WaitCalls calls = [] {
    WaitCalls c;
    c.found = Find("sigaction", &c.sigaction) && Find("sigemptyset", &c.sigemptyset) &&
              Find("sigismember", &c.sigismember) && Find("pthread_sigmask", &c.pthread_sigmask) &&
              Find("__libc_current_sigrtmax", &c.sigrtmax) && Find("gettid", &c.gettid) &&
              Find("timer_create", &c.timer_create) && Find("timer_settime", &c.timer_settime) &&
              Find("timer_delete", &c.timer_delete);
    return c;
  }();
  return calls;
}

// The ticks of a blocked wait: a timer of the calling thread whose signal interrupts its lock
// call, the one way to bound a blocking flock or F_OFD_SETLKW. A library shares its host's
// signals, so it takes a real-time signal that the host does not use: at its default action
// (no handler, not ignored) and not blocked in this thread, which rules out one the host takes
// through signalfd or sigwait. Its handler does nothing and is installed without SA_RESTART, so
// that the lock call returns EINTR; the timer sends its signal to this thread alone
// (SIGEV_THREAD_ID), never to another of the process. Undone in reverse order by the
// destructor: the timer deleted first (which takes back a signal of it still queued; one already
// sent is handled on the way out of timer_delete, this thread not blocking it), then the handler
// put back as it was. Without a free signal or a timer, armed() is false and the wait polls.
class WaitTicks {
 public:
  // The first tick after `first_us`, then one every kTick.
  explicit WaitTicks(int64_t first_us) : calls_(Calls()) {
    sigset_t blocked;
    if (!calls_.found || calls_.pthread_sigmask(SIG_BLOCK, nullptr, &blocked) != 0) return;
    // The last few real-time signals: libraries and programs that take one usually start from
    // SIGRTMIN.
    const int last = calls_.sigrtmax();
    for (int sig = last; sig > last - 4 && signal_ == 0; --sig) {
      struct sigaction now;
      if (calls_.sigismember(&blocked, sig) == 1 || calls_.sigaction(sig, nullptr, &now) != 0 ||
          (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_DFL) {
        continue;
      }
      struct sigaction ours = {};
      ours.sa_handler = OnTick;
      calls_.sigemptyset(&ours.sa_mask);
      ours.sa_flags = 0;  // no SA_RESTART: the lock call is to return
      if (calls_.sigaction(sig, &ours, &old_) != 0) continue;
      if ((old_.sa_flags & SA_SIGINFO) != 0 || old_.sa_handler != SIG_DFL) {
        // Taken by another thread meanwhile: its handler goes back at once.
        calls_.sigaction(sig, &old_, nullptr);
        continue;
      }
      signal_ = sig;
    }
    if (signal_ == 0) return;
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = signal_;
    event._sigev_un._tid = calls_.gettid();
    if (calls_.timer_create(CLOCK_MONOTONIC, &event, &timer_) != 0) {
      calls_.sigaction(signal_, &old_, nullptr);
      signal_ = 0;
      return;
    }
    armed_ = Arm(first_us);
  }
  ~WaitTicks() {
    if (signal_ == 0) return;
    calls_.timer_delete(timer_);
    calls_.sigaction(signal_, &old_, nullptr);
  }
  WaitTicks(const WaitTicks&) = delete;
  WaitTicks& operator=(const WaitTicks&) = delete;

  bool armed() const { return armed_; }

  // The next tick after `first_us` (at least a microsecond), then every kTick; 0 stops them.
  bool Arm(int64_t first_us) {
    const int64_t tick_us = std::chrono::microseconds(LockFile::kTick).count();
    itimerspec ticks = {};
    if (first_us > 0) {
      ticks.it_value = TimespecOf(std::max<int64_t>(first_us, 1));
      // A tick that comes between two lock calls interrupts none: the next one does.
      ticks.it_interval = TimespecOf(tick_us);
    }
    return calls_.timer_settime(timer_, 0, &ticks, nullptr) == 0;
  }

 private:
  const WaitCalls& calls_;
  int signal_ = 0;
  struct sigaction old_ = {};
  timer_t timer_ = {};
  bool armed_ = false;
};

struct flock WholeFile(short type) {
  struct flock range = {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 0;  // to the end, however long the file grows
  return range;
}

}  // namespace

void LockFile::Open(const LockTarget& target) {
  const uid_t owner = OwnerOf(target);
  const int access = target.write ? O_RDWR : O_RDONLY;
  // Never through a link, never a FIFO waited on.
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  int fd = ::openat(target.dir_fd, target.name.c_str(), access | kFlags);
  if (fd < 0 && errno == ENOENT && target.create) {
    fd = ::openat(target.dir_fd, target.name.c_str(), access | O_CREAT | O_EXCL | kFlags,
                  target.mode);
    if (fd >= 0) {
      // Made by another user (root, as an operator's tool runs), it must still be the
      // rightful user's to open; and the umask must not have taken the owner's bits.
      struct stat st;
      if (::fstat(fd, &st) != 0 || (st.st_uid != owner && ::fchown(fd, owner, target.gid) != 0) ||
          ::fchmod(fd, target.mode) != 0) {
        const int err = errno;
        ::close(fd);
        ::unlinkat(target.dir_fd, target.name.c_str(), 0);
        throw LockError(LockError::kMake, "make", target.path, err);
      }
    } else if (errno == EEXIST) {
      // Another process made it meanwhile.
      fd = ::openat(target.dir_fd, target.name.c_str(), access | kFlags);
    }
  }
  if (fd < 0) throw LockError(LockError::kOpen, "open", target.path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    throw LockError(LockError::kStat, "stat", target.path, err);
  }
  if (!Rightful(st, owner)) {
    ::close(fd);
    throw LockError(LockError::kForeign, "refuse", target.path, EPERM);
  }
  fd_ = fd;
  pid_ = drk_env::Pid();
  writable_ = target.write;
  owner_ = owner;
  st_ = st;
}

bool LockFile::TryOnce(LockKind kind, bool block, int* err) {
  int rc;
  if (kind == LockKind::kFlock) {
    rc = ::flock(fd_, LOCK_EX | (block ? 0 : LOCK_NB));
  } else {
    struct flock range = WholeFile(F_WRLCK);
    rc = ::fcntl(fd_, block ? F_OFD_SETLKW : F_OFD_SETLK, &range);
  }
  if (rc == 0) return true;
  // flock says EWOULDBLOCK, a record lock EAGAIN or EACCES; a blocked call that a tick (or
  // any signal) interrupts, EINTR.
  *err = errno == EWOULDBLOCK || errno == EACCES ? EAGAIN : errno;
  return false;
}

bool LockFile::Lock(const LockTarget& target, std::chrono::milliseconds wait,
                    const std::function<void()>& waiting, Identity identity) {
  // A descriptor inherited through fork shares its open file description, and so its lock,
  // with the parent: a child takes one of its own.
  if (fd_ >= 0 && pid_ != drk_env::Pid()) {
    ::close(fd_);
    fd_ = -1;
    held_ = false;
  }
  if (held_) {
    if (kind_ == target.kind) return true;
    throw LockError(LockError::kLock, "lock", target.path, EDEADLK);
  }
  if (fd_ >= 0 && target.write && !writable_) Close();
  // The caller's word stands only for the file held open now, and only until a wait.
  bool vouched = identity == Identity::kVouched && fd_ >= 0;
  const int64_t start = MonotonicMicros();
  const int64_t deadline = start + static_cast<int64_t>(wait.count()) * 1000;
  const int64_t tick_us = std::chrono::microseconds(kTick).count();
  std::optional<WaitTicks> ticks;  // made when the first try finds another holder
  int64_t pause_us = 5;            // the polling wait's, without ticks
  // Another holder is usually out within microseconds: a save holds the lock over a few
  // system calls. Tries that do not wait, a few microseconds apart, for up to kSpin before
  // the blocking wait, spare the caller the timer's set-up and two switches of the CPU, and
  // the holder the wake-up of every waiter as it lets go, which the kernel does under a lock
  // of the file that every try and release takes. Where the process has one CPU, the holder
  // cannot run while the caller tries, and the wait blocks at once.
  const int64_t spin_us = std::chrono::microseconds(kSpin).count();
  bool told = false;
  bool resume = false;  // the ticks stopped for the notice, to be started again
  for (;;) {
    if (fd_ < 0) {
      Open(target);
      vouched = false;
    }
    kind_ = target.kind;
    int err = 0;
    if (TryOnce(target.kind, ticks && ticks->armed(), &err)) {
      if (vouched) {
        held_ = true;
        return true;
      }
      // Still the file of that name, and still the rightful user's alone?
      struct stat named;
      const int rc = ::fstatat(target.dir_fd, target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW);
      if (rc == 0 && named.st_dev == st_.st_dev && named.st_ino == st_.st_ino) {
        if (!Rightful(named, owner_)) {
          Close();
          throw LockError(LockError::kForeign, "refuse", target.path, EPERM);
        }
        st_ = named;
        held_ = true;
        return true;
      }
      if (rc != 0 && errno != ENOENT) {
        const int failed = errno;
        Close();
        throw LockError(LockError::kStat, "stat", target.path, failed);
      }
      // Removed or replaced: the lock of this file keeps no one out. Take the file that the
      // name has now (or make it again), without waiting.
      Close();
      continue;
    }
    vouched = false;
    if (err != EAGAIN && err != EINTR) {
      Close();
      throw LockError(LockError::kLock, "lock", target.path, err);
    }
    // Held by another (or a tick): still on the file of that name? One removed or replaced
    // while its holder keeps it (a process stopped, an operator's remedy) keeps no one out any
    // more. The tries of the first kSpin do not look (a holder stopped is met at the first
    // tick of the blocking wait, which does).
    int64_t now = MonotonicMicros();
    if (!ticks && now - start < spin_us && now < deadline && MayRunElsewhere()) {
      Pause(kSpinGapMicros);
      continue;  // tries again without waiting
    }
    if (ticks || now >= deadline) {
      struct stat named;
      if (::fstatat(target.dir_fd, target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
          named.st_dev != st_.st_dev || named.st_ino != st_.st_ino) {
        Close();
        continue;
      }
      now = MonotonicMicros();
    }
    if (now >= deadline) return false;
    if (waiting && !told && now - start >= kNoticeAfterMicros) {
      told = true;
      if (ticks && ticks->armed()) {
        ticks->Arm(0);  // no tick cuts the caller's calls short
        resume = true;
      }
      waiting();
    }
    const int64_t left = deadline - MonotonicMicros();
    if (left <= 0) return false;
    if (!ticks) {
      ticks.emplace(std::min(left, tick_us));
    } else if (ticks->armed() && (left < tick_us || resume)) {
      // The last tick falls on the deadline; after the notice, the ticks start again.
      ticks->Arm(std::min(left, tick_us));
      resume = false;
    }
    if (ticks->armed()) continue;  // the next try blocks until the holder lets go or a tick
    const int64_t sleep_us = std::min(pause_us, left);
    const timespec ts = TimespecOf(sleep_us);
    ::nanosleep(&ts, nullptr);
    pause_us = std::min<int64_t>(pause_us * 2, 1000);
  }
}

void LockFile::Unlock() {
  if (!held_) return;
  held_ = false;
  if (kind_ == LockKind::kFlock) {
    ::flock(fd_, LOCK_UN);
  } else {
    struct flock range = WholeFile(F_UNLCK);
    ::fcntl(fd_, F_OFD_SETLK, &range);
  }
}

void LockFile::Close() {
  // Closing the only descriptor of the open file description drops its lock.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_ = false;
}

}  // namespace drk_file
