// The shipper's own files below the panel root, and its state: what it has shipped, what it
// is stuck on, and how far it got with the file in hand. The state is written atomically
// (drk_file::Replace) after each pass and whenever a part of a file is delivered while more
// remain, so that a restarted shipper sends none of the parts it had delivered, and readers
// (`qevdrk-spool check`, health checks) always find a whole file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tools/ship_parts.h"

namespace spool_ship {

// The shipper's directory, made 0750 by the shipper when it may: its lock and its state.
inline constexpr char kShipDir[] = "var/qevdrk_ship";
inline constexpr char kStateFile[] = "var/qevdrk_ship/state.json";
// Where the lines the store refuses are kept, one file per rotated file, with the store's
// reasons beside it (NAME.why).
inline constexpr char kRejectedDir[] = "var/qevdrk_rejected";
inline constexpr char kWhySuffix[] = ".why";

// How far the shipper got with one rotated file.
struct FileProgress {
  std::string name;             // the rotated file's name in the spool directory
  uint64_t size = 0;            // its size and modification time: another file of that name
  int64_t mtime_ns = 0;         //   starts over
  uint64_t part_bytes = 0;      // the part size its parts were cut with, kept for the whole file
  LineSet settled;              // lines the store has, or that were set aside
  LineSet rejected;             // of those, the lines set aside
  std::string rejected_to;      // the file in kRejectedDir holding them ("" while none)
  uint64_t rejected_bytes = 0;  // its length, and its .why's, when the progress was saved:
  uint64_t why_bytes = 0;       //   what follows was written after, and is cut off on resuming
  // Answers of Answer::kUnknownError to parts of this file so far, across runs: from
  // RetryPolicy::kUnknownErrorTries on, each is taken as a content error.
  uint64_t unknown_errors = 0;
};

// The file the shipper could not ship, while it waits for the store.
struct Stuck {
  std::string file;  // its path, "var/qevdrk_metric/metric_..."
  double since = 0;  // the first failure, seconds since the epoch
  uint64_t attempts = 0;
  std::string last_answer;  // "status 500, answer '...'" or "no reply: ..."
};

struct ShipState {
  int pid = 0;
  double started = 0;       // this shipper's start, seconds since the epoch
  double updated = 0;       // when the state was written
  double last_success = 0;  // the last part delivered; 0: none yet
  // Totals over every run of the shippers on this spool.
  uint64_t files = 0;  // rotated files done (every line delivered or set aside) and removed
  uint64_t parts = 0;  // parts delivered
  uint64_t lines = 0;  // lines delivered
  uint64_t bytes = 0;  // bytes delivered
  uint64_t rejected_lines = 0;
  uint64_t failures = 0;  // deliveries that failed (no reply, or an answer to retry later)
  uint64_t retries = 0;   // waits before a retry
  std::optional<Stuck> stuck;
  std::optional<FileProgress> progress;
};

// Reads the state file `path`. False, with `*fault` set, when it cannot be read or parsed; a
// missing file is false with an empty `*fault`.
bool LoadState(const std::string& path, ShipState* state, std::string* fault);

// Writes `state` to `path` atomically, with its `updated` time set to now.
bool SaveState(const std::string& path, ShipState& state, std::string* fault);

// Seconds since the epoch, now, to the millisecond.
double Now();

// "2026-12-22T13:31:10.123Z" for seconds since the epoch.
std::string UtcText(double seconds);

}  // namespace spool_ship
