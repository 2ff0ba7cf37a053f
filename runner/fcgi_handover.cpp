#include "runner/fcgi_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>

#include "runner/fcgi_shared.h"
#include "runner/memory_ceiling.h"

extern char** environ;

namespace qevdrk_fcgi {
namespace {

// The environment between requests: empty.
char* g_no_environment[] = {nullptr};

// stdio's buffer for the reply, there before any request: a request that meets the memory
// ceiling can still write its refusal through stdout.
char g_stdout_buffer[BUFSIZ];

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

bool Handover::Init(size_t ceiling, std::string* error) {
  ceiling_ = ceiling;
  std::setvbuf(stdout, g_stdout_buffer, _IOFBF, sizeof g_stdout_buffer);
  const char* names[3] = {"body", "reply", "stderr"};
  for (int fd = 0; fd < 3; ++fd) {
    const auto fail = [&](const char* step) {
      *error = std::string("cannot set up standard descriptor ") + std::to_string(fd) + " (" +
               step + "): " + std::strerror(errno);
      return false;
    };
    // Not close-on-exec: a program the plug-in executes gets them, as under a CGI.
    const int file = ::memfd_create(names[fd], 0);
    if (file < 0) return fail("memfd_create");
    int given = file;
    if (fd > 0) {
      // Output: the request's descriptor only appends, and cannot read what the requests before
      // wrote ahead of its own output; the worker reads through a descriptor of its own, out of
      // the range Check counts.
      given = ::open(("/proc/self/fd/" + std::to_string(file)).c_str(), O_WRONLY | O_APPEND);
      if (given < 0) return fail("open");
      own_[fd] = ::fcntl(file, F_DUPFD_CLOEXEC, kScanned);
      if (own_[fd] < 0) return fail("fcntl");
    }
    if (::dup2(given, fd) < 0) return fail("dup2");
    ::close(given);
    if (given != file) ::close(file);
    if (::fstat(fd, &stdio_[fd]) != 0) return fail("fstat");
  }
  if (::stat(".", &root_) != 0) {
    *error = std::string("cannot stat the working directory: ") + std::strerror(errno);
    return false;
  }
  return true;
}

bool Handover::UseBody(int body) {
  struct stat st;
  if (::fstat(body, &st) != 0 || ::dup2(body, STDIN_FILENO) < 0) return false;
  ::close(body);
  stdio_[0] = st;
  in_size_ = st.st_size;
  body_given_ = true;
  return true;
}

// Most bodies are small: written over the one before, at its start, the file cut only when
// the one before was longer. Call rewinds it. No truncation, and no seek, for a body as long
// as the one before or longer.
bool Handover::UseBody(const char* data, size_t size) {
  for (size_t at = 0; at < size;) {
    const ssize_t n = ::pwrite(STDIN_FILENO, data + at, size - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  if (in_size_ > static_cast<off_t>(size) &&
      ::ftruncate(STDIN_FILENO, static_cast<off_t>(size)) != 0) {
    return false;
  }
  in_size_ = static_cast<off_t>(size);
  body_given_ = true;
  return true;
}

Handover::Outcome Handover::Call(qevdrk_host::Entry entry, int argc, char** argv, char** envp) {
  Outcome outcome;
  // Without a body of its own, a request gets an empty one, never the one before.
  if (!body_given_ && in_size_ > 0) {
    if (::ftruncate(STDIN_FILENO, 0) != 0) {
      outcome.threw = std::string("cannot empty the body: ") + std::strerror(errno);
      return outcome;
    }
    in_size_ = 0;
  }
  body_given_ = false;
  if (::lseek(STDIN_FILENO, 0, SEEK_SET) != 0) {
    outcome.threw = std::string("cannot rewind the body: ") + std::strerror(errno);
    return outcome;
  }
  // SIGPIPE keeps its default: the worker's own writes never raise it (MSG_NOSIGNAL on its
  // sockets, the signal held blocked around a line of its log, runner/fcgi_log.cpp).
  environ = envp;
  qevdrk_host::ForgetRefusals();
  try {
    const qevdrk_host::Ceiling held(ceiling_);
    outcome.status = entry(argc, argv);
  } catch (const std::exception& e) {
    outcome.threw = std::string("qevmain threw: ") + e.what();
  } catch (...) {
    outcome.threw = "qevmain threw an exception that is not a std::exception";
  }
  // Output left in stdio's buffers belongs to this request's reply; std::cout and std::cerr
  // write through stdio (they are synchronised with it).
  if (std::fflush(stdout) != 0) __fpurge(stdout);
  if (std::fflush(stderr) != 0) __fpurge(stderr);
  environ = g_no_environment;
  // Nothing read ahead from this body, and no end-of-file mark, reaches the next request.
  __fpurge(stdin);
  std::clearerr(stdin);
  std::clearerr(stdout);
  std::clearerr(stderr);
  std::cin.clear();
  std::cout.clear();
  std::cerr.clear();
  // The next request starts with an empty signal mask whatever this one did.
  sigset_t none, old;
  sigemptyset(&none);
  mask_changed_ = ::sigprocmask(SIG_SETMASK, &none, &old) != 0 || !sigisemptyset(&old);
  return outcome;
}

bool Handover::Written(Output* out, Output* err) {
  struct stat st[3];
  for (int fd = 0; fd < 3; ++fd) {
    if (::fstat(fd, &st[fd]) != 0 || !SameFile(st[fd], stdio_[fd])) return false;
    // Output that ends before it began was cut by the request: what lies there is not its own.
    if (fd > 0 && st[fd].st_size < begun_[fd]) return false;
  }
  in_size_ = st[0].st_size;  // a request may write into its standard input too
  Output* outputs[3] = {nullptr, out, err};
  for (int fd = 1; fd < 3; ++fd) {
    ended_[fd] = st[fd].st_size;
    *outputs[fd] = Output{own_[fd], begun_[fd], ended_[fd] - begun_[fd]};
  }
  return true;
}

std::bitset<Handover::kScanned> Handover::OpenDescriptors() const {
  // One poll with no events asks after every descriptor at once: a closed one reports POLLNVAL.
  struct pollfd fds[kScanned];
  for (int fd = 0; fd < kScanned; ++fd) fds[fd] = {fd, 0, 0};
  std::bitset<kScanned> open;
  if (::poll(fds, kScanned, 0) < 0) return open.set();  // unknown: counts as a change
  for (int fd = 0; fd < kScanned; ++fd) open[fd] = (fds[fd].revents & POLLNVAL) == 0;
  return open;
}

bool Handover::AllCloseOnExec(const std::bitset<kScanned>& fds) const {
  for (int fd = 0; fd < kScanned; ++fd) {
    if (!fds[fd]) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || (flags & FD_CLOEXEC) == 0) return false;
  }
  return true;
}

// The descriptors a request leaves open are compared by their count, not their numbers: the
// plug-in opens its log anew when it moves it aside, and the new one may get another number.
// The plug-in keeps descriptors of its own from one request to the next (its log, its spool
// directory and its spool file), and opens each at the first request that needs it: a
// worker's first request may open only the log (a refused caller), a later one the rest (the
// first metric stored). So the count after the first request is a baseline that may be raised
// once, by a later request that leaves only close-on-exec descriptors beyond it: what a
// library keeps for the life of the process it opens close-on-exec, as the plug-in does, so
// that no program a request executes inherits it. A descriptor left open without
// close-on-exec would reach every program a later request runs: a leak at once. Once raised,
// the baseline is the plug-in's whole set, and a count above it is a leak. So a leak that is
// close-on-exec is caught at its second request at the latest, and a worker never holds more
// than its baseline: descriptors cannot pile up. A count below the baseline (a kept
// descriptor closed for a while) leaves it as it is, so that opening that one again is no leak.
//
// Counting asks after every number below kScanned. Between counts one number is looked at: the
// lowest that was free at the last count. open() hands out the lowest free number, so a request
// that leaves a descriptor open leaves it there, unless it also closed one below (then the count
// has not grown either) or held several at once and kept a later one; for that case the count
// is taken every kLookEvery requests all the same, and whenever that number is taken.
uint32_t Handover::CheckDescriptors(bool look) {
  if (have_baseline_ && !look && lowest_free_ < kScanned && ::fcntl(lowest_free_, F_GETFD) < 0 &&
      errno == EBADF) {
    return 0;
  }
  const std::bitset<kScanned> open = OpenDescriptors();
  const size_t count = open.count();
  uint32_t reason = 0;
  if (!have_baseline_) {
    baseline_ = count;
    have_baseline_ = true;
  } else if (count > baseline_) {
    if (baseline_raised_ || !AllCloseOnExec(open & ~after_last_)) {
      reason = kDescriptor;
    } else {
      baseline_ = count;
      baseline_raised_ = true;
    }
  }
  after_last_ = open;
  lowest_free_ = 0;
  while (lowest_free_ < kScanned && open[lowest_free_]) ++lowest_free_;
  return reason;
}

// A worker that met the ceiling may hold what the request left of its unwinding, and has given
// back its reserve; one whose resident peak reached half of the ceiling leaves the next request
// too little of it. The peak can only rise as the process takes memory: it is read once the
// allocations asked for since it was last read come to a 64th of the ceiling, and every
// kLookEvery requests for memory taken otherwise (a mapping of the plug-in's own, an aligned
// allocation). Where the allocations are not counted (a sanitizer build), after every request.
uint32_t Handover::CheckMemory(bool look) {
  if (ceiling_ == 0) return 0;
  if (qevdrk_host::AllocationRefused()) return kCeiling;
  const size_t asked = qevdrk_host::BytesAsked();
  if (qevdrk_host::kAllocationsCounted && !look && asked - asked_at_look_ < ceiling_ / 64) {
    return 0;
  }
  asked_at_look_ = asked;
  struct rusage usage;
  if (::getrusage(RUSAGE_SELF, &usage) != 0 ||
      static_cast<size_t>(usage.ru_maxrss) * 1024 >= ceiling_ / 2) {
    return kMemory;
  }
  return 0;
}

uint32_t Handover::Check() {
  const bool look = ++since_look_ >= kLookEvery;
  if (look) since_look_ = 0;
  if (const uint32_t reason = CheckDescriptors(look)) return reason;
  struct stat cwd;
  if (::stat(".", &cwd) != 0 || !SameFile(cwd, root_)) return kDirectory;
  if (mask_changed_) return kSignalMask;
  return CheckMemory(look);
}

bool Handover::Clean() {
  for (int fd = 1; fd < 3; ++fd) {
    if (ended_[fd] >= kCutPast) {
      if (::ftruncate(own_[fd], 0) != 0) return false;
      ended_[fd] = 0;
    }
    begun_[fd] = ended_[fd];
  }
  return true;
}

}  // namespace qevdrk_fcgi
