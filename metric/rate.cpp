#include "metric/rate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "drk/cgi.h"
#include "drk/log.h"
#include "metric/spool.h"

namespace metric_rate {
namespace {

const drk_log::Module log_module("metric_cgi", "qevdrk");

constexpr char kMagic[8] = {'Q', 'E', 'V', 'R', 'A', 'T', 'E', '1'};

struct Header {
  char magic[8];
  uint32_t sets;
  uint32_t ways;
  uint64_t spare[2];
};

struct Bucket {
  uint64_t key;     // 0: free
  double requests;  // requests that may still be made now
  double bytes;     // bytes that may still be stored now; below 0 while a request owes them
  int64_t last_ms;  // when the bucket was last filled up to now
};

static_assert(sizeof(Header) == 32 && sizeof(Bucket) == 32, "the table's layout is fixed");
constexpr off_t kTableBytes = sizeof(Header) + off_t{kSets} * kWays * sizeof(Bucket);

// A rate setting: a number, with an optional K, M or G for bytes; false when malformed.
bool ParseRate(const char* text, bool suffixes, double* rate) {
  *rate = 0;
  if (text == nullptr || *text == '\0') return true;
  char* end = nullptr;
  errno = 0;
  double value = std::strtod(text, &end);
  if (errno != 0 || end == text || !std::isfinite(value) || value < 0) return false;
  if (suffixes && *end != '\0') {
    const char unit = *end++;
    value *= unit == 'K' ? 1024.0 : unit == 'M' ? 1048576.0 : unit == 'G' ? 1073741824.0 : -1;
    if (value < 0) return false;
  }
  if (*end != '\0') return false;
  *rate = value;
  return true;
}

Limits ReadLimits() { return ParseLimits(std::getenv(kRateSetting), std::getenv(kBytesSetting)); }

const Limits kLimits = ReadLimits();

// The first fault with the table, logged once by a process: the limits then admit everything.
void Warn(const char* what, int err) {
  static bool warned = false;
  if (warned) return;
  warned = true;
  DRK_LOG(log_module, drk_log::kError, "Rate limits not applied: %s '%s': %s", what,
          metric_spool::kRateFile, std::strerror(err));
}

// Makes the table whole and empty when it is not (new, cut short, grown, overwritten).
bool Whole(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  Header header;
  if (st.st_size == kTableBytes &&
      ::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      std::memcmp(header.magic, kMagic, sizeof kMagic) == 0 && header.sets == kSets &&
      header.ways == kWays) {
    return true;
  }
  std::memset(&header, 0, sizeof header);
  std::memcpy(header.magic, kMagic, sizeof kMagic);
  header.sets = kSets;
  header.ways = kWays;
  return ::ftruncate(fd, 0) == 0 && ::ftruncate(fd, kTableBytes) == 0 &&
         ::pwrite(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header);
}

// `value` filled at `rate` a second for `seconds`, up to the burst; a value that cannot be
// one this code wrote (another's garbage) is taken as a full bucket.
double Refill(double value, double rate, double seconds) {
  const double burst = rate * kBurstSeconds;
  if (!std::isfinite(value) || value > burst || value < -1e15) return burst;
  return std::min(burst, value + seconds * rate);
}

}  // namespace

Limits ParseLimits(const char* requests, const char* bytes) {
  Limits limits;
  if (!ParseRate(requests, false, &limits.requests)) {
    limits.error = std::string(kRateSetting) + " '" + requests +
                   "' is no number of requests a second; no request rate limit";
  }
  if (!ParseRate(bytes, true, &limits.bytes)) {
    limits.error += (limits.error.empty() ? "" : "; ") + std::string(kBytesSetting) + " '" + bytes +
                    "' is no number of bytes a second; no byte rate limit";
  }
  return limits;
}

const Limits& ProcessLimits() { return kLimits; }

uint64_t KeyOf(const std::string& token_digest, const std::string& address) {
  std::string keyed = token_digest;
  keyed += '\0';
  keyed += address;
  const std::string hex = qev_cgi::Cgi::TokenDigest(keyed);
  const uint64_t key = std::strtoull(hex.substr(0, 16).c_str(), nullptr, 16);
  return key == 0 ? 1 : key;
}

Verdict Admit(int dir_fd, const Limits& limits, uint64_t key, uint64_t requests, uint64_t bytes,
              int64_t now_ms) {
  Verdict verdict;
  const int fd = ::openat(dir_fd, metric_spool::kRateFile,
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    Warn("cannot open", errno);
    return verdict;
  }
  Bucket set[kWays];
  const off_t at = sizeof(Header) + static_cast<off_t>(key % kSets) * kWays * sizeof(Bucket);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !Whole(fd) ||
      ::pread(fd, set, sizeof set, at) != static_cast<ssize_t>(sizeof set)) {
    Warn("cannot use", errno);
    ::close(fd);
    return verdict;
  }
  // The key's bucket; else a free one; else the one used longest ago.
  size_t way = kWays;
  for (size_t i = 0; i < kWays && way == kWays; ++i) {
    if (set[i].key == key) way = i;
  }
  bool fresh = way == kWays;
  if (fresh) {
    way = 0;
    for (size_t i = 1; i < kWays; ++i) {
      if (set[way].key != 0 && (set[i].key == 0 || set[i].last_ms < set[way].last_ms)) way = i;
    }
  }
  Bucket& b = set[way];
  if (fresh) {
    b.key = key;
    b.requests = limits.requests * kBurstSeconds;
    b.bytes = limits.bytes * kBurstSeconds;
    b.last_ms = now_ms;
  }
  // A bucket dated ahead (a clock stepped back) fills from now on.
  const double seconds = b.last_ms > now_ms ? 0 : static_cast<double>(now_ms - b.last_ms) / 1000;
  b.requests = Refill(b.requests, limits.requests, seconds);
  b.bytes = Refill(b.bytes, limits.bytes, seconds);
  b.last_ms = now_ms;
  const bool requests_ok = limits.requests <= 0 || requests == 0 || b.requests >= 1;
  const bool bytes_ok = limits.bytes <= 0 || bytes == 0 || b.bytes > 0;
  if (requests_ok && bytes_ok) {
    if (limits.requests > 0) b.requests -= static_cast<double>(requests);
    if (limits.bytes > 0) b.bytes -= static_cast<double>(bytes);
  } else {
    verdict.admitted = false;
    double wait = 0;
    if (!requests_ok) wait = std::max(wait, (1 - b.requests) / limits.requests);
    if (!bytes_ok) wait = std::max(wait, (1 - b.bytes) / limits.bytes);
    verdict.retry_after = std::max(1, static_cast<int>(std::ceil(std::min(wait, 3600.0))));
  }
  if (::pwrite(fd, &b, sizeof b, at + static_cast<off_t>(way * sizeof(Bucket))) !=
      static_cast<ssize_t>(sizeof b)) {
    Warn("cannot write", errno);
  }
  ::close(fd);
  return verdict;
}

}  // namespace metric_rate
