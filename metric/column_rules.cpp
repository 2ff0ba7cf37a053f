/*
 * Reads a ClickHouse column type from its text and decides from the bytes of a JSON value whether
 * such a column takes it, without a JSON library. ColumnType::Parse peels off the wrappers and
 * leaves the rest to ParseBare. Takes then asks QuickAsSent, RawRefusal and last Scan with Fits,
 * each step dearer than the one before. The number and time helpers also serve the judges in
 * column_judge.cpp, so a change to one moves both verdicts. Apart from constant tables, nothing is
 * kept between calls.
 */
#include "metric/column_rules.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "metric/json_scan.h"

// Every symbol this file imports is bound whenever the plug-in is loaded, with or without a
// schema at the endpoint: it calls only what the rest of the plug-in calls already (strtod,
// strtoll, snprintf, memcpy), and tells characters apart by hand, as ClickHouse does (ASCII,
// no locale), rather than with <cctype>'s functions.

namespace metric_columns {
namespace {

// The range from tab to carriage return also covers newline, vertical tab and form feed.
inline bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsHexDigit(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// ---- the type's text ----

std::string Trimmed(const std::string& s) {
  // A text of spaces alone ends with b equal to e and gives an empty string.
  size_t b = 0, e = s.size();
  while (b < e && IsAsciiSpace(s[b])) ++b;
  while (e > b && IsAsciiSpace(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// The text between "NAME(" and the last ")" when `text` is NAME(...), else nothing.
std::optional<std::string> Inside(const std::string& text, const char* name) {
  const size_t n = std::strlen(name);
  // The two extra bytes are the brackets, so text[n] exists and is not the closing bracket. The
  // '(' must follow the name at once, which keeps "Decimal" from matching "Decimal32(9)".
  if (text.size() < n + 2 || text.compare(0, n, name) != 0 || text[n] != '(' ||
      text.back() != ')') {
    return std::nullopt;
  }
  // For "Nullable(String)", n is 8 and the size 16, so six bytes are taken from position 9:
  // "String".
  return Trimmed(text.substr(n + 1, text.size() - n - 2));
}

// The names of an Enum's "'a' = 1, 'b' = 2" (quotes escaped with a backslash).
std::optional<std::vector<std::string>> EnumNames(const std::string& list) {
  // Keeps the names and drops the numbers. An empty list gives an empty vector and not a failure,
  // and such an Enum then matches no string.
  std::vector<std::string> names;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (IsAsciiSpace(list[i]) || list[i] == ',')) ++i;
    if (i == list.size()) break;
    if (list[i] != '\'') return std::nullopt;
    std::string name;
    for (++i; i < list.size() && list[i] != '\''; ++i) {
      // The byte after a backslash is taken literally, so an escaped quote does not end the name.
      // The bound leaves a backslash at the very end as an ordinary byte.
      if (list[i] == '\\' && i + 1 < list.size()) ++i;
      name += list[i];
    }
    // The list ended before the closing quote; the caller then treats the whole type as unknown.
    if (i == list.size()) return std::nullopt;
    names.push_back(name);
    // Past the closing quote, "= N" up to the next comma.
    for (++i; i < list.size() && list[i] != ','; ++i) {
    }
  }
  return names;
}

ColumnType Of(ColumnType::Kind kind, int bits = 0) {
  ColumnType t;
  t.kind = kind;
  t.bits = bits;
  return t;
}

// Names are matched exactly, case included. Whatever is not recognised becomes kUnknown, which
// takes any value: "DateTime64(3)" ends there, since "DateTime" is not followed by a bracket.
ColumnType ParseBare(const std::string& text) {
  static const struct {
    const char* name;
    ColumnType::Kind kind;
    int bits;
  } kPlain[] = {
      {"Int8", ColumnType::kInt, 8},          {"Int16", ColumnType::kInt, 16},
      {"Int32", ColumnType::kInt, 32},        {"Int64", ColumnType::kInt, 64},
      {"UInt8", ColumnType::kUInt, 8},        {"UInt16", ColumnType::kUInt, 16},
      {"UInt32", ColumnType::kUInt, 32},      {"UInt64", ColumnType::kUInt, 64},
      {"Float32", ColumnType::kFloat, 32},    {"Float64", ColumnType::kFloat, 64},
      {"String", ColumnType::kString, 0},     {"Date", ColumnType::kDate, 0},
      {"DateTime", ColumnType::kDateTime, 0}, {"UUID", ColumnType::kUuid, 0},
  };
  for (const auto& p : kPlain) {
    if (text == p.name) return Of(p.kind, p.bits);
  }
  if (Inside(text, "DateTime")) return Of(ColumnType::kDateTime);  // DateTime('zone')
  if (const auto n = Inside(text, "FixedString")) {
    size_t length = 0;
    // Nine digits give at most 999999999, which fits a size_t even of 32 bits.
    bool digits = !n->empty() && n->size() <= 9;
    for (const char c : *n) {
      digits = digits && IsDigit(c);
      // For a byte that is no digit this sum means nothing, but `digits` is false by then and the
      // length is not used.
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (digits && length > 0) {
      ColumnType t = Of(ColumnType::kFixedString);
      t.length = length;
      return t;
    }
    return Of(ColumnType::kUnknown);
  }
  for (const char* e : {"Enum8", "Enum16"}) {
    if (const auto list = Inside(text, e)) {
      auto names = EnumNames(*list);
      if (!names) return Of(ColumnType::kUnknown);
      ColumnType t = Of(ColumnType::kEnum);
      t.names = std::move(*names);
      return t;
    }
  }
  // Precision and scale are not kept: for these columns the rules ask only whether the value is a
  // number.
  for (const char* d : {"Decimal", "Decimal32", "Decimal64", "Decimal128"}) {
    if (Inside(text, d)) return Of(ColumnType::kDecimal);
  }
  return Of(ColumnType::kUnknown);
}

// Whether `a` is `b` (lower case) in any case.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (LowerAscii(a[i]) != b[i]) return false;
  }
  return true;
}

}  // namespace

// ---- numbers ----

bool ParseIntegerText(std::string_view s, bool* negative, unsigned __int128* magnitude) {
  // Accepts one optional sign and then at least one digit, with no spaces. On failure *negative
  // may have been written, while *magnitude is set on success alone.
  size_t i = 0;
  *negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) *negative = s[i++] == '-';
  if (i == s.size()) return false;
  unsigned __int128 m = 0;
  // 2^65 lies above every 64-bit limit, and ten times it plus 9 still fits 128 bits. Holding the
  // sum there keeps a very long number from wrapping round into range.
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 65;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    m = m * 10 + static_cast<unsigned>(s[i] - '0');
    if (m > cap) m = cap;
  }
  *magnitude = m;
  return true;
}

// Expects an integer type with its width in `bits`. A negative sign is refused for an unsigned
// type even with magnitude 0, so the text "-0" does not fit.
bool IntegerFits(const ColumnType& type, bool negative, unsigned __int128 magnitude) {
  const int bits = type.bits;
  if (type.kind == ColumnType::kUInt) {
    if (negative) return false;
    // The shift is done in 128 bits because a shift by 64 is undefined on a 64-bit type. For UInt8
    // the limit is 256 - 1 = 255.
    return magnitude <= ((static_cast<unsigned __int128>(1) << bits) - 1);
  }
  const unsigned __int128 top = static_cast<unsigned __int128>(1) << (bits - 1);
  // A signed type reaches one further below zero than above: with 8 bits `top` is 128, so -128
  // fits and 128 does not.
  return negative ? magnitude <= top : magnitude < top;
}

// Only '-' may lead, so "+1" is refused, unlike in ParseIntegerText.
bool IsFloatText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::string_view rest = s.substr(i);
  if (EqualsNoCase(rest, "nan") || EqualsNoCase(rest, "inf") || EqualsNoCase(rest, "infinity")) {
    return true;
  }
  // Counts digits on both sides of the point together: "5." and ".5" pass, "." alone does not.
  size_t digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  // Anything left over, a trailing space included, makes the text no number.
  return i == s.size();
}

// ---- times ----

namespace {

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Counts years from March, so that a leap day is the last day of its year; January and February
  // belong to the year before.
  y -= m <= 2;
  // Division in C++ rounds towards zero, so a negative year is shifted first to round down.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the year counted from 1 March. For 15 January the shifted month is 10, and (153 * 10 +
  // 2) / 5 + 15 - 1 = 320.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 years have 146097 days, and 719468 is the distance from 1 March of year 0 to 1970-01-01.
  // For 2024-01-15 this is 5 * 146097 + 8720 - 719468 = 19737.
  return era * 146097 + doe - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month indexes the table, so it must be 1 to 12; ParseTextTime tests that before it calls.
int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// `n` digits at s[*i], into *out.
bool Digits(std::string_view s, size_t* i, size_t n, int* out) {
  // Checked before any byte is read. On failure neither the position nor *out changes.
  if (*i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    const char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

}  // namespace

bool AllDigits(std::string_view s) {
  // 20 digits are the length of the largest UInt64. A longer run is no number here and then fails
  // as a time text as well.
  if (s.empty() || s.size() > 20) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<int64_t> SecondsInRange(double number, int64_t end) {
  // `end` is the first second out of range. Negative and non-finite numbers already come back
  // empty from the conversion.
  const std::optional<int64_t> s = EpochSecondsOfNumber(number);
  if (!s || *s >= end) return std::nullopt;
  return s;
}

bool IsUuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    // The dashes part the 36 bytes into groups of 8, 4, 4, 4 and 12 hexadecimal digits of either
    // case.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !IsHexDigit(s[i])) return false;
  }
  return true;
}

ColumnType ColumnType::Parse(const std::string& raw) {
  const std::string text = Trimmed(raw);
  ColumnType t;
  if (const auto inner = Inside(text, "Nullable")) {
    t = Parse(*inner);
    // Set after the assignment, which replaces the whole of `t`. In
    // LowCardinality(Nullable(String)) the inner call sets it and the outer one keeps it.
    t.nullable = true;
  } else if (const auto inner = Inside(text, "LowCardinality")) {
    t = Parse(*inner);
  } else if (const auto inner = Inside(text, "Array")) {
    t.kind = kArray;
    // The element is a type of its own with its own nullable flag: Array(Nullable(Int8)) takes
    // [null] but not null. Copies of the type share this one element.
    t.element = std::make_shared<const ColumnType>(Parse(*inner));
  } else {
    t = ParseBare(text);
  }
  // Comes last so that the outermost call wins: a reason shows "Nullable(Int8)" and not the "Int8"
  // left by the inner call.
  t.text = text;
  return t;
}

namespace {

// A plain JSON number token: [-]digits, with `integral` false when it has a fraction or an
// exponent.
bool IsNumberToken(std::string_view t, bool* integral) {
  // The token must not be empty. This sorts tokens of a well-formed value and does not check the
  // order of point, exponent and signs; IsJsonNumber does that.
  size_t i = t[0] == '-' ? 1 : 0;
  if (i == t.size() || !IsDigit(t[i])) return false;
  *integral = true;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
      *integral = false;
    } else if (!IsDigit(c)) {
      return false;
    }
  }
  return true;
}

// Whether `text` holds the byte `c` (a loop: std::string_view::find would call memchr).
bool Holds(std::string_view text, char c) {
  for (const char b : text) {
    if (b == c) return true;
  }
  return false;
}

// The text of a string token without escapes, between its quotes; nothing for any other.
std::optional<std::string_view> PlainString(std::string_view t) {
  // Without the size test a lone quote would count as both the opening and the closing one.
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  const std::string_view inner = t.substr(1, t.size() - 2);
  if (Holds(inner, '\\')) return std::nullopt;
  return inner;
}

// The quick ways: true when the bytes alone say the value is stored as sent.
bool QuickAsSent(const ColumnType& type, std::string_view text) {
  // False from this function means undecided, not refused: the caller goes on to the slower rules.
  if (text.empty()) return false;
  bool integral = false;
  switch (type.kind) {
    case ColumnType::kUnknown:
      return true;
    case ColumnType::kString:
      // The first byte is enough, because a String column stores any string; neither the escapes
      // nor the closing quote are looked at.
      if (text[0] == '"') return true;
      break;
    case ColumnType::kInt:
    case ColumnType::kUInt:
      // Under 19 bytes covers the usual integers; longer ones are left to Scan and Fits.
      if (text.size() < 19 && IsNumberToken(text, &integral) && integral) {
        bool negative = false;
        unsigned __int128 magnitude = 0;
        if (ParseIntegerText(text, &negative, &magnitude) &&
            IntegerFits(type, negative, magnitude)) {
          return true;
        }
      }
      break;
    case ColumnType::kFloat:
      // Leaves room for the terminating zero in the 64-byte buffer below.
      if (text.size() < 64 && IsNumberToken(text, &integral)) {
        // Without an exponent, a number of fewer integer digits than the type's largest has is
        // within its range: 38 for Float32 (3.4e38), 308 for Float64.
        if (!Holds(text, 'e') && !Holds(text, 'E')) {
          size_t point = 0;
          while (point < text.size() && text[point] != '.') ++point;
          const size_t digits = point - (text[0] == '-' ? 1 : 0);
          if (digits <= (type.bits == 32 ? 38u : 308u)) return true;
        }
        char buffer[64];
        // A string_view has no terminating zero, and strtod would read on past the token without
        // one.
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        const double x = std::strtod(buffer, nullptr);
        if (std::isfinite(x) && std::fabs(x) <= (type.bits == 32 ? FLT_MAX : DBL_MAX)) {
          return true;
        }
      }
      break;
    case ColumnType::kDateTime:
      // The '-' is kept out because the loop below treats each byte as a digit. Milliseconds have
      // more than 10 digits and take the slower way.
      if (text.size() <= 10 && IsNumberToken(text, &integral) && integral && text[0] != '-') {
        // At most 10 digits: seconds below 10^10, within the column's range once below 2^32.
        int64_t seconds = 0;
        for (const char c : text) seconds = seconds * 10 + (c - '0');
        if (seconds < kDateTimeEnd) return true;
      } else if (const auto inner = PlainString(text); inner && inner->size() == 19) {
        const std::optional<TextTime> t = ParseTextTime(*inner);
        // The length alone does not rule out a zone: "2024-01-15T10:00+02" has 19 bytes too, but
        // has to be converted before it is sent.
        if (t && !t->has_zone && t->has_seconds && YearInRange(t->year)) return true;
      }
      break;
    default:
      break;
  }
  return false;
}

}  // namespace

bool QuicklyAsSent(const ColumnType& type, std::string_view text) {
  return QuickAsSent(type, text);
}

// Null means that no raw rule applies, not that the value fits. A reason is a string literal, so
// the caller has nothing to free.
const char* RawRefusal(const ColumnType& type, std::string_view text) {
  // JSON's -0 is 0 to a reader; the server refuses its minus for an unsigned column.
  if (type.kind == ColumnType::kUInt && !text.empty() && text[0] == '-') {
    return "is negative, for an unsigned column";
  }
  // The kinds left out, such as String, FixedString, Enum and Decimal, are judged on the decoded
  // value.
  const bool read_raw = type.kind == ColumnType::kInt || type.kind == ColumnType::kUInt ||
                        type.kind == ColumnType::kFloat || type.kind == ColumnType::kDate ||
                        type.kind == ColumnType::kDateTime || type.kind == ColumnType::kUuid;
  if (read_raw && !text.empty() && text[0] == '"' && Holds(text, '\\')) {
    return "has an escape, which the server does not read here";
  }
  return nullptr;
}

namespace {

// Four hexadecimal digits at s[i].
bool Hex4(std::string_view s, size_t i, unsigned* out) {
  // Checked first, so an escape cut short by the end of the text is refused without reading past
  // it.
  if (i + 4 > s.size()) return false;
  unsigned v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    const char c = s[k];
    if (!IsHexDigit(c)) return false;
    v = v * 16 + static_cast<unsigned>(IsDigit(c) ? c - '0' : LowerAscii(c) - 'a' + 10);
  }
  *out = v;
  return true;
}

// The size of the code point sets the number of bytes. U+00E9 takes two: 0xC0 | 3 = 0xC3 and 0x80
// | 0x29 = 0xA9.
void AppendUtf8(unsigned cp, std::string* out) {
  if (cp < 0x80) {
    *out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    *out += static_cast<char>(0xC0 | (cp >> 6));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *out += static_cast<char>(0xE0 | (cp >> 12));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *out += static_cast<char>(0xF0 | (cp >> 18));
    *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Takes the text between the quotes. On failure *out holds what was decoded so far, so a caller
// must heed the result before it uses the text.
bool DecodeString(std::string_view in, std::string* out) {
  out->clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\\') {
      *out += in[i];
      continue;
    }
    // A backslash as the last byte has nothing to escape.
    if (++i == in.size()) return false;
    switch (in[i]) {
      case '"':
      case '\\':
      case '/':
        *out += in[i];
        break;
      case 'b':
        *out += '\b';
        break;
      case 'f':
        *out += '\f';
        break;
      case 'n':
        *out += '\n';
        break;
      case 'r':
        *out += '\r';
        break;
      case 't':
        *out += '\t';
        break;
      case 'u': {
        unsigned cp = 0;
        if (!Hex4(in, i + 1, &cp)) return false;
        // Leaves `i` on the last of the four digits; the loop's own step then moves past it.
        i += 4;
        // A high surrogate takes the low one of its pair, as jsoncpp reads it; a low one alone
        // is kept as it is.
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low = 0;
          if (i + 2 >= in.size() || in[i + 1] != '\\' || in[i + 2] != 'u' ||
              !Hex4(in, i + 3, &low) || low < 0xDC00 || low > 0xDFFF) {
            return false;
          }
          // Passes the backslash, the 'u' and the four digits of the second half.
          i += 6;
          // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          cp = 0x10000 + ((cp & 0x3FF) << 10) + (low & 0x3FF);
        }
        AppendUtf8(cp, out);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

namespace {

// One JSON value read off its text as a reader would make it: its kind, as jsoncpp tells
// numbers apart (an integer token that fits Int64 is an integer, one that fits only UInt64 an
// unsigned one, any other number a real), and what the rules look at.
struct Scanned {
  enum Kind { kBad, kNull, kBool, kInt, kUInt, kReal, kString, kArray, kObject };
  // Starts as bad, so each early return in Scan that sets no kind means a value to refuse.
  Kind kind = kBad;
  int64_t integer = 0;            // kInt
  uint64_t unsigned_integer = 0;  // kUInt
  double number = 0;              // kInt, kUInt, kReal: the value as a double
  std::string text;               // kString: decoded
  // A view into the caller's text, which must outlive this object; Fits walks the elements of an
  // array through it.
  std::string_view raw;           // the value's text
};

// A JSON number's text: -?digits(.digits*)?([eE][+-]?digits)?
bool IsJsonNumber(std::string_view t, bool* integral) {
  // Unlike IsNumberToken this holds to the order of the parts, so "1-2" fails. Leading zeros pass.
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  const size_t start = i;
  while (i < t.size() && IsDigit(t[i])) ++i;
  if (i == start) return false;
  *integral = true;
  if (i < t.size() && t[i] == '.') {
    *integral = false;
    ++i;
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    *integral = false;
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    const size_t exponent = i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    if (i == exponent) return false;
  }
  return i == t.size();
}

// The first byte decides what is tried. The text must hold the value alone, since spaces around it
// are not skipped.
Scanned Scan(std::string_view t) {
  Scanned v;
  v.raw = t;
  if (t.empty()) return v;
  switch (t[0]) {
    case 'n':
      if (t == "null") v.kind = Scanned::kNull;
      return v;
    case 't':
    case 'f':
      if (t == "true" || t == "false") v.kind = Scanned::kBool;
      return v;
    case '"':
      if (t.size() >= 2 && t.back() == '"' && DecodeString(t.substr(1, t.size() - 2), &v.text)) {
        v.kind = Scanned::kString;
      }
      return v;
    case '[':
    case '{': {
      // An array or object is measured here and not taken apart: its end must be the end of the
      // text. Fits checks the elements of an array later.
      if (json_scan::ValueEnd(t, 0) == t.size()) {
        v.kind = t[0] == '[' ? Scanned::kArray : Scanned::kObject;
      }
      return v;
    }
    default:
      break;
  }
  bool integral = false;
  if (!IsJsonNumber(t, &integral)) return v;
  if (integral) {
    bool negative = false;
    unsigned __int128 magnitude = 0;
    ParseIntegerText(t, &negative, &magnitude);
    const unsigned __int128 int64_top = static_cast<unsigned __int128>(1) << 63;
    // 9223372036854775807 and -9223372036854775808 are both kInt, while 9223372036854775808 falls
    // to the unsigned case below.
    if (negative ? magnitude <= int64_top : magnitude < int64_top) {
      v.kind = Scanned::kInt;
      // Negated in 128 bits, because 2^63 itself does not fit an int64.
      v.integer = negative ? static_cast<int64_t>(-static_cast<__int128>(magnitude))
                           : static_cast<int64_t>(magnitude);
      v.number = static_cast<double>(v.integer);
      return v;
    }
    // An integer too large for this as well, from 18446744073709551616 on, goes on to strtod and
    // counts as a real, so integer columns refuse it.
    if (!negative && magnitude < (static_cast<unsigned __int128>(1) << 64)) {
      v.kind = Scanned::kUInt;
      v.unsigned_integer = static_cast<uint64_t>(magnitude);
      v.number = static_cast<double>(v.unsigned_integer);
      return v;
    }
  }
  // std::strtod stops at the token's end: a number's text is followed by a delimiter or the
  // end of the line, never by a digit, and its copy here ends it.
  char buffer[64];
  // The stack buffer spares the common short number an allocation; a longer one is copied into a
  // string.
  if (t.size() < sizeof buffer) {
    std::memcpy(buffer, t.data(), t.size());
    buffer[t.size()] = '\0';
    v.number = std::strtod(buffer, nullptr);
  } else {
    v.number = std::strtod(std::string(t).c_str(), nullptr);
  }
  v.kind = Scanned::kReal;
  return v;
}

bool IsNumber(const Scanned& v) {
  return v.kind == Scanned::kInt || v.kind == Scanned::kUInt || v.kind == Scanned::kReal;
}

// Whether a time given as a number or a string fits a Date (`date`) or DateTime column, as
// the judges normalise it.
bool TimeFits(const Scanned& v, bool date) {
  const int64_t end = date ? kDateEnd : kDateTimeEnd;
  if (IsNumber(v)) {
    // The same cut as in JudgeDateTime and JudgeDate, made on the exact integer before its double
    // is used.
    if (v.kind == Scanned::kUInt && v.unsigned_integer > (1ull << 63)) return false;
    return SecondsInRange(v.number, end).has_value();
  }
  if (v.kind != Scanned::kString) return false;
  const std::string& text = v.text;
  if (AllDigits(text)) return SecondsInRange(std::strtod(text.c_str(), nullptr), end).has_value();
  // Tested before the parse, which refuses month 0. Each column knows just its own zero:
  // "0000-00-00" does not fit a DateTime.
  if (text == (date ? "0000-00-00" : "0000-00-00 00:00:00")) return true;  // the server's zero
  const std::optional<TextTime> t = ParseTextTime(text);
  if (!t) return false;
  if (t->has_zone) {
    const int64_t s = EpochSecondsOf(*t);
    return s >= 0 && s < end;
  }
  // Without a zone there is no instant to compare, so the year alone is checked.
  return YearInRange(t->year);
}

// The rules of the judges (metric/column_judge.cpp's Judge), verdict only: whether the value
// `v` is stored, as sent or normalised, in a column of `type`.
bool Fits(const ColumnType& type, const Scanned& v) {
  // The order matters: an unknown type takes even a text that Scan could not read, and null is
  // settled before the kinds are told apart.
  if (type.kind == ColumnType::kUnknown) return true;
  if (v.kind == Scanned::kBad) return false;
  if (v.kind == Scanned::kNull) return type.nullable;
  switch (type.kind) {
    case ColumnType::kInt:
    case ColumnType::kUInt: {
      bool negative = false;
      unsigned __int128 magnitude = 0;
      if (v.kind == Scanned::kInt) {
        negative = v.integer < 0;
        // The detour by 1 keeps the smallest int64 from overflowing when it is negated.
        magnitude = negative ? static_cast<unsigned __int128>(-(v.integer + 1)) + 1
                             : static_cast<unsigned __int128>(v.integer);
      } else if (v.kind == Scanned::kUInt) {
        magnitude = v.unsigned_integer;
      } else if (v.kind == Scanned::kString) {
        if (!ParseIntegerText(v.text, &negative, &magnitude)) return false;
      } else if (v.kind == Scanned::kBool) {
        return type.bits == 8;  // stored as 1 or 0, ClickHouse's booleans
      } else {
        return false;
      }
      return IntegerFits(type, negative, magnitude);
    }
    case ColumnType::kFloat: {
      double x = v.number;
      if (v.kind == Scanned::kString) {
        if (!IsFloatText(v.text)) return false;
        const char first = v.text[0] == '-' ? v.text[1] : v.text[0];
        if (!IsDigit(first) && first != '.') return true;  // nan, inf
        x = std::strtod(v.text.c_str(), nullptr);
      } else if (!IsNumber(v)) {
        return false;
      }
      return std::isfinite(x) && std::fabs(x) <= (type.bits == 32 ? FLT_MAX : DBL_MAX);
    }
    case ColumnType::kString:
      return v.kind == Scanned::kString;
    case ColumnType::kFixedString:
      return v.kind == Scanned::kString && v.text.size() <= type.length;
    case ColumnType::kEnum:
      if (v.kind != Scanned::kString) return false;
      for (const std::string& name : type.names) {
        if (name == v.text) return true;
      }
      return false;
    case ColumnType::kUuid:
      return v.kind == Scanned::kString && IsUuid(v.text);
    case ColumnType::kDecimal:
      // A number in quotes is a string here and does not fit.
      return IsNumber(v);
    case ColumnType::kDate:
      return TimeFits(v, true);
    case ColumnType::kDateTime:
      return TimeFits(v, false);
    case ColumnType::kArray: {
      if (v.kind != Scanned::kArray) return false;
      // Each element, as a reader gives it (no raw rule inside an array).
      const std::string_view s = v.raw;
      // Starts behind the opening bracket.
      size_t i = json_scan::SkipSpace(s, 1);
      if (i < s.size() && s[i] == ']') return true;
      while (i < s.size()) {
        const size_t end = json_scan::ValueEnd(s, i);
        // No end, or a value of no length, means there is no element to read. It also ensures that
        // `i` moves on in each round.
        if (end == std::string_view::npos || end == i) return false;
        // Recursion through the element's type handles nested arrays, and one element that does
        // not fit refuses the whole array.
        if (!Fits(*type.element, Scan(s.substr(i, end - i)))) return false;
        i = json_scan::SkipSpace(s, end);
        if (i < s.size() && s[i] == ',') {
          i = json_scan::SkipSpace(s, i + 1);
        } else {
          // After an element without a comma, the closing bracket must be the last byte of the
          // text.
          return i + 1 == s.size() && s[i] == ']';
        }
      }
      return false;
    }
    case ColumnType::kUnknown:
      break;
  }
  return true;
}

}  // namespace

bool Takes(const ColumnType& type, std::string_view text) {
  // Asking this first does not change the verdict: no quick way accepts a minus for an unsigned
  // column or an escape in a quoted time, which are what RawRefusal turns down.
  if (QuickAsSent(type, text)) return true;
  if (RawRefusal(type, text) != nullptr) return false;
  return Fits(type, Scan(text));
}

std::optional<int64_t> EpochSecondsOfNumber(double number) {
  // NaN fails isfinite and is refused here, before the comparisons below, all of which it would
  // slip through.
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  double divisor = 1;
  // The size of the number stands for its unit, tried from nanoseconds down: 1.7e18, 1.7e15,
  // 1.7e12 and 1.7e9 all mean 1700000000 seconds. The price is that milliseconds below 1e11,
  // before March 1973, are read as seconds.
  if (number >= 1e17) {
    divisor = 1e9;
  } else if (number >= 1e14) {
    divisor = 1e6;
  } else if (number >= 1e11) {
    divisor = 1e3;
  }
  const double seconds = std::floor(number / divisor);
  // The limit lies just under 2^63, about 9.22e18; a cast of a larger double to int64 would be
  // undefined.
  if (seconds > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

// Reads from left to right with `i` as the cursor: a date, then optionally a time, then optionally
// a zone. The whole text must be used up.
std::optional<TextTime> ParseTextTime(std::string_view s) {
  TextTime t;
  size_t i = 0;
  // Relies on || stopping at the first failure: each bound is tested before the byte is read and
  // the cursor moved.
  if (!Digits(s, &i, 4, &t.year) || i >= s.size() || s[i++] != '-' || !Digits(s, &i, 2, &t.month) ||
      i >= s.size() || s[i++] != '-' || !Digits(s, &i, 2, &t.day)) {
    return std::nullopt;
  }
  // The month is tested before the day because DaysIn uses it as an index.
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysIn(t.year, t.month)) {
    return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'T' || s[i] == 't' || s[i] == ' ')) {
    ++i;
    t.has_time = true;
    if (!Digits(s, &i, 2, &t.hour) || i >= s.size() || s[i++] != ':' ||
        !Digits(s, &i, 2, &t.minute)) {
      return std::nullopt;
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!Digits(s, &i, 2, &t.second)) return std::nullopt;
      t.has_seconds = true;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        // At least one digit must follow the mark. Their value is not kept, just the fact that
        // there was a fraction.
        const size_t start = i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        if (i == start) return std::nullopt;
        t.has_fraction = true;
      }
    }
    // Hour 24 and a leap second written as 60 are both refused.
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  }
  // Allowed after a date alone too, so "2024-01-15Z" has a zone; a numeric offset needs a time
  // before it.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
    t.has_zone = true;
  } else if (i < s.size() && t.has_time && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i++] == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (!Digits(s, &i, 2, &hh)) return std::nullopt;
    // The colon and the minutes are optional: +02, +0200 and +02:00 are the same offset.
    if (i < s.size() && s[i] == ':') ++i;
    if (i < s.size() && !Digits(s, &i, 2, &mm)) return std::nullopt;
    if (hh > 23 || mm > 59) return std::nullopt;
    t.has_zone = true;
    // Positive east of UTC: +05:30 gives 18000 + 1800 = 19800, and -03:00 gives -10800.
    t.offset_seconds = sign * (hh * 3600 + mm * 60);
  }
  if (i != s.size()) return std::nullopt;
  return t;
}

int64_t EpochSecondsOf(const TextTime& t) {
  // The offset is taken away to reach UTC: 10:00 at +02:00 is 36000 - 7200 = 28800, or 08:00. The
  // sum is 64 bits wide because the day count is.
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second -
         (t.has_zone ? t.offset_seconds : 0);
}

std::string UtcDate(int64_t seconds) {
  // H. Hinnant's civil_from_days.
  const int64_t z = (seconds >= 0 ? seconds : seconds - 86399) / 86400 + 719468;
  // The reverse of DaysFromCivil. For 1705276800 seconds the day is 19737, z is 739205 and the era
  // 5, which leaves 8720 as the day of the era.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365: (8720 - 5) / 365 = 23, the year of the era
  // counted from March.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  // Month 0 is March, so 10 and 11 are January and February and belong to the next calendar year,
  // which the line below adds: 23 + 2000 + 1 = 2024.
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d));
  return out;
}

}  // namespace metric_columns
