// The plug-in's request counters, kept across processes (every CGI request is one), in the
// spool lock's file:
//
//   var/qevdrk_metric/metric.lock   empty (no request counted yet, or an older version's), or
//                                   kFileSize bytes: kMagic, then 64-bit counters
//
// The counters change only under the spool lock, so no two processes ever change them at
// once. A save counts its request while it holds the lock for its append; another request
// takes the lock for its count. The count works on the lock file's descriptor, which the
// lock already holds: a process's first count (a CGI request's only one) reads the counters,
// adds and writes them back; a process that counts again serves many requests, and maps
// them once, shared, to add to them in memory. The first count makes the counters in an
// empty lock file (kFileSize bytes: the mark, then zeros). Counting never fails a
// request: a lock file that cannot be written or holds something else is logged once and the
// count is skipped. A refused caller makes nothing: its request is not counted while there is
// no spool directory. `qevdrk-spool metrics` reads the counters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "metric/spool.h"

namespace metric_counters {

constexpr char kMagic[8] = {'Q', 'E', 'V', 'C', 'N', 'T', '0', '1'};

// What a request came to, as the reply told the client.
enum class Outcome {
  kStored,   // success, at least one metric stored
  kEmpty,    // success, nothing to store (an empty body, {}, [], null)
  kRefused,  // access denied
  kInvalid,  // a body or batch refused as it is: not JSON, a bad item, a bad coding
  kFailed,   // could not be stored (503): the client sends again later
  kFull,     // the spool is below its free-space floor (503)
  kLimited,  // over the caller's rate limit (429)
};
constexpr size_t kOutcomes = 7;
// The outcomes of the file's first version, counted in Layout::requests; later ones have
// slots of their own after it.
constexpr size_t kFirstOutcomes = 6;

// The outcome's name in the series: "stored", "empty", "refused", "invalid", "failed", "full",
// "limited".
const char* OutcomeName(Outcome outcome);

// The file's layout. Offsets are fixed: readers of older or newer versions of the file check
// kMagic and kFileSize, and newer counters go into the spare slots.
struct Layout {
  char magic[8];
  uint64_t requests[kFirstOutcomes];  // by Outcome, up to kFull
  uint64_t metrics_stored;            // a batch counts its items
  uint64_t stored_bytes;              // the bytes of the lines appended, newlines included
  uint64_t limited;                   // requests of Outcome::kLimited
  // For the log's sake, by Outcome: the second (since the epoch) of the last line logged
  // for a request of that outcome, and the requests not logged since (LogGate).
  uint64_t log_second[kOutcomes];
  uint64_t log_quiet[kOutcomes];
  uint64_t spare[8];
};
constexpr size_t kFileSize = sizeof(Layout);
static_assert(kFileSize == 256, "the counters file's layout is fixed");

// Whether the line that tells of a request is to be logged: a flood of refusals would push the
// log past its cap in seconds, and the traces of what came before with it. At most one
// request of each outcome a second is logged, with the number left unlogged before it.
struct LogGate {
  bool log = true;     // log this request's line
  uint64_t quiet = 0;  // requests of the outcome not logged since the last line
};

// Counts one request of `outcome` that stored `metrics` metrics in `bytes` bytes in the lock
// file of `spool`, which must hold the lock. With `gate`, also says whether the request's line
// is to be logged (always, when the counters cannot be had). Never throws.
void Count(const metric_spool::Spool& spool, Outcome outcome, uint64_t metrics, uint64_t bytes,
           LogGate* gate = nullptr);

// The counters as read from the lock file at `path`, without the lock: read until two reads
// agree, so that no count half written is taken. An empty file reads as zeros. False with
// `*why` when the file is of another size or without kMagic, or cannot be read; `*why` is
// "missing" for a missing file.
struct Snapshot {
  uint64_t requests[kOutcomes] = {};
  uint64_t metrics_stored = 0;
  uint64_t stored_bytes = 0;
};
bool Read(const std::string& path, Snapshot* snapshot, std::string* why);

}  // namespace metric_counters
