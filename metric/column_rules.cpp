#include "metric/column_rules.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cctype>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <strings.h>

namespace metric_columns {
namespace {

// ---- the type's text ----

std::string Trimmed(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// The text between "NAME(" and the last ")" when `text` is NAME(...), else nothing.
std::optional<std::string> Inside(const std::string& text, const char* name) {
  const size_t n = std::strlen(name);
  if (text.size() < n + 2 || text.compare(0, n, name) != 0 || text[n] != '(' ||
      text.back() != ')') {
    return std::nullopt;
  }
  return Trimmed(text.substr(n + 1, text.size() - n - 2));
}

// The names of an Enum's "'a' = 1, 'b' = 2" (quotes escaped with a backslash).
std::optional<std::vector<std::string>> EnumNames(const std::string& list) {
  std::vector<std::string> names;
  size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (std::isspace(static_cast<unsigned char>(list[i])) || list[i] == ','))
      ++i;
    if (i == list.size()) break;
    if (list[i] != '\'') return std::nullopt;
    std::string name;
    for (++i; i < list.size() && list[i] != '\''; ++i) {
      if (list[i] == '\\' && i + 1 < list.size()) ++i;
      name += list[i];
    }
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
    char* end = nullptr;
    const unsigned long length = std::strtoul(n->c_str(), &end, 10);
    if (!n->empty() && *end == '\0' && length > 0) {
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
  for (const char* d : {"Decimal", "Decimal32", "Decimal64", "Decimal128"}) {
    if (Inside(text, d)) return Of(ColumnType::kDecimal);
  }
  return Of(ColumnType::kUnknown);
}

// ---- reasons ----

std::string Shown(const Json::Value& value) {
  constexpr size_t kShown = 40;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, value);
  if (text.size() > kShown) {
    size_t cut = kShown;
    // Never inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

Judgement Refused(const std::string& field, const ColumnType& type, const Json::Value& value,
                  const char* why) {
  Judgement j;
  j.verdict = Judgement::kRefused;
  j.reason = "\"" + field + "\": " + Shown(value) + " " + why + " (" + type.text + ")";
  return j;
}

Judgement AsSent() { return Judgement(); }

Judgement Normalised(Json::Value value) {
  Judgement j;
  j.verdict = Judgement::kNormalised;
  j.value = std::move(value);
  return j;
}

// A JSON type's words for a reason.
const char* Kinds(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "is null, which the column cannot hold";
    case Json::arrayValue:
      return "is an array, for a column of one value";
    case Json::objectValue:
      return "is an object, for a column of one value";
    case Json::booleanValue:
      return "is a boolean, which the column does not take";
    default:
      return "is not of the column's type";
  }
}

// ---- numbers ----

bool IsJsonInteger(const Json::Value& v) {
  return v.type() == Json::intValue || v.type() == Json::uintValue;
}

// [+-]?digits, as ClickHouse reads a quoted integer; its value in *negative, *magnitude
// (saturated above 2^64).
bool ParseIntegerText(std::string_view s, bool* negative, unsigned __int128* magnitude) {
  size_t i = 0;
  *negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) *negative = s[i++] == '-';
  if (i == s.size()) return false;
  unsigned __int128 m = 0;
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 65;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    m = m * 10 + static_cast<unsigned>(s[i] - '0');
    if (m > cap) m = cap;
  }
  *magnitude = m;
  return true;
}

bool IntegerFits(const ColumnType& type, bool negative, unsigned __int128 magnitude) {
  const int bits = type.bits;
  if (type.kind == ColumnType::kUInt) {
    if (negative) return false;
    return magnitude <= ((static_cast<unsigned __int128>(1) << bits) - 1);
  }
  const unsigned __int128 top = static_cast<unsigned __int128>(1) << (bits - 1);
  return negative ? magnitude <= top : magnitude < top;
}

Judgement JudgeInteger(const std::string& field, const ColumnType& type, const Json::Value& v) {
  bool negative = false;
  unsigned __int128 magnitude = 0;
  if (v.type() == Json::intValue) {
    const int64_t n = v.asInt64();
    negative = n < 0;
    magnitude = negative ? static_cast<unsigned __int128>(-(n + 1)) + 1 : n;
  } else if (v.type() == Json::uintValue) {
    magnitude = v.asUInt64();
  } else if (v.type() == Json::stringValue) {
    if (!ParseIntegerText(v.asString(), &negative, &magnitude)) {
      return Refused(field, type, v, "is no integer");
    }
    if (type.kind == ColumnType::kUInt && negative) {
      return Refused(field, type, v, "is negative, for an unsigned column");
    }
  } else if (v.type() == Json::booleanValue && type.bits == 8) {
    return AsSent();  // stored as 1 or 0, ClickHouse's booleans
  } else if (v.type() == Json::realValue) {
    return Refused(field, type, v, "is no integer");
  } else {
    return Refused(field, type, v, Kinds(v));
  }
  if (!IntegerFits(type, negative, magnitude)) {
    return Refused(field, type, v, "is out of the column's range (the server would wrap it)");
  }
  return AsSent();
}

bool EqualsNoCase(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// A number as ClickHouse's float reader takes it, quoted: [-]digits[.digits][e[+-]digits]
// (either side of the point may be empty, not both), or nan, inf, infinity in any case.
bool IsFloatText(const std::string& s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '-') ++i;
  const std::string rest = s.substr(i);
  if (EqualsNoCase(rest, "nan") || EqualsNoCase(rest, "inf") || EqualsNoCase(rest, "infinity")) {
    return true;
  }
  size_t digits = 0;
  while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exponent = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == s.size();
}

Judgement JudgeFloat(const std::string& field, const ColumnType& type, const Json::Value& v) {
  double x = 0;
  if (IsJsonInteger(v) || v.type() == Json::realValue) {
    x = v.asDouble();
  } else if (v.type() == Json::stringValue) {
    const std::string s = v.asString();
    if (!IsFloatText(s)) return Refused(field, type, v, "is no number");
    // nan and inf are stored as they are; a number is checked for the column's range.
    const char first = s[0] == '-' ? s[1] : s[0];
    if (!std::isdigit(static_cast<unsigned char>(first)) && first != '.') return AsSent();
    x = std::strtod(s.c_str(), nullptr);
  } else {
    return Refused(field, type, v, Kinds(v));
  }
  const double top = type.bits == 32 ? FLT_MAX : DBL_MAX;
  if (!std::isfinite(x) || std::fabs(x) > top) {
    return Refused(field, type, v, "is out of the column's range");
  }
  return AsSent();
}

// ---- times ----

// Days since 1970-01-01 of a date of the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// `n` digits at s[*i], into *out.
bool Digits(std::string_view s, size_t* i, size_t n, int* out) {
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

bool AllDigits(const std::string& s) {
  if (s.empty() || s.size() > 20) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The seconds of a time given as a number by the magnitude rule, within the column's range.
std::optional<int64_t> SecondsInRange(double number, int64_t end) {
  const std::optional<int64_t> s = EpochSecondsOfNumber(number);
  if (!s || *s >= end) return std::nullopt;
  return s;
}

constexpr char kOutOfTimes[] = "is out of the column's range (1970 to 2105)";

bool YearInRange(int year) { return year >= 1970 && year <= 2105; }

Judgement JudgeDateTime(const std::string& field, const ColumnType& type, const Json::Value& v) {
  if (IsJsonInteger(v) || v.type() == Json::realValue) {
    if (v.type() == Json::uintValue && v.asUInt64() > (1ull << 63)) {
      return Refused(field, type, v, kOutOfTimes);
    }
    const double number = v.asDouble();
    const std::optional<int64_t> s = SecondsInRange(number, kDateTimeEnd);
    if (!s) return Refused(field, type, v, kOutOfTimes);
    if (v.type() == Json::intValue && v.asInt64() == *s) return AsSent();
    if (v.type() == Json::uintValue && v.asUInt64() == static_cast<uint64_t>(*s)) return AsSent();
    return Normalised(Json::Value(static_cast<Json::Int64>(*s)));
  }
  if (v.type() != Json::stringValue) return Refused(field, type, v, Kinds(v));
  const std::string text = v.asString();
  if (AllDigits(text)) {
    const std::optional<int64_t> s =
        SecondsInRange(std::strtod(text.c_str(), nullptr), kDateTimeEnd);
    if (!s) return Refused(field, type, v, kOutOfTimes);
    return Normalised(Json::Value(static_cast<Json::Int64>(*s)));
  }
  if (text == "0000-00-00 00:00:00") return AsSent();  // the server's zero time
  const std::optional<TextTime> t = ParseTextTime(text);
  if (!t) return Refused(field, type, v, "is no time");
  if (t->has_zone) {
    const int64_t s = EpochSecondsOf(*t);
    if (s < 0 || s >= kDateTimeEnd) {
      return Refused(field, type, v, kOutOfTimes);
    }
    return Normalised(Json::Value(static_cast<Json::Int64>(s)));
  }
  // No zone: the server reads it in its own zone (or the column's), which the shipper does
  // not know; it gets the text in the form the server reads, the same wall-clock time.
  if (!YearInRange(t->year)) {
    return Refused(field, type, v, kOutOfTimes);
  }
  if (text.size() == 19 && t->has_seconds) return AsSent();  // "YYYY-MM-DD hh:mm:ss" or with T
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day,
                t->hour, t->minute, t->second);
  return Normalised(Json::Value(out));
}

Judgement JudgeDate(const std::string& field, const ColumnType& type, const Json::Value& v) {
  std::optional<int64_t> seconds;
  if (IsJsonInteger(v) || v.type() == Json::realValue) {
    if (v.type() == Json::uintValue && v.asUInt64() > (1ull << 63)) {
      return Refused(field, type, v, kOutOfTimes);
    }
    seconds = SecondsInRange(v.asDouble(), kDateEnd);
    if (!seconds) return Refused(field, type, v, kOutOfTimes);
  } else if (v.type() != Json::stringValue) {
    return Refused(field, type, v, Kinds(v));
  } else {
    const std::string text = v.asString();
    if (AllDigits(text)) {
      seconds = SecondsInRange(std::strtod(text.c_str(), nullptr), kDateEnd);
      if (!seconds) return Refused(field, type, v, kOutOfTimes);
    } else {
      if (text == "0000-00-00") return AsSent();
      const std::optional<TextTime> t = ParseTextTime(text);
      if (!t) return Refused(field, type, v, "is no date");
      if (t->has_zone) {
        seconds = EpochSecondsOf(*t);
        if (*seconds < 0 || *seconds >= kDateEnd) {
          return Refused(field, type, v, kOutOfTimes);
        }
      } else {
        if (!YearInRange(t->year)) {
          return Refused(field, type, v, kOutOfTimes);
        }
        if (!t->has_time && text.size() == 10) return AsSent();
        return Normalised(Json::Value(text.substr(0, 10)));
      }
    }
  }
  return Normalised(Json::Value(UtcDate(*seconds)));
}

bool IsUuid(const std::string& s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

}  // namespace

ColumnType ColumnType::Parse(const std::string& raw) {
  const std::string text = Trimmed(raw);
  ColumnType t;
  if (const auto inner = Inside(text, "Nullable")) {
    t = Parse(*inner);
    t.nullable = true;
  } else if (const auto inner = Inside(text, "LowCardinality")) {
    t = Parse(*inner);
  } else if (const auto inner = Inside(text, "Array")) {
    t.kind = kArray;
    t.element = std::make_shared<const ColumnType>(Parse(*inner));
  } else {
    t = ParseBare(text);
  }
  t.text = text;
  return t;
}

Judgement Judge(const std::string& field, const ColumnType& type, const Json::Value& value) {
  if (type.kind == ColumnType::kUnknown) return AsSent();
  if (value.isNull()) return type.nullable ? AsSent() : Refused(field, type, value, Kinds(value));
  switch (type.kind) {
    case ColumnType::kInt:
    case ColumnType::kUInt:
      return JudgeInteger(field, type, value);
    case ColumnType::kFloat:
      return JudgeFloat(field, type, value);
    case ColumnType::kString:
      if (value.type() == Json::stringValue) return AsSent();
      return Refused(field, type, value, value.isNumeric() ? "is no string" : Kinds(value));
    case ColumnType::kFixedString:
      if (value.type() != Json::stringValue) {
        return Refused(field, type, value, value.isNumeric() ? "is no string" : Kinds(value));
      }
      if (value.asString().size() > type.length) {
        return Refused(field, type, value, "is longer than the column takes");
      }
      return AsSent();
    case ColumnType::kEnum:
      if (value.type() != Json::stringValue) {
        return Refused(field, type, value, value.isNumeric() ? "is no name" : Kinds(value));
      }
      for (const std::string& name : type.names) {
        if (name == value.asString()) return AsSent();
      }
      return Refused(field, type, value, "is none of the column's names");
    case ColumnType::kUuid:
      if (value.type() == Json::stringValue && IsUuid(value.asString())) return AsSent();
      return Refused(field, type, value, "is no UUID");
    case ColumnType::kDecimal:
      if (value.isNumeric() && value.type() != Json::booleanValue) return AsSent();
      return Refused(field, type, value, "is no number");
    case ColumnType::kDate:
      return JudgeDate(field, type, value);
    case ColumnType::kDateTime:
      return JudgeDateTime(field, type, value);
    case ColumnType::kArray: {
      if (!value.isArray()) return Refused(field, type, value, "is no array");
      Json::Value normalised;
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        // The element's reason, without its field: "\"\": " is cut.
        Judgement j = Judge("", *type.element, value[i]);
        if (j.verdict == Judgement::kRefused) {
          j.reason = "\"" + field + "\": " + Shown(value) + ": its element " + j.reason.substr(4) +
                     ", in a column of " + type.text;
          return j;
        }
        if (j.verdict == Judgement::kNormalised) {
          if (normalised.isNull()) normalised = value;
          normalised[i] = std::move(j.value);
        }
      }
      return normalised.isNull() ? AsSent() : Normalised(std::move(normalised));
    }
    case ColumnType::kUnknown:
      break;
  }
  return AsSent();
}

namespace {

// A plain JSON number token: [-]digits, with `integral` false when it has a fraction or an
// exponent.
bool IsNumberToken(std::string_view t, bool* integral) {
  size_t i = t[0] == '-' ? 1 : 0;
  if (i == t.size() || !std::isdigit(static_cast<unsigned char>(t[i]))) return false;
  *integral = true;
  for (; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-') {
      *integral = false;
    } else if (!std::isdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

// The text of a string token without escapes, between its quotes; nothing for any other.
std::optional<std::string_view> PlainString(std::string_view t) {
  if (t.size() < 2 || t.front() != '"' || t.back() != '"') return std::nullopt;
  const std::string_view inner = t.substr(1, t.size() - 2);
  if (inner.find('\\') != std::string_view::npos) return std::nullopt;
  return inner;
}

// The quick ways: true when the bytes alone say the value is stored as sent.
bool QuickAsSent(const ColumnType& type, std::string_view text) {
  if (text.empty()) return false;
  bool integral = false;
  switch (type.kind) {
    case ColumnType::kUnknown:
      return true;
    case ColumnType::kString:
      if (text[0] == '"') return true;
      break;
    case ColumnType::kInt:
    case ColumnType::kUInt:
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
      if (text.size() < 64 && IsNumberToken(text, &integral)) {
        // Without an exponent, a number of fewer integer digits than the type's largest has is
        // within its range: 38 for Float32 (3.4e38), 308 for Float64.
        if (text.find_first_of("eE") == std::string_view::npos) {
          const size_t point = text.find('.');
          const size_t digits =
              (point == std::string_view::npos ? text.size() : point) - (text[0] == '-' ? 1 : 0);
          if (digits <= (type.bits == 32 ? 38u : 308u)) return true;
        }
        char buffer[64];
        std::memcpy(buffer, text.data(), text.size());
        buffer[text.size()] = '\0';
        const double x = std::strtod(buffer, nullptr);
        if (std::isfinite(x) && std::fabs(x) <= (type.bits == 32 ? FLT_MAX : DBL_MAX)) {
          return true;
        }
      }
      break;
    case ColumnType::kDateTime:
      if (text.size() <= 10 && IsNumberToken(text, &integral) && integral && text[0] != '-') {
        // At most 10 digits: seconds below 10^10, within the column's range once below 2^32.
        if (std::strtoll(std::string(text).c_str(), nullptr, 10) < kDateTimeEnd) return true;
      } else if (const auto inner = PlainString(text); inner && inner->size() == 19) {
        const std::optional<TextTime> t = ParseTextTime(*inner);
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

Judgement JudgeText(const std::string& field, const ColumnType& type, std::string_view text) {
  if (QuickAsSent(type, text)) return AsSent();
  // ClickHouse reads a quoted number, time or UUID byte by byte, without its escapes: one with
  // an escape is refused, whatever it decodes to.
  const bool read_raw = type.kind == ColumnType::kInt || type.kind == ColumnType::kUInt ||
                        type.kind == ColumnType::kFloat || type.kind == ColumnType::kDate ||
                        type.kind == ColumnType::kDateTime || type.kind == ColumnType::kUuid;
  if (read_raw && !text.empty() && text[0] == '"' && text.find('\\') != std::string_view::npos) {
    Judgement j;
    j.verdict = Judgement::kRefused;
    j.reason = "\"" + field + "\": " + std::string(text.substr(0, 40)) +
               " has an escape, which the server does not read here (" + type.text + ")";
    return j;
  }
  // Made on first use, never at load; one reader serves every call of a thread (a reader
  // keeps state while it parses).
  thread_local const std::unique_ptr<Json::CharReader> reader = [] {
    Json::CharReaderBuilder builder;
    builder["collectComments"] = false;
    return std::unique_ptr<Json::CharReader>(builder.newCharReader());
  }();
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    Judgement j;
    j.verdict = Judgement::kRefused;
    j.reason = "\"" + field + "\": " + std::string(text.substr(0, 40)) + " is no JSON value (" +
               type.text + ")";
    return j;
  }
  return Judge(field, type, value);
}

std::optional<int64_t> EpochSecondsOfNumber(double number) {
  if (!std::isfinite(number) || number < 0) return std::nullopt;
  double divisor = 1;
  if (number >= 1e17) {
    divisor = 1e9;
  } else if (number >= 1e14) {
    divisor = 1e6;
  } else if (number >= 1e11) {
    divisor = 1e3;
  }
  const double seconds = std::floor(number / divisor);
  if (seconds > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(seconds);
}

std::optional<TextTime> ParseTextTime(std::string_view s) {
  TextTime t;
  size_t i = 0;
  if (!Digits(s, &i, 4, &t.year) || i >= s.size() || s[i++] != '-' || !Digits(s, &i, 2, &t.month) ||
      i >= s.size() || s[i++] != '-' || !Digits(s, &i, 2, &t.day)) {
    return std::nullopt;
  }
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
        const size_t start = i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
        if (i == start) return std::nullopt;
        t.has_fraction = true;
      }
    }
    if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
    t.has_zone = true;
  } else if (i < s.size() && t.has_time && (s[i] == '+' || s[i] == '-')) {
    const int sign = s[i++] == '-' ? -1 : 1;
    int hh = 0, mm = 0;
    if (!Digits(s, &i, 2, &hh)) return std::nullopt;
    if (i < s.size() && s[i] == ':') ++i;
    if (i < s.size() && !Digits(s, &i, 2, &mm)) return std::nullopt;
    if (hh > 23 || mm > 59) return std::nullopt;
    t.has_zone = true;
    t.offset_seconds = sign * (hh * 3600 + mm * 60);
  }
  if (i != s.size()) return std::nullopt;
  return t;
}

int64_t EpochSecondsOf(const TextTime& t) {
  return DaysFromCivil(t.year, t.month, t.day) * 86400 + t.hour * 3600 + t.minute * 60 + t.second -
         (t.has_zone ? t.offset_seconds : 0);
}

std::string UtcDate(int64_t seconds) {
  // H. Hinnant's civil_from_days.
  const int64_t z = (seconds >= 0 ? seconds : seconds - 86399) / 86400 + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = yoe + era * 400 + (m <= 2);
  char out[64];
  std::snprintf(out, sizeof out, "%04lld-%02lld-%02lld", static_cast<long long>(y),
                static_cast<long long>(m), static_cast<long long>(d));
  return out;
}

}  // namespace metric_columns
