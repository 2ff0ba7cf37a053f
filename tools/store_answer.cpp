#include "tools/store_answer.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace spool_ship {
namespace {

// ClickHouse's codes for data that cannot be parsed, converted or stored as given
// (src/Common/ErrorCodes.cpp of ClickHouse).
constexpr long kContentCodes[] = {
    6,    // CANNOT_PARSE_TEXT
    19,   // SIZE_OF_FIXED_STRING_DOESNT_MATCH
    25,   // CANNOT_PARSE_ESCAPE_SEQUENCE
    26,   // CANNOT_PARSE_QUOTED_STRING
    27,   // CANNOT_PARSE_INPUT_ASSERTION_FAILED
    32,   // ATTEMPT_TO_READ_AFTER_EOF
    33,   // CANNOT_READ_ALL_DATA
    38,   // CANNOT_PARSE_DATE
    41,   // CANNOT_PARSE_DATETIME
    53,   // TYPE_MISMATCH
    70,   // CANNOT_CONVERT_TYPE
    72,   // CANNOT_PARSE_NUMBER
    117,  // INCORRECT_DATA
    130,  // CANNOT_READ_ARRAY_FROM_TEXT
    131,  // TOO_LARGE_STRING_SIZE
    190,  // SIZES_OF_ARRAYS_DOESNT_MATCH
    321,  // VALUE_IS_OUT_OF_RANGE_OF_DATA_TYPE
    349,  // CANNOT_INSERT_NULL_IN_ORDINARY_COLUMN
    376,  // CANNOT_PARSE_UUID
    407,  // DECIMAL_OVERFLOW
    441,  // CANNOT_PARSE_DOMAIN_VALUE_FROM_STRING
    467,  // CANNOT_PARSE_BOOL
    469,  // VIOLATED_CONSTRAINT
    675,  // CANNOT_PARSE_IPV4
    676,  // CANNOT_PARSE_IPV6
};

// ClickHouse's codes for the server's state of the moment: its load, its memory, its disk,
// ZooKeeper, the other servers of a Distributed table or a quorum. They pass; the same batch
// is taken later, so it is retried without end.
constexpr long kServerCodes[] = {
    95,   // CANNOT_READ_FROM_SOCKET
    96,   // CANNOT_WRITE_TO_SOCKET
    159,  // TIMEOUT_EXCEEDED
    160,  // TOO_SLOW
    173,  // CANNOT_ALLOCATE_MEMORY
    198,  // DNS_ERROR
    201,  // QUOTA_EXPIRED (until the quota's interval ends)
    202,  // TOO_MANY_SIMULTANEOUS_QUERIES
    203,  // NO_FREE_CONNECTION
    209,  // SOCKET_TIMEOUT
    210,  // NETWORK_ERROR
    225,  // NO_ZOOKEEPER
    236,  // ABORTED
    241,  // MEMORY_LIMIT_EXCEEDED
    242,  // TABLE_IS_READ_ONLY (a replica without its ZooKeeper session)
    243,  // NOT_ENOUGH_SPACE
    244,  // UNEXPECTED_ZOOKEEPER_ERROR
    252,  // TOO_MANY_PARTS: "Too many parts (300). Merges are processing significantly slower
          // than inserts"; but see kTooManyPartitions
    254,  // NO_ACTIVE_REPLICAS
    279,  // ALL_CONNECTION_TRIES_FAILED
    285,  // TOO_FEW_LIVE_REPLICAS
    286,  // UNSATISFIED_QUORUM_FOR_PREVIOUS_WRITE
    289,  // REPLICA_IS_NOT_IN_QUORUM
    319,  // UNKNOWN_STATUS_OF_INSERT
    364,  // RECEIVED_ERROR_TOO_MANY_REQUESTS
    369,  // ALL_REPLICAS_ARE_STALE
    384,  // PART_IS_TEMPORARILY_LOCKED
    394,  // QUERY_WAS_CANCELLED
    415,  // ALL_REPLICAS_LOST
    425,  // SYSTEM_ERROR
    999,  // KEEPER_EXCEPTION
};

// ClickHouse's codes for the query in the URL, the table, the user and its rights: settings
// of the shipper or the store that no line mends and every batch meets alike, so moving on to
// the next file would only set the whole spool aside. Retried without end, until the setting
// is mended (check reports the file as stuck).
constexpr long kSettingCodes[] = {
    16,   // NO_SUCH_COLUMN_IN_TABLE
    46,   // UNKNOWN_FUNCTION
    47,   // UNKNOWN_IDENTIFIER
    48,   // NOT_IMPLEMENTED (a table engine that takes no INSERT)
    56,   // UNKNOWN_STORAGE
    60,   // UNKNOWN_TABLE
    62,   // SYNTAX_ERROR
    73,   // UNKNOWN_FORMAT
    80,   // INCORRECT_QUERY
    81,   // UNKNOWN_DATABASE
    115,  // UNKNOWN_SETTING
    164,  // READONLY
    192,  // UNKNOWN_USER
    193,  // WRONG_PASSWORD
    194,  // REQUIRED_PASSWORD
    195,  // IP_ADDRESS_NOT_ALLOWED
    229,  // QUERY_IS_TOO_LARGE (the query in the URL; the rows are no part of it)
    291,  // DATABASE_ACCESS_DENIED
    392,  // QUERY_IS_PROHIBITED
    497,  // ACCESS_DENIED
    516,  // AUTHENTICATION_FAILED
};

// The limits that one batch meets by its width, not by any line: a smaller batch passes.
// TOO_MANY_PARTS (252) also says "Too many partitions for single INSERT block (more than N)"
// when the batch's rows fall into more partitions of the table than
// max_partitions_per_insert_block; only its words tell it from the server's "Too many parts",
// which passes with the merges and which halving would make worse.
constexpr long kTooManyPartitions = 252;
constexpr char kTooManyPartitionsWords[] = "Too many partitions for single INSERT block";

bool Listed(const long* begin, const long* end, long code) {
  return std::find(begin, end, code) != end;
}

// The decimal number at the start of `text` (after blanks), or -1.
long LeadingNumber(const std::string& text, size_t at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  long n = 0;
  size_t digits = 0;
  for (; at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && digits < 9;
       ++at, ++digits) {
    n = n * 10 + (text[at] - '0');
  }
  return digits == 0 ? -1 : n;
}

}  // namespace

long ClickHouseCode(const std::string& header, const std::string& body) {
  if (!header.empty()) {
    const long code = LeadingNumber(header, 0);
    if (code >= 0) return code;
  }
  static const std::string kPrefix = "Code: ";
  if (body.compare(0, kPrefix.size(), kPrefix) != 0) return -1;
  const long code = LeadingNumber(body, kPrefix.size());
  // "Code: 27, e.displayText() = ..." (18.x) or "Code: 27. DB::Exception: ..." (later).
  const size_t after = body.find_first_not_of("0123456789", kPrefix.size());
  if (code < 0 || after == std::string::npos || (body[after] != ',' && body[after] != '.')) {
    return -1;
  }
  return code;
}

bool IsContentCode(long code) {
  return Listed(std::begin(kContentCodes), std::end(kContentCodes), code);
}

bool IsBatchLimit(long code, const std::string& text) {
  return code == kTooManyPartitions && text.find(kTooManyPartitionsWords) != std::string::npos;
}

Answer::Verdict VerdictOfStatus(long status) {
  if (status >= 200 && status <= 299) return Answer::kDelivered;
  if (status == 400 || status == 413 || status == 422) return Answer::kContentError;
  const bool retried = status >= 500 || status < 400 || status == 401 || status == 403 ||
                       status == 404 || status == 407 || status == 408 || status == 429;
  return retried ? Answer::kRetryLater : Answer::kRefused;
}

Answer::Verdict VerdictOf(long status, long code, const std::string& text) {
  if (status >= 200 && status <= 299) return Answer::kDelivered;
  if (code < 0) return VerdictOfStatus(status);
  if (IsContentCode(code) || IsBatchLimit(code, text)) return Answer::kContentError;
  if (Listed(std::begin(kServerCodes), std::end(kServerCodes), code) ||
      Listed(std::begin(kSettingCodes), std::end(kSettingCodes), code)) {
    return Answer::kRetryLater;
  }
  return Answer::kUnknownError;
}

std::optional<std::chrono::milliseconds> ParseRetryAfter(const std::string& value,
                                                         std::time_t now) {
  const size_t begin = value.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::nullopt;
  const size_t end = value.find_last_not_of(" \t\r\n") + 1;
  const std::string text = value.substr(begin, end - begin);
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // More than a day is no wait a shipper keeps to; the cap applies later anyway.
    const long long seconds = text.size() > 6 ? 86400 : std::atoll(text.c_str());
    return std::chrono::milliseconds(std::min(seconds, 86400LL) * 1000);
  }
  // An HTTP date: IMF-fixdate, and the obsolete RFC 850 and asctime forms, as libcurl reads
  // them.
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == static_cast<time_t>(-1)) return std::nullopt;
  const long long seconds = std::max<long long>(0, static_cast<long long>(at - now));
  return std::chrono::milliseconds(std::min(seconds, 86400LL) * 1000);
}

}  // namespace spool_ship
