/*
 * Turns a survey of the spool, the plug-in's counters and the shipper's state into Prometheus
 * text, with the fast mode's own series added at the end. Exposition gathers the data and hands it
 * to Render, which writes a group of families only when its source was read; WriteTextfile puts
 * that text in place of the old file and turns an exception into a fault string. FastModeLines
 * opens its directory by a relative path, so the process must be in the panel root before
 * Exposition runs.
 */
#include "tools/spool_metrics.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "drk/file.h"
#include "metric/counters.h"

namespace spool_metrics {
namespace {

// One family: its HELP and TYPE lines, then its samples.
class Family {
 public:
  // HELP and TYPE go out at construction and the samples follow in call order, so a family must
  // get all its samples before the next Family is made on the same string: the format wants a
  // family's lines together.
  Family(std::string* out, const char* name, const char* type, const char* help)
      : out_(out), name_(name) {
    *out_ += std::string("# HELP ") + name + " " + help + "\n";
    *out_ += std::string("# TYPE ") + name + " " + type + "\n";
  }
  void Sample(uint64_t value, const std::string& labels = "") {
    *out_ += name_ + labels + " " + std::to_string(value) + "\n";
  }
  // Three decimals, so 12.5 is written as 12.500; snprintf keeps the text within the buffer
  // whatever the value.
  void Sample(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    *out_ += name_ + " " + text + "\n";
  }

 private:
  // Borrowed: the string must outlive the Family.
  std::string* out_;
  std::string name_;
};

void Counter(std::string* out, const char* name, const char* help, uint64_t value) {
  Family(out, name, "counter", help).Sample(value);
}
void Gauge(std::string* out, const char* name, const char* help, uint64_t value) {
  Family(out, name, "gauge", help).Sample(value);
}
// With two overloads, a signed integer converts equally well to uint64_t and to double and the
// call would be ambiguous; that is why Render casts its signed figures.
void Gauge(std::string* out, const char* name, const char* help, double value) {
  Family(out, name, "gauge", help).Sample(value);
}

// Needs `at` to be no more than s.size(), or compare throws. A tail shorter than the prefix just
// compares unequal.
bool StartsWith(const std::string& s, size_t at, const char* prefix) {
  return s.compare(at, std::strlen(prefix), prefix) == 0;
}

// The whole lines of `text` that belong to the fast mode's families: its samples and their
// HELP and TYPE lines. A line with a control character is left out, so that no line of
// another writer can break the exposition that holds it.
std::string FastModeFamilies(const std::string& text) {
  std::string lines;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = text.find('\n', begin);
    if (end == std::string::npos) break;  // cut off by the cap, or still being written
    const bool ours = StartsWith(text, begin, "qevdrk_fcgi_") ||
                      StartsWith(text, begin, "# HELP qevdrk_fcgi_") ||
                      StartsWith(text, begin, "# TYPE qevdrk_fcgi_");
    bool plain = true;
    // Stops at the first control character, tab and carriage return included. The unsigned cast
    // matters: bytes from 0x80 up, as in UTF-8 help text, would be negative in a signed char and
    // fail the test.
    for (size_t i = begin; i < end && plain; ++i) {
      const unsigned char c = static_cast<unsigned char>(text[i]);
      plain = c >= 0x20 && c != 0x7f;
    }
    // The newline is copied too: a line from 10 with its newline at 14 gives 5 bytes. The result
    // is therefore empty or ends in a newline, and can be appended to other series as it is.
    if (ours && plain) lines.append(text, begin, end + 1 - begin);
    begin = end + 1;
  }
  return lines;
}

}  // namespace

// Builds the text group by group; kAll passes both the `!= kShip` and the `!= kSpool` tests and so
// gets each group that was read.
std::string Render(const spool_survey::Survey& s, const FastMode& fcgi, Part part) {
  std::string out;
  if (part != Part::kShip) {
    Family up(&out, "qevdrk_metrics_source_up", "gauge",
              "1 when this run could read the source, 0 when its user may not (its series are "
              "left out).");
    // Written even for a source that was not read, so that a reader can tell series left out from
    // series that never existed.
    up.Sample(s.counters_read ? 1 : 0, "{source=\"counters\"}");
    up.Sample(s.spool_read ? 1 : 0, "{source=\"spool\"}");
    up.Sample(s.ship_read ? 1 : 0, "{source=\"ship\"}");
    up.Sample(fcgi.read ? 1 : 0, "{source=\"fcgi\"}");
  }
  if (part != Part::kShip && s.counters_read) {
    Family requests(&out, "qevdrk_requests_total", "counter",
                    "Requests the plug-in answered, by what they came to.");
    // The index is both the place in the requests array and the Outcome's value, so the two must
    // keep the same order.
    for (size_t i = 0; i < metric_counters::kOutcomes; ++i) {
      const char* name = metric_counters::OutcomeName(static_cast<metric_counters::Outcome>(i));
      requests.Sample(s.counters.requests[i], std::string("{outcome=\"") + name + "\"}");
    }
    Counter(&out, "qevdrk_metrics_stored_total",
            "Metrics the plug-in stored (a batch counts each).", s.counters.metrics_stored);
    Counter(&out, "qevdrk_stored_bytes_total",
            "Bytes of metric lines the plug-in appended to the spool, newlines included.",
            s.counters.stored_bytes);
  }
  if (part != Part::kShip && s.spool_read) {
    Gauge(&out, "qevdrk_spool_live_bytes", "Size of the live spool file metric.tmp (0: none).",
          s.live_bytes);
    Gauge(&out, "qevdrk_spool_live_age_seconds",
          "Age of the live spool file's header date (0: no spool file).", s.live_age);
    Gauge(&out, "qevdrk_spool_backlog_files", "Rotated files waiting for a shipper.",
          static_cast<uint64_t>(s.backlog_files));
    Gauge(&out, "qevdrk_spool_backlog_bytes", "Bytes of the rotated files waiting for a shipper.",
          s.backlog_bytes);
    Gauge(&out, "qevdrk_spool_backlog_oldest_age_seconds",
          "Seconds since the oldest waiting rotated file was rotated (0: no backlog).",
          static_cast<uint64_t>(s.backlog_oldest_age));
  }
  if (part != Part::kShip && s.ship_read) {
    Gauge(&out, "qevdrk_spool_rejected_files",
          "Files of lines a store refused, in var/qevdrk_rejected/.",
          static_cast<uint64_t>(s.rejected_files));
    Gauge(&out, "qevdrk_spool_rejected_lines", "Lines in the files of var/qevdrk_rejected/.",
          static_cast<uint64_t>(s.rejected_lines));
  }
  // The free space has no source_up sample: when it was not read, these two series are simply
  // absent.
  if (part != Part::kShip && s.space_read) {
    Gauge(&out, "qevdrk_spool_free_bytes",
          "Bytes free to an unprivileged user on the spool's file system.", s.free_bytes);
    Gauge(&out, "qevdrk_spool_min_free_bytes",
          "The plug-in's free-space floor on the spool's file system (QEVDRK_SPOOL_MIN_FREE; 0: "
          "none).",
          s.min_free_bytes);
  }
  if (part != Part::kShip && s.spool_read) {
    Gauge(&out, "qevdrk_spool_problems",
          "Problems that qevdrk-spool check reports, in what this run could read.",
          static_cast<uint64_t>(s.problems.size()));
  }

  if (part != Part::kSpool && s.ship_read) {
    const spool_ship::ShipState& ship = s.ship;
    Gauge(&out, "qevdrk_ship_last_success_timestamp_seconds",
          "When the shipper last delivered a part, seconds since the epoch (0: never).",
          ship.last_success);
    Counter(&out, "qevdrk_ship_files_total", "Rotated files shipped whole and removed.",
            ship.files);
    Counter(&out, "qevdrk_ship_lines_total", "Metric lines delivered to the store.", ship.lines);
    Counter(&out, "qevdrk_ship_bytes_total", "Bytes of metric lines delivered to the store.",
            ship.bytes);
    Counter(&out, "qevdrk_ship_failures_total",
            "Deliveries that failed: no reply, or an answer to retry later.", ship.failures);
    Counter(&out, "qevdrk_ship_retries_total", "Waits of the shipper before a retry.",
            ship.retries);
    Counter(&out, "qevdrk_ship_rejected_lines_total",
            "Lines the store refused alone, set aside in var/qevdrk_rejected/.",
            ship.rejected_lines);
    Gauge(&out, "qevdrk_ship_stuck",
          "1 while a rotated file has failed to ship for longer than --stuck-after.",
          static_cast<uint64_t>(s.stuck ? 1 : 0));
  }
  // The shipper's file never carries the fast mode's lines; they belong to the other file, and a
  // family in both would be served twice.
  return part == Part::kShip ? out : out + fcgi.lines;
}

FastMode FastModeLines() {
  FastMode fast;
  const int dir = drk_file::OpenNoFollow(kFcgiDir, O_RDONLY | O_DIRECTORY);
  if (dir < 0) {
    // Only a missing directory counts as read; another error, such as a refused permission,
    // reports the source as down.
    fast.read = errno == ENOENT;  // no fast mode here: nothing to read
    return fast;
  }
  // The master holds its lock exclusively while it runs: a shared lock had at once means no
  // master, and its last series would be stale.
  const int lock = ::openat(dir, kFcgiLock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  const bool no_lock = lock < 0 && errno == ENOENT;
  // The probe asks for a shared lock so that two readers probing at once do not take each other
  // for the master. LOCK_NB makes flock fail at once with EWOULDBLOCK when the exclusive lock is
  // held, rather than wait for the master to end.
  const bool running = lock >= 0 && ::flock(lock, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  // Closing also drops the shared lock if the probe got it, so that a starting master is not kept
  // out for longer than the probe.
  if (lock >= 0) ::close(lock);
  fast.read = lock >= 0 || no_lock;
  const int fd =
      running ? ::openat(dir, kFcgiSeries, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1;
  // A running master whose series file is missing or is a symbolic link gives no lines but still
  // counts as read.
  if (running && fd < 0 && errno != ENOENT && errno != ELOOP) fast.read = false;
  struct stat st;
  // O_NONBLOCK keeps the open from hanging on a FIFO, and this test then keeps anything but a
  // regular file from being read.
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text(kFcgiMaxBytes, '\0');
    size_t got = 0;
    // A read may return less than asked, so it repeats until end of file, an error or the cap. A
    // line cut by the cap has no newline and FastModeFamilies drops it.
    while (got < text.size()) {
      const ssize_t n = ::read(fd, &text[got], text.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    text.resize(got);
    fast.lines = FastModeFamilies(text);
  }
  if (fd >= 0) ::close(fd);
  ::close(dir);
  return fast;
}

std::string Exposition(double stuck_after, Part part) {
  spool_survey::Settings settings;
  settings.stuck_after = stuck_after;
  // The shipper's part takes only the ship state, with no full survey and no look at the fast
  // mode.
  if (part == Part::kShip) return Render(spool_survey::TakeShipState(settings), FastMode(), part);
  return Render(spool_survey::Take(settings), FastModeLines(), part);
}

// To be called before the chdir into the panel root. An empty path stays empty rather than
// becoming the working directory, and the path comes back unchanged when getcwd fails.
std::string Absolute(const std::string& path) {
  if (path.empty() || path[0] == '/') return path;
  char cwd[4096];
  if (!::getcwd(cwd, sizeof cwd)) return path;
  return drk_file::ConcatPath(cwd, path);
}

bool WriteTextfile(const std::string& dir, double stuck_after, Part part, std::string* fault) {
  try {
    drk_file::ReplaceAttrs attrs;
    attrs.mode = 0644;
    const char* name = part == Part::kShip ? kShipTextfileName : kTextfileName;
    // The text is rendered before Replace is entered, so an exception while surveying leaves the
    // old file as it was.
    drk_file::Replace(drk_file::ConcatPath(dir, name), Exposition(stuck_after, part), attrs);
  } catch (const std::exception& e) {
    *fault = e.what();
    return false;
  }
  return true;
}

}  // namespace spool_metrics
