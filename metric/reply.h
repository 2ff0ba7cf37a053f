// What a request came to and how the client is told: every kind of reply in one table, with
// its HTTP status, its words, its Retry-After and the counter it goes to.
//
// A failure that ends a request is a metric_reply::Failure of one kind; the client sees the
// words of its row (with the detail the row names, such as the number of a bad batch item)
// and nothing else. Any other exception is a fault of ours: the client gets kInternal's
// words, the log the exception's own text. So the words a client reads are all here, and no
// module's inner text (a path, a library's message) can reach a reply.
#pragma once

#include <cstdint>
#include <string>

#include "drk/err.h"
#include "metric/counters.h"

namespace metric_reply {

// The largest body, declared or decoded, as the replies' words name it.
constexpr int64_t kBodyLimit = 4194304;

enum class Kind {
  kStored,             // 200, the success reply: at least one metric stored
  kEmpty,              // 200, the success reply: nothing to store
  kNoToken,            // 401: no bearer token sent
  kUnknownToken,       // 401: a token that the token file does not hold
  kLowLevel,           // 403: a known token whose level does not allow storing
  kNotJson,            // 400: the body is no JSON text
  kTooDeep,            // 400
  kNotObject,          // 400: one value that is no object
  kItemNotJson,        // 400: detail: the item's number, counting from 1
  kItemTooDeep,        // 400: detail: the item's number
  kItemNotObject,      // 400: detail: the item's number
  kItemEmpty,          // 400: detail: the item's number
  kMismatch,           // 400: a member the table's column would refuse; detail: why
                       // ("\"value\" must be a number (Float64)", metric/schema.h)
  kItemMismatch,       // 400: detail: the item's number; second detail: why
  kLengthMalformed,    // 400: a declared length that is no decimal number
  kLengthNegative,     // 400: detail: the declared length
  kLengthTooLarge,     // 413: detail: the declared length
  kCodingUnknown,      // 415: detail: the coding's name, when it is shown at all
  kCodingsTooMany,     // 415: more codings listed than a body may have
  kCodingCorrupt,      // 400: detail: the coding's name
  kDecodedTooLarge,    // 413
  kTooManyValues,      // 413: detail: the budget
  kItemTooManyValues,  // 413: detail: the item's number; second detail: the budget
  kStoredTooLarge,     // 413: the rendered lines would be larger than a request may store
  kNoMemory,           // 413: the body's shape needs more memory than a request may take
  kNotStored,          // 503: a save failed; the client sends again later
  kBatchNotStored,     // 503: the same for a batch
  kSpoolFull,          // 503: the spool is below its free-space floor
  kLimited,            // 429: over the caller's rate limit; Outcome::retry_after the wait
  kInternal,           // 500: a fault of ours
  kMethodNotAllowed,   // 405: a method the health URL does not answer
};

// One row of the table.
struct Row {
  Kind kind;
  int status;                        // the HTTP status
  const char* reason;                // its reason phrase
  const char* module;                // the words' module: "<module>: <words>"
  const char* words;                 // the XML error's text; "%s" stands for the detail
  const char* words_without;         // the text when there is no detail, or null
  int retry_after;                   // seconds; 0 for none
  const char* challenge;             // the WWW-Authenticate value, or null
  metric_counters::Outcome outcome;  // the request counter
};

// The row of `kind`.
const Row& RowOf(Kind kind);

// The client's words for `kind` with `detail` (and `more`, the second detail).
std::string Words(Kind kind, const std::string& detail = "", const std::string& more = "");

// A failure that ends a request, of one kind of the table. Its message is the client's words.
class Failure : public drk_err::Error {
 public:
  explicit Failure(Kind kind, const std::string& detail = "", const std::string& more = "");
  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  const std::string& more() const { return more_; }

 private:
  Kind kind_;
  std::string detail_;
  std::string more_;
};

// What the handler's request came to, for qevmain to render and count.
struct Outcome {
  Kind kind = Kind::kEmpty;
  std::string detail;
  std::string more;
  int retry_after = 0;   // when not 0, the wait instead of the row's
  bool counted = false;  // already counted, by the save
  // Whether the request's line is logged, and how many like it were not since the last
  // (metric_counters::LogGate): at most one a second for each outcome.
  bool log = true;
  uint64_t quiet = 0;
  // Why a caller was refused, for the log.
  std::string why;
};

// How refusals are answered, from the setting kRefusalStatusSetting as the process had it
// when this code was loaded: "4xx" (the default) gives each kind its own status; "200" keeps
// HTTP 200 with no Status line for every reply but a 503, for callers that read the XML under
// a 200. A malformed value acts as the default; `error` then says so, for a level-3 line.
constexpr char kRefusalStatusSetting[] = "QEVDRK_REFUSAL_STATUS";
struct RefusalStatus {
  bool always_200 = false;
  std::string error;  // empty when the setting is sound
};
const RefusalStatus& ProcessRefusalStatus();
// Reads a value of the setting (unset or empty: the default).
RefusalStatus ParseRefusalStatus(const char* value);

// The header lines of an error reply of `kind` (each ending in "\n", before Content-Type):
// its Status line, its Retry-After (`retry_after` when not 0) and WWW-Authenticate; none for
// a refusal when `always_200`. A reply that asks the client to send again later (503, 429)
// keeps its status either way.
std::string ErrorHead(Kind kind, bool always_200, int retry_after = 0);

}  // namespace metric_reply
