// qevdrk-spool metrics: the health of a panel root's plug-in, spool and shipper in the
// Prometheus text exposition format (0.0.4), for a scrape through node_exporter's textfile
// collector (DIR/qevdrk.prom) or any other reader. The figures are check's (tools/spool_survey.h),
// the plug-in's request counters (metric/counters.h) and the shipper's state
// (tools/ship_state.h); while the fast mode's master runs, its own series are added from
// var/qevdrk_fcgi/fcgi.prom.
#pragma once

#include <string>

#include "tools/spool_survey.h"

namespace spool_metrics {

// The fast mode's files below the panel root: the master's series, and the lock it holds
// (flock, exclusive) for as long as it runs.
inline constexpr char kFcgiDir[] = "var/qevdrk_fcgi";
inline constexpr char kFcgiSeries[] = "fcgi.prom";
inline constexpr char kFcgiLock[] = "master.lock";
// The most of fcgi.prom that is read; the lines past it are left out.
inline constexpr size_t kFcgiMaxBytes = 64 * 1024;

// The name of the file written into a textfile directory.
inline constexpr char kTextfileName[] = "qevdrk.prom";

// The series for a survey, and the fast mode's lines `fcgi` (whole lines, or empty).
std::string Render(const spool_survey::Survey& survey, const std::string& fcgi);

// The lines of the working directory's var/qevdrk_fcgi/fcgi.prom that are the fast mode's
// series, while its master holds its lock; empty otherwise. Follows no symbolic link.
std::string FastModeLines();

// The exposition of the working directory, a panel root.
std::string Exposition(double stuck_after);

// Writes the exposition of the working directory to `dir`/qevdrk.prom (mode 0644) atomically:
// a scraper reads the old file or the new one. `dir` must be absolute, or relative to the
// working directory. False with `*fault` saying why when it cannot be written.
bool WriteTextfile(const std::string& dir, double stuck_after, std::string* fault);

// `path` made absolute against the working directory (no link resolved), so that it keeps
// naming the same place after the tool enters the panel root.
std::string Absolute(const std::string& path);

}  // namespace spool_metrics
