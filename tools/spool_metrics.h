// qevdrk-spool metrics: the health of a panel root's plug-in, spool and shipper in the
// Prometheus text exposition format (0.0.4), for a scrape through node_exporter's textfile
// collector (DIR/qevdrk.prom, and the shipper's DIR/qevdrk_ship.prom) or any other reader. The
// figures are check's (tools/spool_survey.h), the plug-in's request counters (metric/counters.h)
// and the shipper's state (tools/ship_state.h); while the fast mode's master runs, its own series
// are added from var/qevdrk_fcgi/fcgi.prom.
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

// The files written into a textfile directory: every series but the shipper's, by `metrics
// --textfile` (the seal's, every minute); the shipper's own, by `ship --textfile` after each
// pass. Each family is in one file only, so node_exporter serves no series twice, and each
// file's age tells of its own writer.
inline constexpr char kTextfileName[] = "qevdrk.prom";
inline constexpr char kShipTextfileName[] = "qevdrk_ship.prom";

// Which series: all of them (standard output), all but the shipper's (qevdrk.prom), or the
// shipper's alone (qevdrk_ship.prom).
enum class Part { kAll, kSpool, kShip };

// The fast mode's series as read, and whether this user could read them (no fast mode, or
// no master running, is read: there is nothing to show).
struct FastMode {
  std::string lines;  // whole lines, or empty
  bool read = true;
};

// The series of `part` for a survey and the fast mode's lines. A source the survey could not
// read has its series left out, and qevdrk_metrics_source_up{source} 0.
std::string Render(const spool_survey::Survey& survey, const FastMode& fcgi, Part part);

// The lines of the working directory's var/qevdrk_fcgi/fcgi.prom that are the fast mode's
// series, while its master holds its lock; none otherwise. Follows no symbolic link.
FastMode FastModeLines();

// The exposition of `part` of the working directory, a panel root.
std::string Exposition(double stuck_after, Part part);

// Writes the exposition of `part` (kSpool or kShip) of the working directory to
// `dir`/qevdrk.prom or `dir`/qevdrk_ship.prom (mode 0644) atomically: a scraper reads the old
// file or the new one. `dir` must be absolute, or relative to the working directory. False
// with `*fault` saying why when it cannot be written.
bool WriteTextfile(const std::string& dir, double stuck_after, Part part, std::string* fault);

// `path` made absolute against the working directory (no link resolved), so that it keeps
// naming the same place after the tool enters the panel root.
std::string Absolute(const std::string& path);

}  // namespace spool_metrics
