#include "metric/counters.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "drk/log.h"

namespace metric_counters {
namespace {

const drk_log::Module log_module("metric_cgi", "qevdrk");

// This process's mapping of the counters, with the identity of the lock file it maps: a
// long-lived process (the fast mode's worker) keeps it from request to request, and takes
// it afresh when the lock it holds is another file (made again by an operator, another root).
struct Mapping {
  Layout* layout = nullptr;
  dev_t dev = 0;
  ino_t ino = 0;
  bool counted = false;  // this process has counted before: it serves many requests
  bool warned = false;   // a failure to count has been logged by this process
};
Mapping mapping;

void Unmap() {
  if (mapping.layout != nullptr) ::munmap(mapping.layout, kFileSize);
  mapping.layout = nullptr;
}

// Logs the first failure to count of this process: a request is never failed for its count,
// and one line tells the operator that the counts fall short.
void Warn(const char* what) {
  if (mapping.warned) return;
  mapping.warned = true;
  DRK_LOG(log_module, drk_log::kWarning, "Requests are not counted: '%s' %s",
          metric_spool::PathOf(metric_spool::kLockFile).c_str(), what);
}

// Maps the counters of the lock file `file`, held locked, making them first in an empty one.
// Answers false (logged once) when they cannot be had or the file holds something else.
bool Map(const metric_spool::Spool::LockFile& file) {
  if (!file.writable) {
    Warn("is open for reading only");
    return false;
  }
  // A file of another size holds no counters of this layout; mapping one shorter than the
  // counters would fault on the first add past its end.
  if (file.size == 0) {
    if (::ftruncate(file.fd, static_cast<off_t>(kFileSize)) != 0) {
      Warn(std::strerror(errno));
      return false;
    }
  } else if (static_cast<size_t>(file.size) != kFileSize) {
    Warn("holds no request counters of this version");
    return false;
  }
  void* at = ::mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, file.fd, 0);
  if (at == MAP_FAILED) {
    Warn(std::strerror(errno));
    return false;
  }
  mapping.layout = static_cast<Layout*>(at);
  mapping.dev = file.dev;
  mapping.ino = file.ino;
  return true;
}

void Add(uint64_t* counter, uint64_t value) {
  if (value != 0) __atomic_fetch_add(counter, value, __ATOMIC_RELAXED);
}

// Starts the counters in `layout` when they are new (a lock file grown from empty, or left by
// a process that died before it got this far); false when it holds something else.
bool Begun(Layout* layout) {
  static const char kZero[sizeof kMagic] = {};
  if (std::memcmp(layout->magic, kZero, sizeof kMagic) == 0) {
    std::memset(layout, 0, kFileSize);
    std::memcpy(layout->magic, kMagic, sizeof kMagic);
    return true;
  }
  return std::memcmp(layout->magic, kMagic, sizeof kMagic) == 0;
}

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

// A process's first count, a CGI request's only one: read, add, write back, two system calls
// on the descriptor the lock holds, and no mapping to make, fault in and take down at exit.
void CountOnce(const metric_spool::Spool::LockFile& file, Outcome outcome, uint64_t metrics,
               uint64_t bytes, LogGate* gate) {
  if (!file.writable) {
    Warn("is open for reading only");
    return;
  }
  Layout layout;
  std::memset(&layout, 0, sizeof layout);
  if (file.size != 0) {
    if (static_cast<size_t>(file.size) != kFileSize ||
        ::pread(file.fd, &layout, sizeof layout, 0) != static_cast<ssize_t>(sizeof layout)) {
      Warn("holds no request counters of this version");
      return;
    }
  }
  if (!Begun(&layout)) {
    Warn("holds no request counters of this version");
    return;
  }
  AddTo(&layout, outcome, metrics, bytes, gate);
  if (::pwrite(file.fd, &layout, sizeof layout, 0) != static_cast<ssize_t>(sizeof layout)) {
    Warn(std::strerror(errno));
  }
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

void Count(const metric_spool::Spool& spool, Outcome outcome, uint64_t metrics, uint64_t bytes,
           LogGate* gate) {
  if (!spool.Locked()) return;
  const metric_spool::Spool::LockFile& file = spool.lock_file();
  // The lock's own look at its file, just now, says whether the mapping still holds: the same
  // file, whole. A file cut short under a mapping would fault on the next add.
  if (mapping.layout != nullptr && (file.dev != mapping.dev || file.ino != mapping.ino ||
                                    static_cast<size_t>(file.size) != kFileSize)) {
    Unmap();
  }
  if (mapping.layout == nullptr) {
    // A process's first count reads and writes; one that counts again serves many requests,
    // and maps the counters once for all of them.
    if (!mapping.counted) {
      mapping.counted = true;
      CountOnce(file, outcome, metrics, bytes, gate);
      return;
    }
    if (!Map(file)) return;
  }
  // Under the lock: no one else changes the counters now.
  if (!Begun(mapping.layout)) {
    Unmap();
    Warn("holds no request counters of this version");
    return;
  }
  AddTo(mapping.layout, outcome, metrics, bytes, gate);
}

bool Read(const std::string& path, Snapshot* snapshot, std::string* why) {
  *snapshot = Snapshot();
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *why = errno == ENOENT ? "missing" : std::strerror(errno);
    return false;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *why = "not a regular file";
    return false;
  }
  if (st.st_size == 0) {  // nothing counted yet
    ::close(fd);
    return true;
  }
  // The counters change under the lock, which a reader does not take (it would hold up
  // saves): two reads that agree hold no count half written.
  Layout first, again;
  bool agreed = false;
  for (int attempt = 0; attempt < 10 && !agreed; ++attempt) {
    if (::pread(fd, &first, sizeof first, 0) != static_cast<ssize_t>(sizeof first) ||
        ::pread(fd, &again, sizeof again, 0) != static_cast<ssize_t>(sizeof again)) {
      break;
    }
    agreed = std::memcmp(&first, &again, sizeof first) == 0;
  }
  ::close(fd);
  static const char kZero[sizeof kMagic] = {};
  if (!agreed || static_cast<size_t>(st.st_size) != kFileSize) {
    *why = "not a counters file of " + std::to_string(kFileSize) + " bytes";
    return false;
  }
  if (std::memcmp(first.magic, kZero, sizeof kMagic) == 0) return true;  // not yet begun
  if (std::memcmp(first.magic, kMagic, sizeof kMagic) != 0) {
    *why = "not a counters file (its first bytes are not the counters' mark)";
    return false;
  }
  for (size_t i = 0; i < kFirstOutcomes; ++i) snapshot->requests[i] = first.requests[i];
  snapshot->requests[static_cast<size_t>(Outcome::kLimited)] = first.limited;
  snapshot->metrics_stored = first.metrics_stored;
  snapshot->stored_bytes = first.stored_bytes;
  return true;
}

}  // namespace metric_counters
