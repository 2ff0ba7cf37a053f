// One look at a panel root's spool and shippers: the facts (the listing, sizes, ages, the
// request counters, the shipper's state, free space), the verdicts on them (problems, each
// with a kind, a path, a line and words), and what `qevdrk-spool check` writes of both, line
// by line. `qevdrk-spool metrics` exposes the facts and the number of verdicts, so the
// problems that check counts and the series qevdrk_spool_problems never differ. Reads only:
// nothing below the spool is changed, and only the live spool file is read under the spool
// lock (waiting 10 s at most), when this user may take it.
//
// A user who may not read one of the sources (a reader in the spool directory's group cannot
// open the lock's file, a stranger cannot enter var/) has it marked as not read: its facts
// stay unknown rather than zero, and check says what it could not read.
//
// The verdict on a rotated file is remembered in kVerdictCache by the file's name, size,
// modification time and inode (rotated files never change), so that a survey reads only the
// files that came since the last one. A survey that cannot read or write the cache reads every
// file, as the first one does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "metric/counters.h"
#include "tools/ship_state.h"
#include "tools/spool_check.h"

namespace spool_survey {

// The rotated files' verdicts, beside the shipper's state: mode 0600, its writer's.
inline constexpr char kVerdictCache[] = "var/qevdrk_ship/verdicts.json";

struct Settings {
  // A rotated file that a shipper has failed to ship for longer than this is stuck.
  double stuck_after = 600;
  // The oldest rotated file older than this is a problem; below 0: never.
  double max_backlog_age = -1;
  // Remember the rotated files' verdicts in kVerdictCache (and use what it holds).
  bool use_cache = true;
};

// A verdict: what is wrong, where, in words.
struct Problem {
  enum class Kind {
    kSpoolFile,     // a spool file's text (`fault` says what)
    kUnreadable,    // a file or directory that cannot be read (not for want of permission)
    kNotRegular,    // a spool name that is no regular file
    kDueNotMoved,   // the live spool file is due for rotation but still there
    kSpoolDir,      // the spool directory cannot be opened or listed
    kLock,          // the spool lock was not had
    kCounters,      // the lock's file holds no counters
    kFreeSpace,     // below the free-space floor or within 10 % of it
    kFloorSetting,  // a malformed floor setting, or the space cannot be had
    kRejected,      // a file of lines the store refused
    kShipState,     // the shipper's state cannot be read
    kStuck,         // a rotated file the shipper has failed to ship for too long
    kBacklogOld,    // the oldest rotated file is older than --max-backlog-age
    kSchema,        // the schema file at the endpoint cannot be read or is no schema
  };
  Kind kind;
  std::string path;  // the file or directory, as check names it
  size_t line = 0;   // counted from 1; 0 for the whole file
  std::string words;
  spool_check::Fault fault = spool_check::Fault::kBadLine;  // kSpoolFile only
};

struct Survey {
  std::string report;             // check's lines, each ending with a newline
  std::vector<Problem> problems;  // check exits 1 when there is any
  bool spool_dir = false;         // the spool directory exists

  // Which sources this user could read. A missing file that no writer has made yet counts
  // as read (there is nothing in it); one this user may not open does not.
  bool counters_read = false;       // the lock's file metric.lock
  bool spool_read = false;          // the spool directory's listing
  bool ship_read = false;           // the shipper's state and var/qevdrk_rejected/
  std::vector<std::string> unread;  // what could not be read for want of permission, in words

  // The plug-in's request counters (when counters_read; zeros without the file).
  metric_counters::Snapshot counters;

  // The live spool file: its size and the age of its header date (0 without one).
  uint64_t live_bytes = 0;
  double live_age = 0;

  // The rotated files waiting for a shipper, and the age of the oldest (from its name).
  size_t backlog_files = 0;
  uint64_t backlog_bytes = 0;
  long long backlog_oldest_age = 0;
  // Of the rotated files, those whose verdict was remembered and not read again.
  size_t remembered_files = 0;

  // The files of lines a store refused in var/qevdrk_rejected/ (no NAME.why), and their lines.
  size_t rejected_files = 0;
  size_t rejected_lines = 0;

  // The spool's file system: space free and the plug-in's floor on it (0 when off or
  // malformed); space_read when the file system could be asked.
  bool space_read = false;
  uint64_t free_bytes = 0;
  uint64_t min_free_bytes = 0;

  // The shipper's state (all zero when no shipper has run), and whether the file it is on
  // has failed for longer than Settings::stuck_after.
  spool_ship::ShipState ship;
  bool stuck = false;
};

// Surveys the working directory, a panel root.
Survey Take(const Settings& settings);

// Only the shipper's state and whether it is stuck, as Take finds them: for the shipper's
// own series, without a look at the spool.
Survey TakeShipState(const Settings& settings);

}  // namespace spool_survey
