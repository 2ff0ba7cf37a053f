#include "metric/spool_rotation.h"

#include <cerrno>
#include <cstring>

#include "drk/log.h"
#include "drk/str.h"

namespace {

// The plug-in's channel: rotation is part of a save.
const drk_log::Module log_module("metric_cgi", "qevdrk");

}  // namespace

bool MatchSize(uint64_t size) { return size > metric_spool::kSizeLimit; }

bool MatchDate(const drk_date::DateTime& header, const drk_date::DateTime& threshold) {
  return !(header > threshold);
}

bool MatchAhead(const drk_date::DateTime& header, const drk_date::DateTime& now) {
  drk_date::DateTime limit = now;
  limit.AddSeconds(metric_spool::kAheadLimitSeconds);
  return header > limit;
}

bool Rotate(metric_spool::Spool& spool, metric_spool::FileState& state, RotateReport* report,
            bool force) {
  RotateReport r;
  r.size = state.size;
  r.has_header = state.has_header;
  r.forced = force;
  bool due = false;
  if (state.exists) {
    r.by_size = MatchSize(state.size);
    if (state.has_header) {
      r.header_date = state.header_date;
      r.threshold = r.now;
      r.threshold.AddSeconds(-metric_spool::kAgeLimitSeconds);
      r.ahead = !r.by_size && MatchAhead(state.header_date, r.now);
      r.by_date = !r.by_size && (MatchDate(state.header_date, r.threshold) || r.ahead);
    }
    due = force || r.by_size || r.by_date;
  }
  if (due) {
    const std::string name =
        metric_spool::kRotatedPrefix + str::Str(static_cast<long>(drk_date::DateTime()));
    // Never replaces a file: when the name is taken (a second rotation within the same
    // second, or a file left there) the spool file stays, takes this metric and is tested
    // again next time.
    if (spool.MoveAside(name)) {
      r.moved_to = metric_spool::PathOf(name);
      state = metric_spool::FileState();
    } else {
      r.move_error = errno;
      r.move_target = metric_spool::PathOf(name);
    }
  }
  if (report) *report = r;
  return due;
}

void LogRotation(const RotateReport& r) {
  if (r.by_size) {
    DRK_DEBUG(log_module, "Rotate by size. Limit %llu, size %llu",
              static_cast<unsigned long long>(metric_spool::kSizeLimit),
              static_cast<unsigned long long>(r.size));
  } else if (r.has_header) {
    DRK_DEBUG(log_module, "Current '%s', metric '%s'", r.threshold.AsDateTime().c_str(),
              r.header_date.AsDateTime().c_str());
    if (r.ahead && log_module.Check(4)) {
      // The clock was stepped back, or a writer's clock is wrong: waiting for the date to age
      // would hold the file back for as long, so it is moved now.
      log_module.Write(4,
                       "Spool file '%s' has a header dated '%s', more than %ld s ahead of now "
                       "('%s'): due for rotation",
                       SpoolPath().c_str(), r.header_date.AsDateTime().c_str(),
                       metric_spool::kAheadLimitSeconds, r.now.AsDateTime().c_str());
    }
    if (r.by_date) {
      DRK_DEBUG(log_module, "Rotate by date. Current '%s', metric '%s'",
                r.threshold.AsDateTime().c_str(), r.header_date.AsDateTime().c_str());
    }
  }
  if (r.move_error != 0) {
    // Rotated files are named by the second: at more than one spool file's worth of metrics
    // a second, every save due after the second's first rotation finds the name taken. The
    // name clears itself within the second and nothing is wrong, so that is written only at
    // the trace level, or it would flood a log kept at warnings. Any other reason keeps the
    // spool file growing until someone mends it, and `qevdrk-spool check` reports it as
    // overdue.
    const int level = r.move_error == EEXIST ? drk_log::kTrace : drk_log::kError;
    if (log_module.Check(level)) {
      log_module.Write(level, "Spool file '%s' not moved to '%s': %s", SpoolPath().c_str(),
                       r.move_target.c_str(), std::strerror(r.move_error));
    }
  }
}
