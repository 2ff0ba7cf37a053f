#include "tools/spool_ship.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drk/file.h"
#include "metric/spool.h"
#include "metric/spool_reader.h"
#include "tools/http_sink.h"
#include "tools/retry_policy.h"
#include "tools/ship_lock.h"
#include "tools/ship_log.h"
#include "tools/ship_options.h"
#include "tools/ship_sink.h"
#include "tools/ship_stop.h"

namespace spool_ship {

const char kUsage[] =
    "qevdrk-spool ship [--follow] [--interval SECONDS] [--drain] [--wait]\n"
    "                         [--header-file FILE] [--cacert FILE] [--connect-timeout SECONDS]\n"
    "                         [--timeout SECONDS] [--max-backoff SECONDS] [--plain-http]\n"
    "                         URL [ROOT]\n";

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

constexpr char kRejectedDir[] = "var/qevdrk_rejected";
// How much of a store's answer a log line quotes.
constexpr size_t kAnswerQuote = 300;

// ---- the seal ----

enum class Sealed { kDone, kNameTaken, kFailed };

// Moves the spool file aside as a save would when it is due; with `drain` also when it is
// not due yet. The spool lock is held only for the move.
Sealed SealOnce(bool drain) {
  try {
    const metric_spool::SealReport report = metric_spool::Seal(drain);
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
bool SealSpool(bool drain, const RetryPolicy& policy) {
  for (int attempt = 0;; ++attempt) {
    const Sealed s = SealOnce(drain);
    if (s == Sealed::kDone) return true;
    if (s == Sealed::kFailed) return false;
    double wait = 0;
    if (!drain || !policy.SealRetry(attempt, &wait)) return true;  // it stays for the next round
    if (StopWithin(wait)) return true;
  }
}

// ---- one file ----

enum class Outcome { kShipped, kRejected, kFailed };

class Shipper {
 public:
  explicit Shipper(Sink& sink) : sink_(sink) {}

  // Gives the rotated file `name` to the sink and removes it once delivered; a refused file
  // goes to kRejectedDir.
  Outcome ShipFile(const std::string& name);

 private:
  Outcome Deliver(const std::string& name, Batch batch);
  Outcome Reject(const std::string& name, const std::string& why);

  Sink& sink_;
  // Files the store accepted that could not be removed: never sent again, only removed.
  std::set<std::string> delivered_;
};

Outcome Shipper::ShipFile(const std::string& name) {
  const std::string path = metric_spool::PathOf(name);
  if (delivered_.count(name) == 0) {
    std::string text;
    const char* step = "";
    if (!metric_spool::ReadFileAt(AT_FDCWD, path, &text, nullptr, &step)) {
      if (errno == ENOENT) return Outcome::kShipped;  // gone meanwhile
      Log("failed %s: cannot %s: %s", path.c_str(), step, std::strerror(errno));
      return Outcome::kFailed;
    }
    Batch batch;
    batch.source = path;
    batch.lines = metric_spool::MetricLines(text, &batch.count);
    if (batch.count > 0) {
      const Outcome outcome = Deliver(name, std::move(batch));
      if (outcome != Outcome::kShipped) return outcome;
    } else {
      Log("shipped %s lines=0 bytes=0 ms=0 (no metric lines, nothing sent)", path.c_str());
    }
    delivered_.insert(name);
  }
  // The store has the lines; a shipper that dies before this removal sends them again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Log("%s: delivered, but cannot be removed: %s; it is removed, not sent again, on the next "
        "try",
        path.c_str(), std::strerror(errno));
    return Outcome::kFailed;
  }
  delivered_.erase(name);
  return Outcome::kShipped;
}

// Hands the batch of `name` to the sink and logs the answer; kShipped once it is delivered.
Outcome Shipper::Deliver(const std::string& name, Batch batch) {
  const auto start = std::chrono::steady_clock::now();
  const Answer a = sink_.Deliver(batch);
  const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  const char* path = batch.source.c_str();
  const size_t lines = batch.count, bytes = batch.lines.size();
  if (!a.replied) {
    Log("failed %s lines=%zu bytes=%zu ms=%ld: no reply: %s", path, lines, bytes, ms,
        Quote(a.error, kAnswerQuote).c_str());
    return Outcome::kFailed;
  }
  const std::string answer = Quote(a.excerpt, kAnswerQuote);
  switch (a.verdict) {
    case Answer::kDelivered:
      Log("shipped %s lines=%zu bytes=%zu ms=%ld status=%ld", path, lines, bytes, ms, a.status);
      return Outcome::kShipped;
    case Answer::kRefused:
      return Reject(name, "status " + std::to_string(a.status) + ", answer '" + answer + "'");
    case Answer::kRetryLater:
      break;
  }
  Log("failed %s lines=%zu bytes=%zu ms=%ld: status %ld, answer '%s'", path, lines, bytes, ms,
      a.status, answer.c_str());
  return Outcome::kFailed;
}

Outcome Shipper::Reject(const std::string& name, const std::string& why) {
  const std::string from = metric_spool::PathOf(name);
  if (::mkdir(kRejectedDir, 0750) != 0 && errno != EEXIST) {
    Log("%s: refused by the store (%s), but %s cannot be made: %s; left in place", from.c_str(),
        why.c_str(), kRejectedDir, std::strerror(errno));
    return Outcome::kFailed;
  }
  struct stat st;
  if (::lstat(kRejectedDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    Log("%s: refused by the store (%s), but %s is no directory; left in place", from.c_str(),
        why.c_str(), kRejectedDir);
    return Outcome::kFailed;
  }
  // Never over an earlier rejected file of the same name.
  for (int n = 0; n < 100; ++n) {
    const std::string to =
        drk_file::ConcatPath(kRejectedDir, n == 0 ? name : name + "." + std::to_string(n));
    if (drk_file::Move(from, to)) {
      Log("rejected %s: %s; moved to %s", from.c_str(), why.c_str(), to.c_str());
      return Outcome::kRejected;
    }
    if (errno != EEXIST) {
      Log("%s: refused by the store (%s), but not moved to %s: %s; left in place", from.c_str(),
          why.c_str(), to.c_str(), std::strerror(errno));
      return Outcome::kFailed;
    }
  }
  Log("%s: refused by the store (%s), but no free name in %s; left in place", from.c_str(),
      why.c_str(), kRejectedDir);
  return Outcome::kFailed;
}

// ---- the run ----

int Run(const Options& options) {
  HttpSettings settings;
  settings.url = options.url;
  if (!options.header_file.empty()) {
    std::string fault;
    if (!ReadHeaderFile(options.header_file, &settings.headers, &settings.secrets, &fault)) {
      Log("%s", fault.c_str());
      return kUsageError;
    }
  }
  if (!drk_file::Exists("var")) {
    Log("no var/ below the panel root yet, nothing to ship");
    return options.follow ? kFailed : kDone;
  }
  RetryPolicy policy(options.max_backoff);
  const int lock_fd = LockShipper(options.wait, policy);
  if (lock_fd < 0) return StopRequested() ? kDone : kFailed;

  settings.ca_file = options.ca_file;
  settings.connect_timeout_ms = std::lround(options.connect_timeout * 1000);
  settings.timeout_ms = std::lround(options.timeout * 1000);
  HttpSink sink(std::move(settings));
  Shipper shipper(sink);

  if (options.follow) {
    Log("shipping %s to %s every %g s", SpoolDir().c_str(), options.url.c_str(), options.interval);
  }
  int status = kDone;
  int failures = 0;
  while (true) {
    if (!SealSpool(options.drain, policy)) status = kFailed;
    for (const metric_spool::RotatedFile& file : metric_spool::ListRotated()) {
      if (StopWithin(0)) {
        if (!options.follow) status = kFailed;  // files are left behind
        break;
      }
      Outcome outcome;
      while ((outcome = shipper.ShipFile(file.name)) == Outcome::kFailed && options.follow) {
        const double wait = policy.Backoff(++failures);
        Log("retry %d of %s in %.1f s", failures, metric_spool::PathOf(file.name).c_str(), wait);
        if (StopWithin(wait)) break;
      }
      if (outcome == Outcome::kFailed) {
        status = kFailed;
        break;  // once: this file and every later one stay; --follow: stopping
      }
      failures = 0;
    }
    if (!options.follow || StopWithin(options.interval)) break;
  }
  if (StopRequested() && options.follow) {
    Log("stopped");
    status = kDone;
  }
  ::close(lock_fd);
  return status;
}

}  // namespace

int Main(const std::vector<std::string>& args, const std::string& usage) {
  Options options;
  std::string root;
  const std::string fault = ParseArgs(args, &options, &root);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\nqevdrk-spool ship: %s\n", usage.c_str(), fault.c_str());
    return kUsageError;
  }
  if (!root.empty() && ::chdir(root.c_str()) != 0) {
    std::fprintf(stderr, "qevdrk-spool: cannot enter '%s': %s\n", root.c_str(),
                 std::strerror(errno));
    return kUsageError;
  }
  const std::string not_root = metric_spool::PanelRootFault(root.empty() ? "." : root);
  if (!not_root.empty()) {
    std::fprintf(stderr, "qevdrk-spool ship: %s\n", not_root.c_str());
    return kUsageError;
  }
  // Stop signals wait, blocked, until the shipper looks for them between files; a write to a
  // connection the store closed gives an error, not SIGPIPE.
  BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    Log("%s", e.what());
    return kFailed;
  }
}

}  // namespace spool_ship
