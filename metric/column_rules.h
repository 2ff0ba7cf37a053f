// What a ClickHouse column takes from a JSON value, as ClickHouse 18.16 reads a row of
// JSONEachRow: a column type parsed from its text (as DESCRIBE TABLE shows it), and for a
// field's value one of three verdicts: stored as sent; stored once normalised (a time in a
// form the server cannot read, turned into one it reads the same way on every version); or
// refused, with a reason that names the field, the column type and the value. A value the
// server would store as another value than the one sent (an integer that wraps, a date out of
// the server's range, null stored as 0) is refused too. Types the rules do not know pass
// unchecked. Nothing here allocates at load time, and nothing here calls jsoncpp: the plug-in
// links it at no cost (Takes). The judges that build a value to send and a reason, with
// jsoncpp, are the tools' (metric/column_judge.h).
// docs/shipping.md ("The table's columns") lists the rules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metric_columns {

// A parsed column type. Nullable and LowCardinality are flags on the type they wrap; an
// Array holds its element's type.
struct ColumnType {
  enum Kind {
    kUnknown,  // a type the rules do not check (Decimal, Tuple, Int128, ...): passes
    kInt,      // Int8 .. Int64 (`bits`)
    kUInt,     // UInt8 .. UInt64 (`bits`)
    kFloat,    // Float32, Float64 (`bits`)
    kString,
    kFixedString,  // `length` bytes at most
    kDate,
    kDateTime,  // with or without a time zone
    kEnum,      // Enum8, Enum16: one of `names`
    kUuid,
    kDecimal,  // numbers pass (the server checks the digits); anything else is refused
    kArray,    // of `element`
  };
  Kind kind = kUnknown;
  int bits = 0;
  size_t length = 0;
  bool nullable = false;
  std::vector<std::string> names;
  std::shared_ptr<const ColumnType> element;
  std::string text;  // the type as it was written, for reasons

  // Parses a ClickHouse type such as "Nullable(DateTime('Europe/Berlin'))". A text the rules
  // cannot read is kUnknown, never an error: the server knows its own types.
  static ColumnType Parse(const std::string& text);
};

// Whether the server takes the value of JSON text `text` (one value as it stands in a line)
// for a column of `type`, as sent or once normalised: the verdict of JudgeText
// (metric/column_judge.h) without the value to send or the reason, read off the bytes. It
// builds no tree and calls no library the plug-in does not call already (every symbol a
// plug-in imports is bound on every CGI request), so the schema at the endpoint asks it of a
// stored line at the cost of the scan alone. Text that is no JSON value is not taken.
bool Takes(const ColumnType& type, std::string_view text);

// True when the quick ways alone say that the value of text `text` is stored as sent: what a
// caller that judges many values asks first, as it costs no tree and no judgement.
bool QuicklyAsSent(const ColumnType& type, std::string_view text);

// ---- the rules' parts, shared by Takes and the judges of metric/column_judge.h ----

// What the server refuses of a value's text before it is read as JSON, or null: ClickHouse
// reads a quoted number, time or UUID byte by byte, without its escapes, so one with an escape
// is refused whatever it decodes to; and the minus of "-0", which a JSON reader makes 0, for an
// unsigned column. The words follow the value in a reason.
const char* RawRefusal(const ColumnType& type, std::string_view text);

// [+-]?digits, as ClickHouse reads a quoted integer; its value in *negative, *magnitude
// (saturated above 2^64).
bool ParseIntegerText(std::string_view s, bool* negative, unsigned __int128* magnitude);
// Whether an integer of that sign and magnitude fits a column of kInt or kUInt `type`.
bool IntegerFits(const ColumnType& type, bool negative, unsigned __int128 magnitude);
// A number as ClickHouse's float reader takes it, quoted: [-]digits[.digits][e[+-]digits]
// (either side of the point may be empty, not both), or nan, inf, infinity in any case.
bool IsFloatText(std::string_view s);
// 1 to 20 digits and nothing else: a time given as a quoted number.
bool AllDigits(std::string_view s);
// 8-4-4-4-12 hexadecimal digits.
bool IsUuid(std::string_view s);
// The years a time without a zone may fall in (the server's calendar).
inline bool YearInRange(int year) { return year >= 1970 && year <= 2105; }
// The seconds of a time given as a number by the magnitude rule, when below `end`.
std::optional<int64_t> SecondsInRange(double number, int64_t end);
// A JSON string's text between its quotes, its escapes decoded into *out as a JSON reader
// decodes them (\uXXXX to UTF-8, a surrogate pair to one code point); false for an escape
// that is no JSON escape.
bool DecodeString(std::string_view inner, std::string* out);

// ---- times, for whoever needs them alone ----

// The seconds a DateTime column stores as sent: from 0 (1970-01-01 00:00:00 UTC) below 2^32
// (2106-02-07 06:28:16 UTC), a UInt32. A time of text without a zone, which the server reads
// with its calendar, must fall in the years 1970 to 2105; so must a Date (ClickHouse 18.16's
// calendar ends with 2105).
inline constexpr int64_t kDateTimeEnd = 4294967296;
inline constexpr int64_t kDateEnd = 4291747200;  // 2106-01-01 00:00:00 UTC

// An integer time in seconds, milliseconds, microseconds or nanoseconds, told apart by its
// magnitude: below 10^11 seconds (up to the year 5138), below 10^14 milliseconds (from
// 1973-03-03), below 10^17 microseconds, nanoseconds above. Answers whole seconds since the
// epoch (rounded down), or nothing for a negative number.
std::optional<int64_t> EpochSecondsOfNumber(double number);

// A date and time of text: "YYYY-MM-DD", then optionally "T" or a space and "hh:mm" with
// optionally ":ss" and a fraction, then optionally "Z" or an offset "+hh:mm", "+hhmm" or "+hh".
struct TextTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  bool has_time = false;     // more than the date
  bool has_seconds = false;  // ":ss" given
  bool has_fraction = false;
  bool has_zone = false;
  int offset_seconds = 0;  // east of UTC, when has_zone
};

// Parses `text` as above, fields checked (month, the month's days, hours, minutes, seconds);
// nothing when it is not such a time.
std::optional<TextTime> ParseTextTime(std::string_view text);

// Seconds since the epoch of a time with a zone (has_zone), or of one read as UTC.
int64_t EpochSecondsOf(const TextTime& t);

// "YYYY-MM-DD" of seconds since the epoch, in UTC.
std::string UtcDate(int64_t seconds);

}  // namespace metric_columns
