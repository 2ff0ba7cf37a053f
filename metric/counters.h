// The plug-in's request counters, kept across processes (every CGI request is one):
//
//   var/qevdrk_metric/counters   kFileSize bytes: kMagic, then 64-bit counters
//
// Each request maps the file, shared, and adds to its counters with atomic adds: no lock, no
// write(2), nothing but the open, fstat and mmap of a process's first count. A long-lived
// process keeps the mapping and checks on each count that the name still names the file it
// maps. The first request makes the file, whole (written under a name of its own, then linked
// into place, never replacing). Counting never fails a request: a file that cannot be had or
// is not ours is logged once and the count is skipped. A refused caller makes nothing: its
// request is not counted while there is no spool directory. The file is never a shipper's;
// `qevdrk-spool metrics` reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace metric_counters {

constexpr char kFile[] = "counters";  // in the spool directory
constexpr char kMagic[8] = {'Q', 'E', 'V', 'C', 'N', 'T', '0', '1'};

// What a request came to, as the reply told the client.
enum class Outcome {
  kStored,   // success, at least one metric stored
  kEmpty,    // success, nothing to store (an empty body, {}, [], null)
  kRefused,  // access denied
  kInvalid,  // a body or batch refused as it is: not JSON, a bad item, a bad coding
  kFailed,   // could not be stored (503): the client sends again later
  kFull,     // the spool is below its free-space floor (503)
};
constexpr size_t kOutcomes = 6;

// The outcome's name in the series: "stored", "empty", "refused", "invalid", "failed", "full".
const char* OutcomeName(Outcome outcome);

// The file's layout. Offsets are fixed: readers of older or newer versions of the file check
// kMagic and kFileSize, and newer counters go into the spare slots.
struct Layout {
  char magic[8];
  uint64_t requests[kOutcomes];  // by Outcome
  uint64_t metrics_stored;       // a batch counts its items
  uint64_t stored_bytes;         // the bytes of the lines appended, newlines included
  uint64_t spare[23];
};
constexpr size_t kFileSize = sizeof(Layout);
static_assert(kFileSize == 256, "the counters file's layout is fixed");

// Counts one request of `outcome` that stored `metrics` metrics in `bytes` bytes, in the
// counters file of the spool directory open as `dir_fd`. Never throws.
void Count(int dir_fd, Outcome outcome, uint64_t metrics, uint64_t bytes);

// The counters as read from the file at `path` (read-only, no lock: each counter is read by
// itself, so counts of requests in flight may be partly seen). False with `*why` when the file
// is missing, of another size or without kMagic; `*why` is "missing" for a missing file.
struct Snapshot {
  uint64_t requests[kOutcomes] = {};
  uint64_t metrics_stored = 0;
  uint64_t stored_bytes = 0;
};
bool Read(const std::string& path, Snapshot* snapshot, std::string* why);

}  // namespace metric_counters
