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
  return std::find(std::begin(kContentCodes), std::end(kContentCodes), code) !=
         std::end(kContentCodes);
}

Answer::Verdict VerdictOfStatus(long status) {
  if (status >= 200 && status <= 299) return Answer::kDelivered;
  if (status == 400 || status == 413 || status == 422) return Answer::kContentError;
  const bool retried = status >= 500 || status < 400 || status == 401 || status == 403 ||
                       status == 404 || status == 407 || status == 408 || status == 429;
  return retried ? Answer::kRetryLater : Answer::kRefused;
}

Answer::Verdict VerdictOf(long status, long code) {
  if (status >= 200 && status <= 299) return Answer::kDelivered;
  if (code >= 0) return IsContentCode(code) ? Answer::kContentError : Answer::kRetryLater;
  return VerdictOfStatus(status);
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
