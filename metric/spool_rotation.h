// The rotation policy: when the spool file is due to be moved aside, and the move itself.
// A save runs it under the spool lock before it appends; the seal (metric/spool_reader.h)
// runs it to hand the spool file over when no request comes.
//
// The spool file is due when it holds more than kSizeLimit bytes, or when its header date is
// kAgeLimitSeconds old or older (a date that cannot be read counts as the oldest), or when
// its header date is more than kAheadLimitSeconds ahead of now (a clock stepped back, or a
// writer with a wrong clock: such a file would otherwise wait for the clock to catch up); a
// file without a header line is due by size only. It moves to "metric_<seconds now>", never over
// another file: when that name is taken the file stays and is tested again next time.
#pragma once

#include <cstdint>
#include <string>

#include "drk/date.h"
#include "metric/spool.h"

namespace metric_spool {
// How far ahead of now a header date may be before the file counts as due.
constexpr long kAheadLimitSeconds = 60;
}  // namespace metric_spool

// What a rotation test found and did.
struct RotateReport {
  uint64_t size = 0;
  bool has_header = false;
  drk_date::DateTime header_date;
  drk_date::DateTime threshold;  // now less the age limit
  bool by_size = false;
  bool by_date = false;
  bool ahead = false;  // by_date because the header is dated more than the ahead limit ahead
  drk_date::DateTime now;
  bool forced = false;
  std::string moved_to;     // the rotated file's path, when moved
  std::string move_target;  // the name a move that failed was meant for
  int move_error = 0;       // errno of a move that failed
};

// Moves the spool file aside when it is due (larger than the size limit, or its header date
// as old as the age limit or older), or whenever it exists when `force` is true. The caller
// holds the spool lock, and `state` is what Examine found; it is reset once the file is
// moved. Answers whether it was due; `report`, when given, gets what was found and done,
// for LogRotation once the lock is released.
bool Rotate(metric_spool::Spool& spool, metric_spool::FileState& state, RotateReport* report,
            bool force = false);
// Writes what a rotation test found to the plug-in's log: the test at level 9, a header dated
// ahead of now at level 4, a move that failed at level 4 (the name was taken) or 3.
void LogRotation(const RotateReport& report);
bool MatchSize(uint64_t size);
// True when `header` is not later than `threshold` (now less the age limit).
bool MatchDate(const drk_date::DateTime& header, const drk_date::DateTime& threshold);
// True when `header` is more than the ahead limit later than `now`.
bool MatchAhead(const drk_date::DateTime& header, const drk_date::DateTime& now);
