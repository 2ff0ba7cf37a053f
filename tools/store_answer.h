// What a store's HTTP answer says of a batch: taken, refused for something in its lines (to be
// found by splitting), refused as a whole, or to be sent again; and how long the store asked
// to be left alone.
#pragma once

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "tools/ship_sink.h"

namespace spool_ship {

// The exception code of a ClickHouse answer: from the X-ClickHouse-Exception-Code header
// (`header`, empty when the answer had none; newer servers send it), else from the "Code: N"
// that starts the body (every version). -1 when the answer carries none.
long ClickHouseCode(const std::string& header, const std::string& body);

// True for the ClickHouse codes that say the data cannot be parsed, converted or stored as
// given (CANNOT_PARSE_*, TYPE_MISMATCH, INCORRECT_DATA, CANNOT_CONVERT_TYPE,
// CANNOT_READ_ALL_DATA and their kin): something in the lines, whatever the status.
bool IsContentCode(long code);

// What an HTTP status alone says, as the final answer of a store that gave no ClickHouse code:
// 2xx delivered; 400, 413 and 422 a content error (some line is refused, or the batch is
// larger than the store takes: split it); another 4xx refused as a whole; retried: 5xx and 429
// (the store's trouble), 408 (a timeout), 401, 403, 404 and 407 (the credentials or the URL, a
// setting, not the content), and 1xx or 3xx (redirects are not followed).
Answer::Verdict VerdictOfStatus(long status);

// True when ClickHouse's code `code` with the answer's `text` says that the batch is too wide
// for the table, whatever its lines: TOO_MANY_PARTS (252) as "Too many partitions for single
// INSERT block", its rows falling into more partitions than max_partitions_per_insert_block
// (the same code as "Too many parts", the server's state, which passes). Halves pass sooner or
// later; a single line falls into one partition.
bool IsBatchLimit(long code, const std::string& text);

// The verdict on an answer with `status`, ClickHouse code `code` (-1: none) and `text` (the
// start of the answer's body). Without a code, VerdictOfStatus. A content code or a batch
// limit is a content error whatever the status (split: the halves pass, or the line that does
// not is set aside). Codes of the server's state of the moment (memory, load, ZooKeeper, other
// servers, "Too many parts") and of the settings (the query in the URL, the table, the user;
// ClickHouse answers 400 for a syntax error in the URL's query, for one) are retried. Any
// other code is kUnknownError: it may be about these lines or not.
Answer::Verdict VerdictOf(long status, long code, const std::string& text);

// The wait that a Retry-After header value asks for: delay-seconds ("120") or an HTTP date
// (as of `now`; a date in the past asks for none). Nothing when the value is neither.
std::optional<std::chrono::milliseconds> ParseRetryAfter(const std::string& value, std::time_t now);

}  // namespace spool_ship
