/*
 * Turns the kind of a request's result into what the client is told. A constant table holds one
 * row per kind, and RowOf is the single way into it. Words and Failure both fill the row's text
 * through Code, so a thrown failure and a directly rendered reply carry the same wording.
 * ErrorHead builds the header lines from the same row, softened by the refusal setting, which is
 * parsed once at load and handed out by ProcessRefusalStatus.
 */
#include "metric/reply.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace metric_reply {
namespace {

using metric_counters::Outcome;

// How long a client waits before it sends again: a failed save is most often a passing
// fault (a lock held for long, a file system in trouble); a spool below its floor waits for
// a shipper or an operator.
constexpr int kRetryFailed = 10;
constexpr int kRetryFull = 60;

// Only the kNoToken row uses this constant; the other two challenges spell the realm out again, so
// a change of realm has to be made in all three rows.
constexpr char kRealm[] = "Bearer realm=\"metric\"";

// clang-format off
const Row kTable[] = {
  {Kind::kStored, 200, "OK", "", "", nullptr, 0, nullptr, Outcome::kStored},
  {Kind::kEmpty, 200, "OK", "", "", nullptr, 0, nullptr, Outcome::kEmpty},
  {Kind::kNoToken, 401, "Unauthorized", "metric_cgi", "access_denied", nullptr, 0,
   kRealm, Outcome::kRefused},
  {Kind::kUnknownToken, 401, "Unauthorized", "metric_cgi", "access_denied", nullptr, 0,
   "Bearer realm=\"metric\", error=\"invalid_token\"", Outcome::kRefused},
  {Kind::kLowLevel, 403, "Forbidden", "metric_cgi", "access_denied", nullptr, 0,
   "Bearer realm=\"metric\", error=\"insufficient_scope\"", Outcome::kRefused},
  {Kind::kNotJson, 400, "Bad Request", "metric_cgi", "the body is not valid JSON", nullptr, 0,
   nullptr, Outcome::kInvalid},
  {Kind::kTooDeep, 400, "Bad Request", "metric_cgi", "the metric is nested too deeply", nullptr, 0,
   nullptr, Outcome::kInvalid},
  {Kind::kNotObject, 400, "Bad Request", "metric_cgi", "the metric is not a JSON object", nullptr,
   0, nullptr, Outcome::kInvalid},
  {Kind::kItemNotJson, 400, "Bad Request", "metric_cgi", "item %s of the batch is not valid JSON",
   nullptr, 0, nullptr, Outcome::kInvalid},
  {Kind::kItemTooDeep, 400, "Bad Request",
   "metric_cgi", "item %s of the batch is nested too deeply", nullptr, 0, nullptr,
   Outcome::kInvalid},
  {Kind::kItemNotObject, 400, "Bad Request",
   "metric_cgi", "item %s of the batch is not a JSON object", nullptr, 0, nullptr,
   Outcome::kInvalid},
  {Kind::kItemEmpty, 400, "Bad Request", "metric_cgi", "item %s of the batch is an empty object",
   nullptr, 0, nullptr, Outcome::kInvalid},
  {Kind::kMismatch, 400, "Bad Request", "metric_cgi", "%s", nullptr, 0, nullptr, Outcome::kInvalid},
  {Kind::kItemMismatch, 400, "Bad Request", "metric_cgi", "item %s of the batch: %s", nullptr, 0,
   nullptr, Outcome::kInvalid},
  {Kind::kLengthMalformed, 400, "Bad Request", "qevcgi", "the declared body length is no number",
   nullptr, 0, nullptr, Outcome::kInvalid},
  {Kind::kLengthNegative, 400, "Bad Request",
   "qevcgi", "declared body length %s is out of range (0 to 4194304)", nullptr, 0, nullptr,
   Outcome::kInvalid},
  {Kind::kLengthTooLarge, 413, "Payload Too Large",
   "qevcgi", "declared body length %s is out of range (0 to 4194304)", nullptr, 0, nullptr,
   Outcome::kInvalid},
  {Kind::kCodingUnknown, 415, "Unsupported Media Type",
   "metric_cgi", "the body's Content-Encoding '%s' is not supported",
   "the body's Content-Encoding is not supported", 0, nullptr, Outcome::kInvalid},
  {Kind::kCodingsTooMany, 415, "Unsupported Media Type", "metric_cgi",
   "the body's Content-Encoding lists more than 4 codings", nullptr, 0, nullptr,
   Outcome::kInvalid},
  {Kind::kCodingCorrupt, 400, "Bad Request", "metric_cgi", "the body is not valid %s", nullptr, 0,
   nullptr, Outcome::kInvalid},
  {Kind::kDecodedTooLarge, 413, "Payload Too Large",
   "metric_cgi", "the decoded body is larger than %s bytes", nullptr, 0, nullptr,
   Outcome::kInvalid},
  {Kind::kTooManyValues, 413, "Payload Too Large", "metric_cgi",
   "the metric has more than %s values", nullptr, 0, nullptr, Outcome::kInvalid},
  {Kind::kItemTooManyValues, 413, "Payload Too Large", "metric_cgi",
   "item %s of the batch has more than %s values", nullptr, 0, nullptr, Outcome::kInvalid},
  {Kind::kStoredTooLarge, 413, "Payload Too Large", "metric_cgi",
   "the metrics would take more than 8388608 bytes to store", nullptr, 0, nullptr,
   Outcome::kInvalid},
  {Kind::kNoMemory, 413, "Payload Too Large", "metric_cgi",
   "the body needs more memory than a request may take", nullptr, 0, nullptr, Outcome::kInvalid},
  {Kind::kNotStored, 503, "Service Unavailable", "metric_cgi", "the metric could not be stored",
   nullptr, kRetryFailed, nullptr, Outcome::kFailed},
  {Kind::kBatchNotStored, 503, "Service Unavailable", "metric_cgi", "the batch could not be stored",
   nullptr, kRetryFailed, nullptr, Outcome::kFailed},
  {Kind::kSpoolFull, 503, "Service Unavailable", "metric_cgi", "the spool is full, try again later",
   nullptr, kRetryFull, nullptr, Outcome::kFull},
  {Kind::kLimited, 429, "Too Many Requests", "metric_cgi", "too many requests, try again later",
   nullptr, 1, nullptr, Outcome::kLimited},
  {Kind::kInternal, 500, "Internal Server Error", "metric_cgi", "the request could not be handled",
   nullptr, 0, nullptr, Outcome::kFailed},
  {Kind::kMethodNotAllowed, 405, "Method Not Allowed",
   "metric_cgi", "the health URL answers GET and HEAD only", nullptr, 0, nullptr,
   Outcome::kInvalid},
};
// clang-format on

RefusalStatus ReadProcessRefusalStatus() {
  // getenv gives null for an unset variable, which ParseRefusalStatus takes as the default.
  return ParseRefusalStatus(std::getenv(kRefusalStatusSetting));
}

// Read once at load: in a server that loads the plug-in once, the server's own environment
// counts, never a request's.
const RefusalStatus kRefusalStatus = ReadProcessRefusalStatus();

}  // namespace

// Rows are matched by their kind, not by position, so the table's order need not follow the
// enum's.
const Row& RowOf(Kind kind) {
  for (const Row& row : kTable) {
    if (row.kind == kind) return row;
  }
  // A kind without a row is answered as an internal fault. This ends only because the table has a
  // kInternal row: without it, the call would recurse forever.
  return RowOf(Kind::kInternal);
}

namespace {

// The row's words with `detail` and `more`, without the module.
std::string Code(const Row& row, const std::string& detail, const std::string& more) {
  // Avoids empty quotes in the reply: kCodingUnknown without a name says "the body's
  // Content-Encoding is not supported".
  if (detail.empty() && row.words_without) return row.words_without;
  std::string words = row.words;
  size_t at = words.find("%s");
  // Words without a placeholder stand as they are; a detail passed along is dropped.
  if (at == std::string::npos) return words;
  words.replace(at, 2, detail);
  // The search goes on behind the inserted detail, so a "%s" within the detail is never taken for
  // the second placeholder. For kItemMismatch, "3" and "must be a number" give "item 3 of the
  // batch: must be a number".
  at = words.find("%s", at + detail.size());
  if (at != std::string::npos) words.replace(at, 2, more);
  return words;
}

}  // namespace

std::string Words(Kind kind, const std::string& detail, const std::string& more) {
  const Row& row = RowOf(kind);
  return std::string(row.module) + ": " + Code(row, detail, more);
}

// The base gets module and text separately, so Code is used here and not Words, which would put
// the module in front. The details are also kept raw beside the finished text.
Failure::Failure(Kind kind, const std::string& detail, const std::string& more)
    : drk_err::Error(RowOf(kind).module, Code(RowOf(kind), detail, more)),
      kind_(kind),
      detail_(detail),
      more_(more) {}

RefusalStatus ParseRefusalStatus(const char* value) {
  RefusalStatus setting;
  // The comparison is exact: "4XX" or " 200" counts as malformed.
  if (value == nullptr || *value == '\0' || std::strcmp(value, "4xx") == 0) return setting;
  if (std::strcmp(value, "200") == 0) {
    setting.always_200 = true;
    return setting;
  }
  // The value cannot be null here, as the first test has returned for that. always_200 stays
  // false, so a malformed setting acts as the default.
  setting.error = std::string(kRefusalStatusSetting) + " '" + value +
                  "' is neither 4xx nor 200; each refusal gets its own status";
  return setting;
}

const RefusalStatus& ProcessRefusalStatus() { return kRefusalStatus; }

std::string ErrorHead(Kind kind, bool always_200, int retry_after) {
  const Row& row = RowOf(kind);
  // The row's own wait decides whether the status survives always_200, not the `retry_after`
  // argument. That is why kLimited has a nonzero wait in its row; with 0 there, a 429 would go out
  // as a 200.
  if (row.status == 200 || (always_200 && row.retry_after == 0)) return "";
  std::string head = "Status: " + std::to_string(row.status) + " " + row.reason + "\n";
  // The caller's wait wins over the row's: kLimited with 7 gives "Retry-After: 7", with 0 the
  // row's 1.
  const int wait = retry_after > 0 ? retry_after : row.retry_after;
  if (wait > 0) head += "Retry-After: " + std::to_string(wait) + "\n";
  if (row.challenge) head += std::string("WWW-Authenticate: ") + row.challenge + "\n";
  // HTTP requires a 405 to name the methods allowed. Under always_200 the early return has already
  // dropped this line with the status.
  if (kind == Kind::kMethodNotAllowed) head += "Allow: GET, HEAD\n";
  return head;
}

}  // namespace metric_reply
