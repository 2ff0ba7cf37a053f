// One look at a panel root's spool and shippers: what `qevdrk-spool check` reports, line by
// line, with the number of problems it finds, and the facts behind them that `qevdrk-spool
// metrics` exposes. Both take their figures from the one Survey, so the problems that check
// counts and the series qevdrk_spool_problems never differ. Reads only: nothing is changed,
// and only the live spool file is read under the spool lock (waiting 10 s at most).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "metric/counters.h"
#include "tools/ship_state.h"

namespace spool_survey {

struct Settings {
  // A rotated file that a shipper has failed to ship for longer than this is stuck.
  double stuck_after = 600;
  // The oldest rotated file older than this is a problem; below 0: never.
  double max_backlog_age = -1;
};

struct Survey {
  std::string report;      // check's lines, each ending with a newline
  size_t problems = 0;     // check's problems: it exits 1 when there is any
  bool spool_dir = false;  // the spool directory exists

  // The plug-in's request counters (all zero without the file or when it cannot be read).
  metric_counters::Snapshot counters;

  // The live spool file: its size and the age of its header date (0 without one).
  uint64_t live_bytes = 0;
  double live_age = 0;

  // The rotated files waiting for a shipper, and the age of the oldest (from its name).
  size_t backlog_files = 0;
  uint64_t backlog_bytes = 0;
  long long backlog_oldest_age = 0;

  // The files of lines a store refused in var/qevdrk_rejected/ (no NAME.why), and their lines.
  size_t rejected_files = 0;
  size_t rejected_lines = 0;

  // The spool's file system: space free and the plug-in's floor on it (0 when off or
  // malformed).
  uint64_t free_bytes = 0;
  uint64_t min_free_bytes = 0;

  // The shipper's state (all zero when no shipper has run), and whether the file it is on
  // has failed for longer than Settings::stuck_after.
  spool_ship::ShipState ship;
  bool stuck = false;
};

// Surveys the working directory, a panel root.
Survey Take(const Settings& settings);

}  // namespace spool_survey
