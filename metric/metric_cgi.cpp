// The metric-collecting CGI plug-in: one request per process. It authorizes the caller,
// reads one JSON object (or a batch of them) from the POST body, adds the caller's address as "ip"
// and appends it as one compact line to the spool file "var/qevdrk_metric/metric.tmp", which is
// moved aside as "metric_<seconds>" once it is too large or too old, for shippers to take.

#include <json/json.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "drk/date.h"
#include "drk/env.h"
#include "drk/err.h"
#include "drk/file.h"
#include "drk/log.h"
#include "drk/str.h"
#include "drk/utf8.h"
#include "drk/xml.h"
#include "metric/counters.h"
#include "metric/metric_cgi.h"
#include "metric/payload_cgi.h"
#include "metric/spool.h"
#include "metric/spool_rotation.h"

namespace {

const drk_log::Module log_module("metric_cgi", "qevdrk");

constexpr char kProduct[] = "qevdrk";

// What the 503 replies tell a client to wait before it sends again: a failed save is most
// often a passing fault (a lock held for long, a file system in trouble); a spool below its
// floor waits for a shipper or an operator.
constexpr int kRetryAfterFailedSeconds = 10;
constexpr int kRetryAfterFullSeconds = 60;

// The most of a body or of the rendered metrics that a log line quotes: a log line costs
// about this much whatever the body, and the log's cap holds.
constexpr size_t kLogExcerptBytes = 1024;

// `text` as a log line quotes it: its first kLogExcerptBytes bytes, and how many were left out.
std::string LogExcerpt(const std::string& text) {
  if (text.size() <= kLogExcerptBytes) return text;
  return text.substr(0, kLogExcerptBytes) + "... (" +
         std::to_string(text.size() - kLogExcerptBytes) + " more bytes left out)";
}

// What the request in hand came to, for its count: cleared by qevmain before each request
// (a long-lived process serves many), filled in by SaveMetric and SaveLines.
struct Tally {
  bool authorized = false;  // past the access check
  bool full = false;        // refused for the free-space floor
  bool counted = false;     // by its save, under the lock the save held
  uint64_t metrics = 0;     // stored
};
Tally tally;

// How long a request that saves nothing waits for the spool lock to count itself: a save
// holds it for a moment, and a count is not worth a longer wait.
constexpr std::chrono::milliseconds kCountLockWait{200};

// The outcome of the request whose tally is in hand: `failure` is what it threw, or null.
metric_counters::Outcome OutcomeOf(const std::exception* failure) {
  using metric_counters::Outcome;
  if (failure == nullptr) return tally.metrics > 0 ? Outcome::kStored : Outcome::kEmpty;
  if (!tally.authorized) return Outcome::kRefused;
  if (tally.full) return Outcome::kFull;
  if (dynamic_cast<const drk_err::Unavailable*>(failure) != nullptr) return Outcome::kFailed;
  // The framework's other errors refuse the body as it is; anything else is a fault of ours.
  if (dynamic_cast<const drk_err::Error*>(failure) != nullptr) return Outcome::kInvalid;
  return Outcome::kFailed;
}

// Counts the request in the counters of `spool`, which holds the lock.
void CountLocked(const metric_spool::Spool& spool, metric_counters::Outcome outcome,
                 uint64_t metrics, uint64_t bytes) {
#ifdef QEVDRK_BENCH_UNCOUNTED
  // The benchmarks' baseline of what counting costs a request: the same plug-in without it.
  (void)spool, (void)outcome, (void)metrics, (void)bytes;
#else
  metric_counters::Count(spool, outcome, metrics, bytes);
#endif
  tally.counted = true;
}

// Counts a request that its save has not counted: it takes the spool lock for it, which
// costs such a request an open or two more. A caller that was refused makes nothing, so its
// request is counted only once the spool directory exists; an authorized one makes the
// directory as a save would.
void CountRequest(const std::exception* failure) {
  if (tally.counted) return;
  try {
    metric_spool::Spool& spool = metric_spool::ProcessSpool();
    if (!spool.Open(tally.authorized) || !spool.TryLock(kCountLockWait)) return;
    CountLocked(spool, OutcomeOf(failure), 0, 0);
    spool.Unlock();
  } catch (const std::exception& e) {
    DRK_LOG(log_module, drk_log::kWarning, "Request not counted: %s", e.what());
  }
}

// Writes all of `text` to standard output. A client that has gone away is no concern of
// the request: what was stored stays stored.
void WriteStdout(const std::string& text) { drk_file::WriteAll(STDOUT_FILENO, text); }

// What one save found and did under the spool lock, logged once the lock is released.
struct SaveReport {
  metric_spool::FileState found;
  RotateReport rotation;
  bool removed_leftover = false;
};

void LogSave(const SaveReport& r) {
  if (r.found.cut_bytes > 0) {
    DRK_LOG(log_module, drk_log::kWarning, "Cut %llu bytes of an unfinished last line off '%s'",
            static_cast<unsigned long long>(r.found.cut_bytes), SpoolPath().c_str());
  }
  if (r.found.removed_empty) {
    DRK_LOG(log_module, drk_log::kWarning, "Removed the empty spool file '%s'",
            SpoolPath().c_str());
  }
  LogRotation(r.rotation);
  if (r.removed_leftover) {
    DRK_LOG(log_module, drk_log::kWarning,
            "Removed '%s', left by a process that died while making a spool file",
            metric_spool::PathOf(metric_spool::kNewFile).c_str());
  }
}

// Refuses a save of `bytes` that would leave less free space on the spool's file system than
// the floor: the client is told to send again later. One fstatvfs on the spool directory the
// save holds open, outside the lock.
void KeepAboveTheFloor(const metric_spool::Spool& spool, size_t bytes) {
  const metric_spool::MinFree& floor = metric_spool::ProcessMinFree();
  if (!floor.percent_of && floor.bytes == 0) return;
  const metric_spool::FreeSpace space = spool.Space();
  const uint64_t limit = floor.FloorOf(space.total);
  if (space.free >= limit && space.free - limit >= bytes) return;
  tally.full = true;
  DRK_LOG(log_module, drk_log::kError,
          "The spool's file system has %llu bytes free, below the floor of %llu bytes (%s=%s) "
          "with this save's %zu: nothing stored",
          static_cast<unsigned long long>(space.free), static_cast<unsigned long long>(limit),
          metric_spool::kMinFreeSetting, floor.text.c_str(), bytes);
  throw drk_err::Unavailable("metric_cgi", "the spool is full, try again later",
                             kRetryAfterFullSeconds);
}

}  // namespace

bool LockSpool(metric_spool::Spool& spool, bool create) {
  // One lock, on the spool directory, covers the whole of a save: the repair of an
  // unfinished last line, the rotation test and move, the creation of a spool file with its
  // header, and the append. So a rotated file never takes another line, no two processes
  // rotate the same file, and every spool file starts with its header. The directory is
  // never renamed, so the lock always guards the live spool file, whatever rotation does to
  // the file itself.
  if (!spool.Open(create)) return false;
  spool.Lock();
  return true;
}

void Save(const Json::Value& metric) { Save(std::vector<Json::Value>{metric}); }

void Save(const std::vector<Json::Value>& metrics) {
  // Rendering needs no lock; do it first to keep the locked section short.
  Json::FastWriter writer;
  std::string text;
  for (const Json::Value& metric : metrics) text += str::Trim(writer.write(metric)) + "\n";
  SaveLines(std::move(text), metrics.size());
}

void SaveLines(std::string text, size_t count) {
  if (count == 0) return;
  metric_spool::Spool& spool = metric_spool::ProcessSpool();
  spool.Open(true);
  KeepAboveTheFloor(spool, text.size());
  spool.Lock();
  SaveReport report;
  std::exception_ptr failure;
  try {
    metric_spool::FileState state = spool.Examine();
    report.found = state;
    Rotate(spool, state, &report.rotation);
    if (!state.exists) state = spool.Create(&report.removed_leftover);
    spool.Append(state, text);
  } catch (...) {
    failure = std::current_exception();
  }
  // Counted under the lock the save holds anyway: the save's own count costs no lock.
  if (failure) {
    CountLocked(spool, metric_counters::Outcome::kFailed, 0, 0);
  } else {
    CountLocked(spool, metric_counters::Outcome::kStored, count, text.size());
  }
  spool.Unlock();
  // The log lines of a save are written once the lock is given up, to keep it short.
  LogSave(report);
  if (failure) std::rethrow_exception(failure);
  tally.metrics += count;

  text.pop_back();
  DRK_DEBUG(log_module, "Save metric: '%s'", LogExcerpt(text).c_str());
}

Json::Value ParseMetric(const std::string& payload) {
  Json::Value metric(Json::nullValue);
  Json::Reader reader;
  if (!reader.parse(payload, metric, true)) {
    DRK_DEBUG(log_module, "Metric in param not found. Try next param. Value %s",
              LogExcerpt(payload).c_str());
    // What the parser built before it stopped is a fragment of the body: never store it.
    return Json::Value(Json::nullValue);
  }
  return metric;
}

namespace {

// Skips white space and comments (which the JSON reader accepts between tokens) from `at`;
// answers the first position past them. An unterminated block comment is no blank.
size_t SkipBlank(const std::string& text, size_t at) {
  while (at < text.size()) {
    const char c = text[at];
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++at;
    } else if (c == '/' && text.compare(at, 2, "//") == 0) {
      at = text.find('\n', at);
      if (at == std::string::npos) return text.size();
    } else if (c == '/' && text.compare(at, 2, "/*") == 0) {
      const size_t end = text.find("*/", at + 2);
      if (end == std::string::npos) return at;
      at = end + 2;
    } else {
      break;
    }
  }
  return at;
}

enum class Parsed { kValue, kBroken, kTooDeep };

// Parses the one JSON text that starts at `at` (after blanks) into `*value`; `*end` gets the
// position just past it. The reader stops after the first value and ignores what follows,
// which is what lets a body hold several texts.
// `reader` is reused from text to text: each parse starts afresh, and a batch of many small
// texts does not pay for a reader's buffers every time.
Parsed ParseText(Json::Reader& reader, const std::string& text, size_t at, Json::Value* value,
                 size_t* end) {
  *value = Json::Value(Json::nullValue);
  try {
    if (!reader.parse(text.data() + at, text.data() + text.size(), *value, true)) {
      return Parsed::kBroken;
    }
  } catch (const Json::Exception& e) {
    // The reader refuses nesting beyond its stack limit by throwing.
    DRK_LOG(log_module, drk_log::kWarning, "Body refused by the JSON reader: %s", e.what());
    return Parsed::kTooDeep;
  }
  // A text that parses takes at least one byte; anything else would leave the caller's loop
  // where it was.
  if (value->getOffsetLimit() <= 0) return Parsed::kBroken;
  *end = at + static_cast<size_t>(value->getOffsetLimit());
  return Parsed::kValue;
}

// Refuses the batch's item `number` (counting from 1) unless it is a non-empty object.
void CheckItem(const Json::Value& item, size_t number) {
  const std::string which = "item " + std::to_string(number) + " of the batch ";
  if (!item.isObject()) throw drk_err::Error("metric_cgi", which + "is not a JSON object");
  if (item.empty()) throw drk_err::Error("metric_cgi", which + "is an empty object");
}

}  // namespace

namespace {

// Walks the elements of the array that starts at `at` ('['), handing each to `each`: `*end`
// gets the position past its ']'. Every element is parsed on its own, so no tree of the whole
// array is built. The first element that is no non-empty object is reported only once the
// whole array is known to be valid JSON, as a parse of the whole array would report it.
void WalkArray(Json::Reader& reader, const std::string& text, size_t at, size_t* end,
               const std::function<void(Json::Value&)>& each) {
  std::exception_ptr bad_item;  // the refusal of the first bad element
  size_t next = SkipBlank(text, at + 1);
  if (next < text.size() && text[next] == ']') {
    *end = next + 1;
    return;
  }
  for (size_t number = 1;; ++number) {
    Json::Value item;
    size_t item_end = 0;
    switch (ParseText(reader, text, next, &item, &item_end)) {
      case Parsed::kValue:
        break;
      case Parsed::kBroken:
        throw drk_err::Error("metric_cgi", "the body is not valid JSON");
      case Parsed::kTooDeep:
        throw drk_err::Error("metric_cgi", "the metric is nested too deeply");
    }
    if (!bad_item) {
      try {
        CheckItem(item, number);
      } catch (const drk_err::Error&) {
        bad_item = std::current_exception();
      }
      if (!bad_item) each(item);
    }
    next = SkipBlank(text, item_end);
    if (next >= text.size()) throw drk_err::Error("metric_cgi", "the body is not valid JSON");
    if (text[next] == ']') break;
    if (text[next] != ',') throw drk_err::Error("metric_cgi", "the body is not valid JSON");
    next = SkipBlank(text, next + 1);
  }
  if (bad_item) std::rethrow_exception(bad_item);
  *end = next + 1;
}

}  // namespace

std::vector<Json::Value> ParseMetrics(const std::string& payload) {
  std::vector<Json::Value> metrics;
  ForEachMetric(payload, [&](Json::Value& metric) { metrics.push_back(std::move(metric)); });
  return metrics;
}

void ForEachMetric(const std::string& payload, const std::function<void(Json::Value&)>& each) {
  // Broken bytes become U+FFFD first: left to the reader, a lead byte would swallow the byte
  // after it ("\xC3" "A" read as U+00C1), changing the data and merging distinct keys.
  // A byte order mark, which some editors and Windows clients put first, is no part of the JSON.
  constexpr char kBom[] = "\xEF\xBB\xBF";
  std::string text = payload.compare(0, 3, kBom) == 0 ? payload.substr(3) : payload;
  const size_t repaired = drk_utf8::Repair(text);
  if (repaired > 0) {
    DRK_LOG(log_module, drk_log::kWarning,
            "Replaced %zu ill-formed UTF-8 sequences in the body with U+FFFD", repaired);
  }
  // Nothing but blanks: nothing to store, and nothing failed.
  const size_t start = SkipBlank(text, 0);
  if (start == text.size()) return;
  Json::Reader reader;
  size_t end = 0;
  if (text[start] == '[') {
    // One array: a batch of its elements, walked one by one. Anything after it makes the body
    // a batch of texts whose first item, the array, is no object.
    WalkArray(reader, text, start, &end, each);
    const size_t next = SkipBlank(text, end);
    if (next == text.size()) return;
    if (std::string("}],:").find(text[next]) != std::string::npos) {
      throw drk_err::Error("metric_cgi", "the body is not valid JSON");
    }
    throw drk_err::Error("metric_cgi", "item 1 of the batch is not a JSON object");
  }
  Json::Value first;
  switch (ParseText(reader, text, start, &first, &end)) {
    case Parsed::kValue:
      break;
    case Parsed::kBroken:
      // Not JSON at all (a form, XML, plain text, a compressed body sent without its
      // Content-Encoding) or a text cut short: nothing is stored, and the client must know.
      DRK_DEBUG(log_module, "Metric in param not found. Try next param. Value %s",
                LogExcerpt(payload).c_str());
      throw drk_err::Error("metric_cgi", "the body is not valid JSON");
    case Parsed::kTooDeep:
      throw drk_err::Error("metric_cgi", "the metric is nested too deeply");
  }
  size_t next = SkipBlank(text, end);
  // A closing bracket or a separator where a second text would start belongs to no text of a
  // batch: the body is one malformed text ({"a":1}} or {"a":1},{"b":2}).
  if (next < text.size() && std::string("}],:").find(text[next]) != std::string::npos) {
    throw drk_err::Error("metric_cgi", "the body is not valid JSON");
  }
  if (next == text.size()) {
    // One JSON text: an object is one metric.
    if (first.empty()) return;  // null and {} carry no metric
    if (!first.isObject()) throw drk_err::Error("metric_cgi", "the metric is not a JSON object");
    each(first);
    return;
  }
  // More than blanks after the first text: a batch of texts, such as NDJSON, each parsed and
  // handed on by itself. Every item must be a non-empty object, or nothing of the body is
  // stored.
  CheckItem(first, 1);
  each(first);
  first = Json::Value();
  for (size_t number = 2; next < text.size(); ++number) {
    Json::Value item;
    switch (ParseText(reader, text, next, &item, &end)) {
      case Parsed::kValue:
        break;
      case Parsed::kBroken:
        throw drk_err::Error("metric_cgi",
                             "item " + std::to_string(number) + " of the batch is not valid JSON");
      case Parsed::kTooDeep:
        throw drk_err::Error(
            "metric_cgi", "item " + std::to_string(number) + " of the batch is nested too deeply");
    }
    CheckItem(item, number);
    each(item);
    next = SkipBlank(text, end);
  }
}

void AddFields(Json::Value& metric) { metric["ip"] = Json::Value(drk_env::GetEnv("REMOTE_ADDR")); }

void WriteOuotput() {
  Json::Value status(Json::nullValue);
  status["status"] = "success";
  Json::FastWriter writer;
  WriteStdout("Content-Type: application/json\n\n" + writer.write(status));
}

int SaveMetric(qev_payload_cgi::PayloadCgi& cgi) {
  DRK_DEBUG(log_module, "CGI started");
  cgi.SetDrkName(kProduct);
  cgi.Authorize(qev_cgi::Cgi::AuthInfo::kBearerToken);
  if (cgi.auth().level <= 1) throw drk_err::Error("metric_cgi", "access_denied");
  tally.authorized = true;

  const std::string payload = cgi.GetPayload();
  DRK_DEBUG(log_module, "Raw payload %s", LogExcerpt(payload).c_str());
  // Each metric is rendered as soon as it is parsed, and its tree let go: a batch costs about
  // its rendered lines, never a tree of all its items.
  Json::FastWriter writer;
  std::string lines;
  size_t count = 0;
  const Json::Value ip(drk_env::GetEnv("REMOTE_ADDR"));
  ForEachMetric(payload, [&](Json::Value& metric) {
    metric["ip"] = ip;  // AddFields, with the address read once
    // The writer's text is the compact line and its newline; a single metric's is taken
    // over as it is, not copied.
    std::string line = writer.write(metric);
    metric = Json::Value();
    if (line.empty() || line.back() != '\n') line += '\n';
    if (lines.empty()) {
      lines = std::move(line);
    } else {
      lines += line;
    }
    ++count;
  });
  if (count > 0) {
    if (count > 1) DRK_DEBUG(log_module, "Batch of %zu metrics", count);
    try {
      SaveLines(std::move(lines), count);
    } catch (const drk_err::Unavailable&) {
      throw;  // its own words for the client, already logged
    } catch (const std::exception& e) {
      // The client learns that nothing was stored, so it can send the body again; the
      // operator finds the operation, the path and the system's reason in the log.
      DRK_LOG(log_module, drk_log::kError, "Save failed, %zu metric(s) not stored: %s", count,
              e.what());
      throw drk_err::Unavailable(
          "metric_cgi",
          count == 1 ? "the metric could not be stored" : "the batch could not be stored",
          kRetryAfterFailedSeconds);
    }
  }
  WriteOuotput();
  DRK_DEBUG(log_module, "CGI ended");
  return 0;
}

extern "C" __attribute__((visibility("default"))) int qevmain(int argc, char** argv) {
  (void)argc;
  drk_log::Init("metric_cgi", 9);
  tally = Tally();
  const std::string program = str::Str(str::u16string(argv && argv[0] ? argv[0] : ""));
  qev_payload_cgi::PayloadCgi cgi(program, kProduct);
  int result = 0;
  try {
    result = SaveMetric(cgi);
    CountRequest(nullptr);
  } catch (const std::exception& e) {
    CountRequest(&e);
    static const drk_log::Module cgi_log("cgi", kProduct);
    // The framework's errors carry messages meant for the client. Anything else (the JSON
    // library's, the standard library's) would show the client our internals: it gets a
    // plain message, and the log keeps the original.
    std::string message = e.what();
    if (dynamic_cast<const drk_err::Error*>(&e) == nullptr) {
      DRK_LOG(cgi_log, drk_log::kError, "Request failed: %s", message.c_str());
      message = "metric_cgi: the request could not be handled";
    }
    drk_xml::Xml doc;
    doc.GetRoot().AppendChild("error", message);
    DRK_LOG(cgi_log, drk_log::kError, "%s", message.c_str());
    // What the client may send again gets 503, so that any HTTP client's retry logic sees it;
    // every other refusal keeps status 200.
    std::string head;
    if (const auto* again = dynamic_cast<const drk_err::Unavailable*>(&e)) {
      head =
          "Status: 503 Service Unavailable\nRetry-After: " + std::to_string(again->retry_after()) +
          "\n";
    }
    WriteStdout(head + "Content-Type: text/xml\n\n" + doc.Str(false));
  }
  return result;
}
