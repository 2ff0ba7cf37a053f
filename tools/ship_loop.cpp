#include "tools/ship_loop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "drk/file.h"
#include "metric/spool.h"
#include "metric/spool_reader.h"
#include "tools/retry_policy.h"
#include "tools/ship_file.h"
#include "tools/ship_lock.h"
#include "tools/ship_log.h"
#include "tools/ship_state.h"
#include "tools/ship_stop.h"
#include "tools/spool_metrics.h"

namespace spool_ship {
namespace {

constexpr int kDone = kShipDone;
constexpr int kFailed = kShipFailed;

// When the series call a file that fails to ship stuck: as check does by default.
constexpr double kStuckAfter = 600;

// ---- the seal ----

enum class Sealed { kDone, kNameTaken, kFailed };

// Moves the spool file aside as a save would when it is due; with `drain` also when it is
// not due yet; with `max_age_ms` 0 or more also when it holds metrics and is that old. The
// spool lock is held only for the move.
Sealed SealOnce(bool drain, int64_t max_age_ms) {
  try {
    const metric_spool::SealReport report = metric_spool::Seal(drain, max_age_ms);
    if (report.result != metric_spool::SealReport::kNotMoved) return Sealed::kDone;
    // Due, but the rotated name of this second is taken: the next round moves it.
    if (report.rotation.move_error == EEXIST) return Sealed::kNameTaken;
    Log("%s: due, but not moved: %s", SpoolPath().c_str(),
        std::strerror(report.rotation.move_error));
  } catch (const std::exception& e) {
    Log("%s: cannot seal: %s", SpoolPath().c_str(), e.what());
  }
  return Sealed::kFailed;
}

// Seals; with `drain`, tries again as `policy` says for a free rotated name, so that the
// spool file is moved aside also when a rotation took this second's name.
bool SealSpool(bool drain, int64_t max_age_ms, const RetryPolicy& policy) {
  for (int attempt = 0;; ++attempt) {
    const Sealed s = SealOnce(drain, max_age_ms);
    if (s == Sealed::kDone) return true;
    if (s == Sealed::kFailed) return false;
    double wait = 0;
    if (!drain || !policy.SealRetry(attempt, &wait)) return true;  // it stays for the next round
    if (StopWithin(wait)) return true;
  }
}

// ---- the shipper's own directories ----

// Makes kShipDir (0750) when it is missing; answers why it cannot be used, or "".
std::string ShipDirFault() {
  struct stat st;
  if (::mkdir(kShipDir, 0750) != 0 && errno != EEXIST) {
    return std::string("cannot make ") + kShipDir + ": " + std::strerror(errno);
  }
  if (::lstat(kShipDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::string(kShipDir) + " is no directory";
  }
  return "";
}

// Whether kRejectedDir is there, or can be made when a line is refused.
std::string RejectedDirFault() {
  struct stat st;
  if (::lstat(kRejectedDir, &st) == 0) {
    return S_ISDIR(st.st_mode) ? "" : std::string(kRejectedDir) + " is no directory";
  }
  if (::access("var", W_OK) != 0) {
    return std::string("cannot make ") + kRejectedDir + " when a line is refused: var/ " +
           std::strerror(errno);
  }
  return "";
}

std::string HostName() {
  char name[256] = "";
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

// The series of `qevdrk-spool metrics`, for node_exporter, after a pass. A failure to write
// them stops no shipping.
void WriteTextfile(const Options& options) {
  if (options.textfile_dir.empty()) return;
  std::string fault;
  if (!spool_metrics::WriteTextfile(options.textfile_dir, kStuckAfter, &fault)) {
    Log("cannot write the series for node_exporter: %s", fault.c_str());
  }
}

}  // namespace

int ShipLoop(const Options& options, Sink& sink) {
  if (!drk_file::Exists("var")) {
    Log("no var/ below the panel root yet, nothing to ship");
    return options.follow ? kFailed : kDone;
  }
  for (const std::string& fault : {ShipDirFault(), RejectedDirFault()}) {
    if (fault.empty()) continue;
    Log("%s; the shipper's directories %s and %s must belong to its user (the plug-in's): "
        "install -d -o USER -g USER -m 0750 %s %s",
        fault.c_str(), kShipDir, kRejectedDir, kShipDir, kRejectedDir);
    return kFailed;
  }
  RetryPolicy policy(options.max_backoff);
  const int lock_fd = LockShipper(options.wait, policy);
  if (lock_fd < 0) return StopRequested() ? kDone : kFailed;

  ShipState state;
  std::string fault;
  if (!LoadState(kStateFile, &state, &fault) && !fault.empty()) {
    Log("%s; starting with a new state", fault.c_str());
  }
  state.pid = static_cast<int>(::getpid());
  state.started = Now();

  FileShipper shipper(sink, options, HostName(), state);
  shipper.Save();

  const bool by_age = options.follow || options.max_delay_given;
  const int64_t max_age_ms = by_age ? std::llround(options.max_delay * 1000) : -1;
  if (options.follow) {
    Log("shipping %s to %s%s%s every %g s, sealing a spool file %g s old", SpoolDir().c_str(),
        options.url.c_str(), options.proxy.empty() ? "" : " through the proxy ",
        options.proxy.c_str(), options.interval, options.max_delay);
  }
  int status = kDone;
  int failures = 0;
  while (true) {
    if (!SealSpool(options.drain, max_age_ms, policy)) status = kFailed;
    std::vector<metric_spool::RotatedFile> files = metric_spool::ListRotated();
    shipper.Order(&files);
    for (const metric_spool::RotatedFile& file : files) {
      if (StopWithin(0)) {
        if (!options.follow) status = kFailed;  // files are left behind
        break;
      }
      Outcome outcome;
      while ((outcome = shipper.ShipFile(file.name)) == Outcome::kFailed && options.follow &&
             !StopRequested()) {
        const std::optional<std::chrono::milliseconds> asked = shipper.FailureDelay();
        const double wait = policy.RetryWait(++failures, asked);
        ++state.retries;
        // While the store is down the round does not end: the series tell of each failure.
        shipper.Save();
        WriteTextfile(options);
        Log("retry %d of %s in %.1f s%s", failures, metric_spool::PathOf(file.name).c_str(), wait,
            asked ? " (the store's Retry-After)" : "");
        if (StopWithin(wait)) break;
      }
      if (outcome == Outcome::kFailed) {
        status = kFailed;
        break;  // once: this file and every later one stay; --follow: stopping
      }
      failures = 0;
    }
    shipper.Save();
    WriteTextfile(options);
    if (!options.follow || StopWithin(options.interval)) break;
  }
  if (StopRequested() && options.follow) {
    Log("stopped");
    status = kDone;
  }
  shipper.Save();
  ::close(lock_fd);
  return status;
}

}  // namespace spool_ship
