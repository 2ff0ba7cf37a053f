#include "metric/counters.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "drk/lock.h"
#include "drk/log.h"

namespace metric_counters {
namespace {

const drk_log::Module log_module("metric_cgi", "qevdrk");

// This process's counting. The lock file itself is the spool's descriptor of it
// (Spool::lock_file), kept from request to request by a long-lived process (the fast mode's
// worker) and checked against the name by the save's spool lock, or by the count's own lock
// when no save came first (another file put in its place, another spool directory, a fork).
struct Counting {
  bool warned = false;  // a failure to count has been logged by this process
};
Counting& ProcessCounting() {
  static Counting* counting = new Counting;  // never destroyed: the process counts until its end
  return *counting;
}

// Logs the first failure to count of this process: a request is never failed for its count,
// and one line tells the operator that the counts fall short.
void Warn(const std::string& what) {
  Counting& counting = ProcessCounting();
  if (counting.warned) return;
  counting.warned = true;
  DRK_LOG(log_module, drk_log::kWarning, "Requests are not counted: '%s' %s",
          metric_spool::PathOf(metric_spool::kLockFile).c_str(), what.c_str());
}

bool AllZero(const void* bytes, size_t size) {
  const unsigned char* p = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < size; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// What the first kFileSize bytes of a counters file (`got` of them read) hold.
enum class Found { kCounters, kNone, kGarbage };
Found Judge(const Layout& layout, ssize_t got) {
  if (got == 0) return Found::kNone;  // empty: nothing counted yet
  if (got != static_cast<ssize_t>(kFileSize)) return Found::kGarbage;
  if (std::memcmp(layout.magic, kMagic, sizeof kMagic) == 0) {
    return layout.checksum == ChecksumOf(layout) ? Found::kCounters : Found::kGarbage;
  }
  // The first version's counters, without a checksum; or a file of zeros, begun by that
  // version's first count and never written (or grown from empty by an operator).
  if (std::memcmp(layout.magic, kFirstMagic, sizeof kFirstMagic) == 0) return Found::kCounters;
  return AllZero(&layout, sizeof layout) ? Found::kNone : Found::kGarbage;
}

void Add(uint64_t* counter, uint64_t value) { *counter += value; }

void AddTo(Layout* layout, Outcome outcome, uint64_t metrics, uint64_t bytes, LogGate* gate) {
  const size_t i = static_cast<size_t>(outcome);
  Add(i < kFirstOutcomes ? &layout->requests[i] : &layout->limited, 1);
  if (gate != nullptr) {
    const uint64_t now = static_cast<uint64_t>(::time(nullptr));
    if (layout->log_second[i] == now) {
      gate->log = false;
      ++layout->log_quiet[i];
    } else {
      gate->log = true;
      gate->quiet = layout->log_quiet[i];
      layout->log_quiet[i] = 0;
      layout->log_second[i] = now;
    }
  }
  Add(&layout->metrics_stored, metrics);
  Add(&layout->stored_bytes, bytes);
}

// Under the counters' lock: read, add, write back. Answers the bytes of something else found
// in place of the counters and counted afresh (-1: none), for a line once the lock is given up.
ssize_t CountLocked(int fd, Outcome outcome, uint64_t metrics, uint64_t bytes, LogGate* gate) {
  Layout layout;
  std::memset(&layout, 0, sizeof layout);
  ssize_t got;
  do {
    got = ::pread(fd, &layout, sizeof layout, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    Warn(std::string("cannot be read: ") + std::strerror(errno));
    return -1;
  }
  const Layout found_layout = layout;
  ssize_t garbage = -1;
  switch (Judge(layout, got)) {
    case Found::kCounters:
      break;
    case Found::kNone:
      std::memset(&layout, 0, sizeof layout);
      break;
    case Found::kGarbage:
      // Not a count half written: every writer holds the lock. Something else wrote the file;
      // what it held is no count, so the counts start again.
      garbage = got;
      std::memset(&layout, 0, sizeof layout);
      break;
  }
  std::memcpy(layout.magic, kMagic, sizeof kMagic);
  AddTo(&layout, outcome, metrics, bytes, gate);
  layout.checksum = ChecksumOf(layout);
  const Layout before = found_layout;
  ssize_t put;
  do {
    put = ::pwrite(fd, &layout, sizeof layout, 0);
  } while (put < 0 && errno == EINTR);
  if (put == static_cast<ssize_t>(sizeof layout)) return garbage;
  if (put > 0) {
    // Written in part (a file size limit): the same bytes written back as they were leave
    // the counters as they were, whole, rather than torn.
    const bool undone = ::pwrite(fd, &before, static_cast<size_t>(put), 0) == put;
    Warn("was written in part (" + std::to_string(put) + " bytes)" +
         (undone ? "" : ", and could not be put back"));
    return -1;
  }
  Warn(std::string("cannot be written: ") + std::strerror(errno));
  return -1;
}

}  // namespace

const char* OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kStored:
      return "stored";
    case Outcome::kEmpty:
      return "empty";
    case Outcome::kRefused:
      return "refused";
    case Outcome::kInvalid:
      return "invalid";
    case Outcome::kFailed:
      return "failed";
    case Outcome::kFull:
      return "full";
    case Outcome::kLimited:
      return "limited";
  }
  return "failed";
}

void Count(metric_spool::Spool& spool, Outcome outcome, uint64_t metrics, uint64_t bytes,
           LogGate* gate, drk_file::Identity identity) {
  if (spool.dir_fd() < 0) return;
  drk_file::LockTarget target = spool.LockFileTarget();
  target.write = true;
  target.kind = drk_file::LockKind::kRecord;
  drk_file::LockFile& file = spool.lock_file();
  try {
    if (!file.Lock(target, kLockWait, nullptr, identity)) {
      Warn("was held by another count for more than " + std::to_string(kLockWait.count() / 1000) +
           " s (a process stopped while counting?)");
      return;
    }
  } catch (const drk_file::LockError& e) {
    Warn(e.step() == drk_file::LockError::kForeign
             ? "is no regular file of the spool directory's owner with mode 0600"
             : std::string(e.what()));
    return;
  }
  const ssize_t garbage = CountLocked(file.fd(), outcome, metrics, bytes, gate);
  file.Unlock();
  if (garbage >= 0) {
    DRK_LOG(log_module, drk_log::kWarning,
            "The request counters in '%s' were not there (%zd bytes of something else): "
            "counting starts again from zero",
            metric_spool::PathOf(metric_spool::kLockFile).c_str(), garbage);
  }
}

Reading ReadCounters(const std::string& path) {
  Reading reading;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    reading.err = errno;
    reading.state = errno == ENOENT ? Reading::kMissing : Reading::kUnreadable;
    reading.why = errno == ENOENT ? "missing" : std::strerror(errno);
    return reading;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reading.err = errno = EINVAL;
    ::close(fd);
    reading.state = Reading::kUnreadable;
    reading.why = "not a regular file";
    return reading;
  }
  // The counters change under their lock, which a reader does not take (a stopped reader
  // would hold up every count): a read whose checksum holds has no count half written in it.
  Layout layout;
  ssize_t got = 0;
  Found found = Found::kGarbage;
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::memset(&layout, 0, sizeof layout);
    got = ::pread(fd, &layout, sizeof layout, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      reading.err = errno;
      ::close(fd);
      reading.state = Reading::kUnreadable;
      reading.why = std::string("cannot be read: ") + std::strerror(reading.err);
      return reading;
    }
    found = Judge(layout, got);
    if (found != Found::kGarbage) break;
    const timespec pause = {0, 1000000};  // a writer's pwrite is done well within it
    ::nanosleep(&pause, nullptr);
  }
  ::close(fd);
  if (found == Found::kNone) {
    reading.state = Reading::kEmpty;
    return reading;
  }
  if (found == Found::kGarbage) {
    reading.state = Reading::kGarbage;
    reading.why = "holds no request counters (" + std::to_string(got) + " bytes read, not " +
                  std::to_string(kFileSize) + " with the counters' mark and checksum)";
    return reading;
  }
  reading.state = Reading::kCounted;
  for (size_t i = 0; i < kFirstOutcomes; ++i) reading.counters.requests[i] = layout.requests[i];
  reading.counters.requests[static_cast<size_t>(Outcome::kLimited)] = layout.limited;
  reading.counters.metrics_stored = layout.metrics_stored;
  reading.counters.stored_bytes = layout.stored_bytes;
  return reading;
}

bool Read(const std::string& path, Snapshot* snapshot, std::string* why) {
  const Reading reading = ReadCounters(path);
  *snapshot = reading.counters;
  if (reading.state == Reading::kCounted || reading.state == Reading::kEmpty) return true;
  *why = reading.why;
  return false;
}

}  // namespace metric_counters
