// Rate limits per token and client address: token buckets shared by every process that saves
// into one spool, CGI requests and the fast mode's workers alike.
//
//   var/qevdrk_metric/metric.rate   the buckets: mode 0600, the spool directory owner's, like
//                                   the spool lock; read and written only under that lock
//
// QEVDRK_RATE (requests a second, every request of a known token: refused or stored) and
// QEVDRK_RATE_BYTES (stored bytes a second, with an optional K, M or G) limit one client
// address under one token; each bucket holds 10 seconds'
// worth, so a client may burst that much. Both are off (0) by default: one address may rightly
// send tens of thousands of requests a second (a service, a proxy that is not trusted). The
// settings are read as the process had them when this code was loaded.
//
// The file is a fixed table of kSets sets of kWays buckets. A key (the token's digest and the
// address, hashed) has one set; when its set is full, the bucket used longest ago goes. The
// file is read and written with pread and pwrite, never mapped, so a file an operator cuts
// short, grows or overwrites costs nothing but the buckets it held: a table that is not whole
// is made anew.
#pragma once

#include <cstdint>
#include <string>

namespace metric_rate {

constexpr char kRateSetting[] = "QEVDRK_RATE";
constexpr char kBytesSetting[] = "QEVDRK_RATE_BYTES";
constexpr double kBurstSeconds = 10;
constexpr uint32_t kSets = 1024;
constexpr uint32_t kWays = 8;

struct Limits {
  double requests = 0;  // a second; 0 for none
  double bytes = 0;     // a second; 0 for none
  std::string error;    // a malformed setting, for a level-3 line; it acts as 0
  bool On() const { return requests > 0 || bytes > 0; }
};

// The process's limits.
const Limits& ProcessLimits();
// Reads the settings' values (null or empty: 0).
Limits ParseLimits(const char* requests, const char* bytes);

// The bucket's key of a token (its digest) and a client address.
uint64_t KeyOf(const std::string& token_digest, const std::string& address);

// What the buckets say of one request.
struct Verdict {
  bool admitted = true;
  int retry_after = 0;  // seconds, when not admitted: until both buckets allow the request
};

// Under the spool lock, in the spool directory `dir_fd`: takes `requests` requests (0 or 1)
// and `bytes` stored bytes from the buckets of `key` at `now_ms` when both allow it (a request
// takes its bytes even past what is left, so that no request is too large ever to pass: the
// bucket then owes them), and says so. Only the limits asked for are judged: a request is
// charged once its caller is known, before its body is read, and its bytes once they are
// rendered. With the table unreadable, the request is admitted and the fault logged once: a
// limit never refuses what it cannot judge.
Verdict Admit(int dir_fd, const Limits& limits, uint64_t key, uint64_t requests, uint64_t bytes,
              int64_t now_ms);

}  // namespace metric_rate
