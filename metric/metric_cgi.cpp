// The metric-collecting CGI plug-in: one request per process. It authorizes the caller,
// reads one JSON object (or a batch of them) from the POST body, adds the caller's address as "ip"
// and appends it as one compact line to the spool file "var/qevdrk_metric/metric.tmp", which is
// moved aside as "metric_<seconds>" once it is too large or too old, for shippers to take.

#include <json/json.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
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
#include "metric/fast_lines.h"
#include "metric/health.h"
#include "metric/metric_cgi.h"
#include "metric/payload_cgi.h"
#include "metric/rate.h"
#include "metric/reply.h"
#include "metric/schema.h"
#include "metric/spool.h"

namespace {

const drk_log::Module log_module("metric_cgi", "qevdrk");

constexpr char kProduct[] = "qevdrk";

// The most of a body or of the rendered metrics that a log line quotes: a log line costs
// about this much whatever the body, and the log's cap holds.
constexpr size_t kLogExcerptBytes = 1024;

// `text` as a log line quotes it: its first kLogExcerptBytes bytes, and how many were left out.
std::string LogExcerpt(const std::string& text) {
  if (text.size() <= kLogExcerptBytes) return text;
  return text.substr(0, kLogExcerptBytes) + "... (" +
         std::to_string(text.size() - kLogExcerptBytes) + " more bytes left out)";
}

// Counts a request that its save has not counted, under the counters' own lock (never the
// spool lock, which a save may hold for long), which costs such a request the lock file's
// open when no save of this process opened it before. A caller that was refused makes
// nothing, so its request is counted only once the spool directory exists; an authorized one
// makes the directory as a save would.
void CountRequest(metric_reply::Outcome& outcome) {
  if (outcome.counted) return;
  const metric_counters::Outcome counter = metric_reply::RowOf(outcome.kind).outcome;
  try {
    metric_spool::Spool& spool = metric_spool::ProcessSpool();
    const bool authorized = counter != metric_counters::Outcome::kRefused;
    if (!spool.Open(authorized)) return;
#ifndef QEVDRK_BENCH_UNCOUNTED
    metric_counters::LogGate gate;
    metric_counters::Count(spool, counter, 0, 0, &gate);
    outcome.log = gate.log;
    outcome.quiet = gate.quiet;
#endif
  } catch (const std::exception& e) {
    DRK_LOG(log_module, drk_log::kWarning, "Request not counted: %s", e.what());
  }
}

// Writes all of `text` to standard output. A client that has gone away is no concern of
// the request: what was stored stays stored.
void WriteStdout(const std::string& text) { drk_file::WriteAll(STDOUT_FILENO, text); }

// What a save of `count` metrics rendered as `lines` (or a refusal of the rate) comes to for
// the request. The details of a failure go to the log; the client learns only whether to send
// again.
metric_reply::Outcome OutcomeOf(const metric_spool::SaveResult& saved, const std::string& lines,
                                size_t count) {
  using metric_reply::Kind;
  metric_reply::Outcome outcome;
  outcome.counted = saved.counted;
  outcome.log = saved.log;
  outcome.quiet = saved.quiet;
  switch (saved.kind) {
    case metric_spool::SaveResult::kStored:
      outcome.kind = Kind::kStored;
      DRK_DEBUG(log_module, "Save metric: '%s'",
                LogExcerpt(lines.substr(0, lines.size() - 1)).c_str());
      break;
    case metric_spool::SaveResult::kBelowFloor: {
      const metric_spool::MinFree& floor = metric_spool::ProcessMinFree();
      if (saved.log) {
        DRK_LOG(log_module, drk_log::kError,
                "The spool's file system has %llu bytes free, below the floor of %llu bytes "
                "(%s=%s) with this save's %zu: nothing stored",
                static_cast<unsigned long long>(saved.free),
                static_cast<unsigned long long>(saved.floor), metric_spool::kMinFreeSetting,
                floor.text.c_str(), saved.bytes);
      }
      outcome.kind = Kind::kSpoolFull;
      break;
    }
    case metric_spool::SaveResult::kLimited:
      outcome.kind = Kind::kLimited;
      outcome.retry_after = saved.retry_after;
      break;
    case metric_spool::SaveResult::kFailed:
      // The client learns that nothing was stored, so it can send the body again; the
      // operator finds the operation, the path and the system's reason in the log.
      if (saved.log) {
        DRK_LOG(log_module, drk_log::kError, "Save failed, %zu metric(s) not stored: %s", count,
                saved.why.c_str());
      }
      outcome.kind = count == 1 ? Kind::kNotStored : Kind::kBatchNotStored;
      break;
  }
  return outcome;
}

// Stores `count` metrics rendered as `lines`, within the rate of `rate_key` (0: none).
metric_reply::Outcome SaveLines(const std::string& lines, size_t count, uint64_t rate_key) {
  return OutcomeOf(metric_spool::ProcessSpool().Save(lines, count, rate_key), lines, count);
}

}  // namespace

void Save(const Json::Value& metric) { Save(std::vector<Json::Value>{metric}); }

void Save(const std::vector<Json::Value>& metrics) {
  // Rendering needs no lock; it is done first to keep the locked section short.
  Json::FastWriter writer;
  std::string text;
  for (const Json::Value& metric : metrics) text += str::Trim(writer.write(metric)) + "\n";
  const metric_spool::SaveResult saved = metric_spool::ProcessSpool().Save(text, metrics.size());
  if (saved.kind == metric_spool::SaveResult::kFailed)
    throw drk_err::Error("metric_cgi", saved.why);
  if (saved.kind == metric_spool::SaveResult::kBelowFloor) {
    throw metric_reply::Failure(metric_reply::Kind::kSpoolFull);
  }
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

// The value budget: a metric (a single body, or one item of a batch) with more JSON values
// than this is refused before the reader builds its tree, which costs a few hundred bytes a
// value, so that no body of the 4 MiB allowed can make a request take hundreds of MiB. Set by
// QEVDRK_MAX_VALUES as the process had it when this code was loaded (a server's own
// environment, never a request's); a malformed value acts as the default, logged at level 3.
constexpr char kMaxValuesSetting[] = "QEVDRK_MAX_VALUES";
constexpr int64_t kDefaultMaxValues = 10000;

struct MaxValues {
  int64_t budget = kDefaultMaxValues;
  std::string error;  // empty when the setting is sound
};

MaxValues ReadMaxValues() {
  MaxValues m;
  const char* value = std::getenv(kMaxValuesSetting);
  if (value == nullptr || *value == '\0') return m;
  char* end = nullptr;
  errno = 0;
  const long long n = std::strtoll(value, &end, 10);
  if (errno != 0 || *end != '\0' || !std::isdigit(static_cast<unsigned char>(*value)) || n < 1 ||
      n > 1000000000) {
    m.error = std::string(kMaxValuesSetting) + " '" + value +
              "' is no number of values from 1 to 1000000000; the default " +
              std::to_string(kDefaultMaxValues) + " holds";
    return m;
  }
  m.budget = n;
  return m;
}

const MaxValues kMaxValues = ReadMaxValues();

// The most bytes a request's rendered lines may take: twice the decoded body's limit, for a
// string of control or ill-formed bytes renders at six times its size.
constexpr size_t kMaxStoredBytes = 2 * static_cast<size_t>(metric_reply::kBodyLimit);
// What a stored metric's "ip" member takes besides the address: ,"ip":"".
constexpr size_t kIpMemberBytes = 8;

// A look at the one JSON text that starts at `at`, without building it: how many values it
// holds (objects, arrays and scalars count one each, keys none) and where it ends. One pass
// over the bytes, allocating nothing; it stops at the end of the text, or as soon as
// `budget` values are passed. Comments are skipped as the reader skips them. For valid JSON the
// count is exact, so nothing the reader would take within the budget is refused; for invalid
// JSON it may be anything, and the reader refuses the text anyway. Only the brackets, quotes
// and commas are checked: a token in the text is not.
// A set of bytes as a table, for the scans' inner loops: a lookup a byte, where strchr was a
// call a byte. As with strchr, the terminating NUL belongs to every set.
struct ByteSet {
  bool in[256];
  bool operator()(char c) const { return in[static_cast<unsigned char>(c)]; }
};
constexpr ByteSet MakeByteSet(const char* chars) {
  ByteSet set{};
  set.in[0] = true;
  for (; *chars != '\0'; ++chars) set.in[static_cast<unsigned char>(*chars)] = true;
  return set;
}
// What ends a number or a literal: a blank, a structural character, a quote, a comment.
constexpr ByteSet kTokenEnd = MakeByteSet(" \t\r\n,:[]{}\"/");
constexpr ByteSet kStructural = MakeByteSet("{}[],:");

struct Scan {
  bool over = false;      // more than the budget
  bool complete = false;  // the text ends, at `end`
  size_t end = 0;
};

Scan ScanText(const std::string& text, size_t at, int64_t budget) {
  Scan scan;
  int64_t values = 0;
  size_t depth = 0;
  const size_t n = text.size();
  for (size_t i = at; i < n; ++i) {
    const char c = text[i];
    bool ended = false;  // a value at depth 0 is complete
    switch (c) {
      case ' ':
      case '\t':
      case '\r':
      case '\n':
      case ',':
        continue;
      case '/':
        if (i + 1 < n && text[i + 1] == '/') {
          i = text.find('\n', i);
          if (i == std::string::npos) return scan;
          continue;
        }
        if (i + 1 < n && text[i + 1] == '*') {
          i = text.find("*/", i + 2);
          if (i == std::string::npos) return scan;
          ++i;
          continue;
        }
        return scan;  // no JSON: the reader refuses it
      case ':':
        --values;  // the string before it was a key, not a value
        continue;
      case '{':
      case '[':
        ++values;
        ++depth;
        break;
      case '}':
      case ']':
        if (depth == 0) return scan;
        ended = --depth == 0;
        break;
      case '"':
        ++values;
        for (++i; i < n && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        if (i >= n) return scan;  // cut short
        ended = depth == 0;
        break;
      default:
        // A number or a literal: up to the next blank or structural character.
        ++values;
        while (i + 1 < n && !kTokenEnd(text[i + 1])) ++i;
        ended = depth == 0;
        break;
    }
    if (values > budget) {
      scan.over = true;
      return scan;
    }
    if (ended) {
      scan.complete = true;
      scan.end = i + 1;
      return scan;
    }
  }
  return scan;
}

// At least how many bytes the metrics of `text` take once rendered: the writer escapes every
// character that is not printable ASCII, in six bytes (twelve beyond the Basic Multilingual
// Plane), and every ill-formed byte becomes U+FFFD first, so a string of control or broken
// bytes grows six times. One
// pass, before any tree is built, so that such a body is refused without rendering it. Only
// what the lines surely hold is counted (string contents, a byte for every other token and
// structural character; an escape in the text, whatever it stands for, as one byte): the
// count never passes the lines' size (but for keys repeated in one object, of which the
// reader keeps one, and an "ip" of the client's, which the stored one replaces), and a body
// within the limit is never refused by it. `item_bytes` is what each metric gains when it is
// stored (its "ip").
size_t RenderedAtLeast(const std::string& text, size_t item_bytes) {
  size_t bytes = 0;
  size_t depth = 0;
  bool batch = false;  // the first text is an array: its elements are the metrics
  bool started = false;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '/' && i + 1 < n && (text[i + 1] == '/' || text[i + 1] == '*')) {
      const size_t end = text[i + 1] == '/' ? text.find('\n', i) : text.find("*/", i + 2);
      if (end == std::string::npos) break;
      i = text[i + 1] == '/' ? end : end + 1;
      continue;
    }
    if (!started) {
      started = true;
      batch = c == '[';
    }
    // A metric's own object: each takes `item_bytes` more when it is stored.
    if (c == '{' && depth == (batch ? 1 : 0)) bytes += item_bytes;
    if (c == '{' || c == '[') ++depth;
    if ((c == '}' || c == ']') && depth > 0) --depth;
    if (c != '"') {
      // A structural character, or a number or literal as one token.
      ++bytes;
      if (!kStructural(static_cast<char>(c))) {
        while (i + 1 < n && !kTokenEnd(text[i + 1])) ++i;
      }
      continue;
    }
    bytes += 2;       // the quotes
    int pending = 0;  // continuation bytes the last lead byte announced
    for (++i; i < n && text[i] != '"'; ++i) {
      const unsigned char b = static_cast<unsigned char>(text[i]);
      if (b >= 0x80 && b < 0xC0 && pending > 0) {
        --pending;  // part of the character its lead byte counted
        continue;
      }
      pending = 0;
      if (b == '\\') {
        ++bytes;
        ++i;
      } else if (b < 0x20) {
        bytes += b == '\b' || b == '\f' || b == '\n' || b == '\r' || b == '\t' ? 2 : 6;
      } else if (b < 0x80) {
        ++bytes;
      } else if (b >= 0xF0 && b <= 0xF4) {
        bytes += 12;  // beyond the Basic Multilingual Plane: a surrogate pair
        pending = 3;
      } else if (b >= 0xC2 && b <= 0xEF) {
        bytes += 6;
        pending = b >= 0xE0 ? 2 : 1;
      } else {
        bytes += 6;  // a byte of no character: repaired into U+FFFD
      }
    }
  }
  return bytes;
}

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

enum class Parsed { kValue, kBroken, kTooDeep, kTooMany };

// Parses the one JSON text that starts at `at` (after blanks) into `*value`; `*end` gets the
// position just past it. The reader stops after the first value and ignores what follows,
// which is what lets a body hold several texts.
// `reader` is reused from text to text: each parse starts afresh, and a batch of many small
// texts does not pay for a reader's buffers every time. `budget_checked`: the text's values
// were counted against the budget already (the body's first metric, by ForEachMetric).
Parsed ParseText(Json::Reader& reader, const std::string& text, size_t at, Json::Value* value,
                 size_t* end, bool budget_checked = false) {
  *value = Json::Value(Json::nullValue);
  if (!budget_checked && ScanText(text, at, kMaxValues.budget).over) return Parsed::kTooMany;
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
  using metric_reply::Failure;
  using metric_reply::Kind;
  if (!item.isObject()) throw Failure(Kind::kItemNotObject, std::to_string(number));
  if (item.empty()) throw Failure(Kind::kItemEmpty, std::to_string(number));
}

}  // namespace

namespace {

// Walks the elements of the array that starts at `at` ('['), handing each to `each`: `*end`
// gets the position past its ']'. Every element is parsed on its own, so no tree of the whole
// array is built. The first element that is no non-empty object is reported only once the
// whole array is known to be valid JSON, as a parse of the whole array would report it.
void WalkArray(Json::Reader& reader, const std::string& text, size_t at, size_t* end,
               const EachMetric& each, bool first_checked) {
  std::exception_ptr bad_item;  // the refusal of the first bad element
  size_t next = SkipBlank(text, at + 1);
  if (next < text.size() && text[next] == ']') {
    *end = next + 1;
    return;
  }
  for (size_t number = 1;; ++number) {
    Json::Value item;
    size_t item_end = 0;
    // Once an element is refused, or when this one is no object, nothing of it is stored:
    // the elements are only looked through, to tell a body that is no JSON, and no tree of
    // them is built. So a batch of elements that are each costly to read costs one pass.
    if (next >= text.size()) throw metric_reply::Failure(metric_reply::Kind::kNotJson);
    if (bad_item || text[next] != '{') {
      const Scan scan =
          ScanText(text, next, bad_item ? std::numeric_limits<int64_t>::max() : kMaxValues.budget);
      if (scan.over) {
        throw metric_reply::Failure(metric_reply::Kind::kItemTooManyValues, std::to_string(number),
                                    std::to_string(kMaxValues.budget));
      }
      if (!scan.complete) {
        // Cut short or no JSON: the reader says which (nested too deeply, or broken), within
        // the budget the scan has checked.
        throw metric_reply::Failure(ParseText(reader, text, next, &item, &item_end) ==
                                            Parsed::kTooDeep
                                        ? metric_reply::Kind::kTooDeep
                                        : metric_reply::Kind::kNotJson);
      }
      if (!bad_item) {
        bad_item = std::make_exception_ptr(
            metric_reply::Failure(metric_reply::Kind::kItemNotObject, std::to_string(number)));
      }
      item_end = scan.end;
    } else {
      switch (ParseText(reader, text, next, &item, &item_end, first_checked && number == 1)) {
        case Parsed::kValue:
          break;
        case Parsed::kBroken:
          throw metric_reply::Failure(metric_reply::Kind::kNotJson);
        case Parsed::kTooDeep:
          throw metric_reply::Failure(metric_reply::Kind::kTooDeep);
        case Parsed::kTooMany:
          throw metric_reply::Failure(metric_reply::Kind::kItemTooManyValues,
                                      std::to_string(number), std::to_string(kMaxValues.budget));
      }
      try {
        CheckItem(item, number);
      } catch (const metric_reply::Failure&) {
        bad_item = std::current_exception();
      }
      if (!bad_item) each(item, number);
    }
    next = SkipBlank(text, item_end);
    if (next >= text.size()) throw metric_reply::Failure(metric_reply::Kind::kNotJson);
    if (text[next] == ']') break;
    if (text[next] != ',') throw metric_reply::Failure(metric_reply::Kind::kNotJson);
    next = SkipBlank(text, next + 1);
  }
  if (bad_item) std::rethrow_exception(bad_item);
  *end = next + 1;
}

}  // namespace

std::vector<Json::Value> ParseMetrics(const std::string& payload) {
  std::vector<Json::Value> metrics;
  ForEachMetric(payload,
                [&](Json::Value& metric, size_t) { metrics.push_back(std::move(metric)); });
  return metrics;
}

namespace {

// A body past the checks that come before any parse, repaired: the text to read, where its
// first JSON text starts (its size when it holds nothing but blanks), and whether that first
// metric's values were counted against the budget already.
struct Prepared {
  const std::string* payload = nullptr;  // the body as it came, for the log
  std::string text;
  size_t start = 0;
  bool first_checked = false;
  size_t bom = 0;         // the bytes of the byte order mark skipped
  bool repaired = false;  // the repair changed the text: it is the payload no longer
};

Prepared Prepare(const std::string& payload, size_t item_bytes) {
  // Broken bytes become U+FFFD first: left to the reader, a lead byte would swallow the byte
  // after it ("\xC3" "A" read as U+00C1), changing the data and merging distinct keys.
  // A byte order mark, which some editors and Windows clients put first, is no part of the JSON.
  constexpr char kBom[] = "\xEF\xBB\xBF";
  const size_t bom = payload.compare(0, 3, kBom) == 0 ? 3 : 0;
  // A first metric with more values than a metric may hold (the first text, or the first
  // element of a batch array) is refused as soon as its budget is passed, before the body is
  // looked at whole: the scan reads the bytes as they came, for the repair below changes none
  // of the brackets, quotes and commas it counts. Either way its refusal is the one the walk
  // below would give it.
  const size_t first_at = SkipBlank(payload, bom);
  bool first_checked = false;  // the first metric's values counted: not again below
  if (first_at < payload.size()) {
    const bool batch = payload[first_at] == '[';
    const size_t metric_at = batch ? SkipBlank(payload, first_at + 1) : first_at;
    if (metric_at < payload.size() && ScanText(payload, metric_at, kMaxValues.budget).over) {
      const std::string budget = std::to_string(kMaxValues.budget);
      throw batch ? metric_reply::Failure(metric_reply::Kind::kItemTooManyValues, "1", budget)
                  : metric_reply::Failure(metric_reply::Kind::kTooManyValues, budget);
    }
    first_checked = metric_at < payload.size();
  }
  // Lines past what a request may store are refused before the body is repaired, parsed or
  // rendered: a string of broken bytes grows three times in the repair alone.
  if (RenderedAtLeast(payload, item_bytes) > kMaxStoredBytes) {
    throw metric_reply::Failure(metric_reply::Kind::kStoredTooLarge);
  }
  Prepared body;
  body.payload = &payload;
  body.first_checked = first_checked;
  body.bom = bom;
  std::string& text = body.text;
  text = bom > 0 ? payload.substr(bom) : payload;
  const size_t repaired = drk_utf8::Repair(text);
  body.repaired = repaired > 0;
  if (repaired > 0) {
    DRK_LOG(log_module, drk_log::kWarning,
            "Replaced %zu ill-formed UTF-8 sequences in the body with U+FFFD", repaired);
  }
  // Nothing but blanks: nothing to store, and nothing failed.
  body.start = SkipBlank(text, 0);
  return body;
}

// Walks the metrics of a prepared body that holds a JSON text, as ForEachMetric tells.
void Walk(const Prepared& body, const EachMetric& each) {
  const std::string& text = body.text;
  const size_t start = body.start;
  const bool first_checked = body.first_checked;
  Json::Reader reader;
  size_t end = 0;
  if (text[start] == '[') {
    // One array: a batch of its elements, walked one by one. Anything after it makes the body
    // a batch of texts whose first item, the array, is no object.
    WalkArray(reader, text, start, &end, each, first_checked);
    const size_t next = SkipBlank(text, end);
    if (next == text.size()) return;
    if (std::string("}],:").find(text[next]) != std::string::npos) {
      throw metric_reply::Failure(metric_reply::Kind::kNotJson);
    }
    throw metric_reply::Failure(metric_reply::Kind::kItemNotObject, "1");
  }
  Json::Value first;
  switch (ParseText(reader, text, start, &first, &end, first_checked)) {
    case Parsed::kValue:
      break;
    case Parsed::kBroken:
      // Not JSON at all (a form, XML, plain text, a compressed body sent without its
      // Content-Encoding) or a text cut short: nothing is stored, and the client must know.
      DRK_DEBUG(log_module, "Metric in param not found. Try next param. Value %s",
                LogExcerpt(*body.payload).c_str());
      throw metric_reply::Failure(metric_reply::Kind::kNotJson);
    case Parsed::kTooDeep:
      throw metric_reply::Failure(metric_reply::Kind::kTooDeep);
    case Parsed::kTooMany:
      throw metric_reply::Failure(metric_reply::Kind::kTooManyValues,
                                  std::to_string(kMaxValues.budget));
  }
  size_t next = SkipBlank(text, end);
  // A closing bracket or a separator where a second text would start belongs to no text of a
  // batch: the body is one malformed text ({"a":1}} or {"a":1},{"b":2}).
  if (next < text.size() && std::string("}],:").find(text[next]) != std::string::npos) {
    throw metric_reply::Failure(metric_reply::Kind::kNotJson);
  }
  if (next == text.size()) {
    // One JSON text: an object is one metric.
    if (first.empty()) return;  // null and {} carry no metric
    if (!first.isObject()) throw metric_reply::Failure(metric_reply::Kind::kNotObject);
    each(first, 0);
    return;
  }
  // More than blanks after the first text: a batch of texts, such as NDJSON, each parsed and
  // handed on by itself. Every item must be a non-empty object, or nothing of the body is
  // stored.
  CheckItem(first, 1);
  each(first, 1);
  first = Json::Value();
  for (size_t number = 2; next < text.size(); ++number) {
    Json::Value item;
    switch (ParseText(reader, text, next, &item, &end)) {
      case Parsed::kValue:
        break;
      case Parsed::kBroken:
        throw metric_reply::Failure(metric_reply::Kind::kItemNotJson, std::to_string(number));
      case Parsed::kTooDeep:
        throw metric_reply::Failure(metric_reply::Kind::kItemTooDeep, std::to_string(number));
      case Parsed::kTooMany:
        throw metric_reply::Failure(metric_reply::Kind::kItemTooManyValues, std::to_string(number),
                                    std::to_string(kMaxValues.budget));
    }
    CheckItem(item, number);
    each(item, number);
    next = SkipBlank(text, end);
  }
}

}  // namespace

void ForEachMetric(const std::string& payload, const EachMetric& each, size_t item_bytes) {
  const Prepared body = Prepare(payload, item_bytes);
  if (body.start == body.text.size()) return;
  Walk(body, each);
}

void ForEachLine(const std::string& payload, const std::string& ip, std::string* lines,
                 const EachLine& each, Reading reading) {
  lines->clear();
  Prepared body = Prepare(payload, kIpMemberBytes + ip.size());
  if (body.start == body.text.size()) return;
  if (reading == Reading::kFast) {
    // The common shape, read and rendered without jsoncpp's tree; any other body, and any
    // metric the two libraries might read or write apart, is declined and taken below. The
    // fast reader works in the text itself, which is then made again for jsoncpp: from the
    // payload, or from a copy when the repair changed it.
    std::string repaired;
    if (body.repaired) repaired = body.text;
    const std::string ip_member = "\"ip\":" + Json::valueToQuotedString(ip.c_str());
    metric_fast::Lines index;
    if (metric_fast::Render(&body.text, body.start, ip_member, kMaxValues.budget, lines, &index)) {
      const std::string_view text = *lines;
      size_t begin = 0;
      for (size_t i = 0; i < index.ends.size(); ++i) {
        each(text.substr(begin, index.ends[i] - begin), index.numbers[i]);
        begin = index.ends[i];
      }
      return;
    }
    lines->clear();
    if (body.repaired) {
      body.text = std::move(repaired);
    } else {
      body.text.assign(payload, body.bom, std::string::npos);
    }
  }
  Json::FastWriter writer;
  const Json::Value ip_value(ip);
  Walk(body, [&](Json::Value& metric, size_t item) {
    metric["ip"] = ip_value;  // AddFields, with the address read once
    const size_t begin = lines->size();
    *lines += writer.write(metric);  // the compact line and its newline
    metric = Json::Value();
    each(std::string_view(*lines).substr(begin), item);
  });
}

void AddFields(Json::Value& metric) { metric["ip"] = Json::Value(drk_env::GetEnv("REMOTE_ADDR")); }

void WriteOuotput() {
  // What jsoncpp's FastWriter writes for {"status": "success"}, without a tree per request.
  static const std::string kReply = "Content-Type: application/json\n\n{\"status\":\"success\"}\n";
  WriteStdout(kReply);
}

namespace {
// Reads, parses and stores the body of an authorized request, within the rate of `rate_key`.
metric_reply::Outcome StoreBody(qev_payload_cgi::PayloadCgi& cgi, uint64_t rate_key);
}  // namespace

metric_reply::Outcome SaveMetric(qev_payload_cgi::PayloadCgi& cgi) {
  using metric_reply::Kind;
  DRK_DEBUG(log_module, "CGI started");
  cgi.SetDrkName(kProduct);
  cgi.Authorize(qev_cgi::Cgi::AuthInfo::kBearerToken);
  if (cgi.auth().level <= 1) {
    // No token, a token the file does not hold, or one that may not store: each is told
    // apart by its status, never by its words.
    const Kind kind = cgi.auth().known       ? Kind::kLowLevel
                      : cgi.auth().presented ? Kind::kUnknownToken
                                             : Kind::kNoToken;
    throw metric_reply::Failure(kind);
  }

  if (!kMaxValues.error.empty())
    DRK_LOG(log_module, drk_log::kError, "%s", kMaxValues.error.c_str());
  const metric_rate::Limits& limits = metric_rate::ProcessLimits();
  if (!limits.error.empty()) DRK_LOG(log_module, drk_log::kError, "%s", limits.error.c_str());
  const uint64_t rate_key =
      limits.On()
          ? metric_rate::KeyOf(std::string(cgi.auth().digest.begin(), cgi.auth().digest.end()),
                               drk_env::GetEnv("REMOTE_ADDR"))
          : 0;
  // A caller over its rate of requests is answered before its body is read or decoded.
  metric_spool::SaveResult refused;
  if (!metric_spool::ProcessSpool().AdmitRequest(rate_key, &refused)) {
    return OutcomeOf(refused, std::string(), 0);
  }
  try {
    return StoreBody(cgi, rate_key);
  } catch (const std::bad_alloc&) {
    // What the body's shape asked of memory went past what the process may take (the
    // runner's ceiling): sending it again would meet the same.
    DRK_LOG(log_module, drk_log::kError, "The body needed more memory than the process may take");
    throw metric_reply::Failure(metric_reply::Kind::kNoMemory);
  }
}

namespace {

metric_reply::Outcome StoreBody(qev_payload_cgi::PayloadCgi& cgi, uint64_t rate_key) {
  const std::string payload = cgi.GetPayload();
  DRK_DEBUG(log_module, "Raw payload %s", LogExcerpt(payload).c_str());
  // Each metric is rendered as soon as it is parsed, and its tree let go: a batch costs about
  // its rendered lines, never a tree of all its items.
  std::string lines;
  size_t count = 0;
  size_t stored = 0;  // the bytes of the lines handed on so far
  // The table's columns, when the operator has put them at the endpoint: a metric the store
  // would refuse is refused now, as it will be stored (with its "ip").
  const std::shared_ptr<const metric_schema::Schema> schema = metric_schema::ProcessSchema();
  ForEachLine(payload, drk_env::GetEnv("REMOTE_ADDR"), &lines,
              [&](std::string_view line, size_t item) {
                // The line as it will be stored, judged as the shipper will judge it.
                if (schema) {
                  const std::string why = schema->Check(line);
                  if (!why.empty()) {
                    if (item == 0) throw metric_reply::Failure(metric_reply::Kind::kMismatch, why);
                    throw metric_reply::Failure(metric_reply::Kind::kItemMismatch,
                                                std::to_string(item), why);
                  }
                }
                stored += line.size();
                if (stored > kMaxStoredBytes) {
                  throw metric_reply::Failure(metric_reply::Kind::kStoredTooLarge);
                }
                ++count;
              });
  metric_reply::Outcome outcome;
  if (count > 0) {
    if (count > 1) DRK_DEBUG(log_module, "Batch of %zu metrics", count);
    outcome = SaveLines(lines, count, rate_key);
  }
  DRK_DEBUG(log_module, "CGI ended");
  return outcome;
}

}  // namespace

namespace {

// Writes the reply for `outcome`: the success reply, or the error reply of its kind.
void Reply(const metric_reply::Outcome& outcome) {
  using metric_reply::Kind;
  if (outcome.kind == Kind::kStored || outcome.kind == Kind::kEmpty) {
    WriteOuotput();
    return;
  }
  static const drk_log::Module cgi_log("cgi", kProduct);
  const std::string message = metric_reply::Words(outcome.kind, outcome.detail, outcome.more);
  drk_xml::Xml doc;
  doc.GetRoot().AppendChild("error", message);
  // At most one line a second for each outcome, with the count of those left out: a flood of
  // refusals leaves the log's history in place.
  if (outcome.log && cgi_log.Check(drk_log::kError)) {
    std::string line = message;
    if (!outcome.why.empty())
      line += " (" + drk_env::GetEnv("REMOTE_ADDR") + ": " + outcome.why + ")";
    if (outcome.quiet > 0) {
      line += "; " + std::to_string(outcome.quiet) + " more like it since the last line not logged";
    }
    DRK_LOG(cgi_log, drk_log::kError, "%s", line.c_str());
  }
  const metric_reply::RefusalStatus& setting = metric_reply::ProcessRefusalStatus();
  if (!setting.error.empty()) DRK_LOG(cgi_log, drk_log::kError, "%s", setting.error.c_str());
  WriteStdout(metric_reply::ErrorHead(outcome.kind, setting.always_200, outcome.retry_after) +
              "Content-Type: text/xml\n\n" + doc.Str(false));
}

// The health URL: answered without a token, storing and counting nothing.
void AnswerHealth() {
  const std::string method = drk_env::GetEnv("REQUEST_METHOD");
  if (method != "GET" && method != "HEAD") {
    metric_reply::Outcome refused;
    refused.kind = metric_reply::Kind::kMethodNotAllowed;
    Reply(refused);
    return;
  }
  const metric_health::Verdict verdict = metric_health::Probe();
  DRK_DEBUG(log_module, "Health: %s", verdict.ok ? "ok" : verdict.reason.c_str());
  WriteStdout(metric_health::Answer(verdict, method == "HEAD"));
}

// The log is held to the spool's free-space floor too, on its own file system; set once per
// process, from the setting as the process had it at load. A malformed setting sets none: the
// plug-in then refuses every save, and says so in the log.
void HoldTheLogToTheFloor() {
  static const bool held = [] {
    try {
      const metric_spool::MinFree& min_free = metric_spool::ProcessMinFree();
      drk_log::Floor floor;
      floor.bytes = min_free.bytes;
      floor.percent = min_free.percent;
      floor.percent_of = min_free.percent_of;
      floor.text = std::string(metric_spool::kMinFreeSetting) + "=" + min_free.text;
      drk_log::SetFloor(floor);
    } catch (const std::exception&) {
    }
    return true;
  }();
  (void)held;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int qevmain(int argc, char** argv) {
  (void)argc;
  HoldTheLogToTheFloor();
  drk_log::Init("metric_cgi", 9);
  if (drk_env::GetEnv("PATH_INFO") == metric_health::kPathInfo) {
    AnswerHealth();
    return 0;
  }
  const std::string program = str::Str(str::u16string(argv && argv[0] ? argv[0] : ""));
  qev_payload_cgi::PayloadCgi cgi(program, kProduct);
  metric_reply::Outcome outcome;
  try {
    outcome = SaveMetric(cgi);
  } catch (const metric_reply::Failure& f) {
    outcome.kind = f.kind();
    outcome.detail = f.detail();
    outcome.more = f.more();
    outcome.why = cgi.auth().refusal;
  } catch (const std::bad_alloc&) {
    // Memory ran out outside the body's own steps: a passing shortage, worth a second try.
    static const drk_log::Module cgi_log("cgi", kProduct);
    DRK_LOG(cgi_log, drk_log::kError, "Request failed: out of memory");
    outcome.kind = metric_reply::Kind::kNotStored;
  } catch (const std::exception& e) {
    // Anything else (the JSON library's, the standard library's, a drk module's) is a fault
    // of ours and would show the client our internals: the client gets the table's words
    // for it, the log the original.
    static const drk_log::Module cgi_log("cgi", kProduct);
    DRK_LOG(cgi_log, drk_log::kError, "Request failed: %s", e.what());
    outcome.kind = metric_reply::Kind::kInternal;
  }
  CountRequest(outcome);
  Reply(outcome);
  return 0;
}
