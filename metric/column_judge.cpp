/*
 * Gives the verdict on one JSON value for one column type: send it as it stands, send another form
 * of the same time instead, or refuse it with a reason. Judge picks a judge by the type's kind and
 * calls itself for the elements of an array; JudgeText first tries the byte checks QuicklyAsSent
 * and RawRefusal, then parses the text and hands the value to Judge. Number and time parsing comes
 * from column_rules. Fits in column_rules.cpp repeats these rules without jsoncpp, so a rule
 * changed here must change there too, or the two verdicts part. The one thing kept between calls
 * is a JSON reader for each thread.
 */
#include "metric/column_judge.h"

#include <json/reader.h>
#include <json/writer.h>

#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace metric_columns {
namespace {

// ---- reasons ----

std::string Shown(const Json::Value& value) {
  // A limit in bytes, not in characters.
  constexpr size_t kShown = 40;
  Json::StreamWriterBuilder builder;
  // An empty indentation makes jsoncpp write arrays and objects on one line, so a reason stays one
  // line.
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::string text = Json::writeString(builder, value);
  if (text.size() > kShown) {
    // If byte 40 is a continuation byte, the cut steps back to its lead byte and drops the
    // character whole: with a two-byte character at bytes 39 and 40 the cut is 39.
    size_t cut = kShown;
    // Never inside a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

// Judge cuts the first four bytes of a reason made with an empty field, the two quotes, the colon
// and the space, so the start of this text must not change alone.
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
  // Goes by the stored type, not by the value: 3.0 is a realValue and no integer here, though it
  // is whole.
  return v.type() == Json::intValue || v.type() == Json::uintValue;
}

// Turns each accepted form, signed, unsigned or text, into a sign and a 128-bit magnitude, so that
// one range check serves them all.
Judgement JudgeInteger(const std::string& field, const ColumnType& type, const Json::Value& v) {
  bool negative = false;
  unsigned __int128 magnitude = 0;
  if (v.type() == Json::intValue) {
    const int64_t n = v.asInt64();
    negative = n < 0;
    // Negating the smallest int64 directly would overflow. Adding 1 first gives -(2^63 - 1), whose
    // negation fits, and the last 1 is added back in 128 bits to reach 2^63.
    magnitude = negative ? static_cast<unsigned __int128>(-(n + 1)) + 1 : n;
  } else if (v.type() == Json::uintValue) {
    magnitude = v.asUInt64();
  } else if (v.type() == Json::stringValue) {
    // Digits beyond any 64-bit range still parse: the magnitude stops at 2^65, and the range check
    // below refuses it.
    if (!ParseIntegerText(v.asString(), &negative, &magnitude)) {
      return Refused(field, type, v, "is no integer");
    }
    if (type.kind == ColumnType::kUInt && negative) {
      return Refused(field, type, v, "is negative, for an unsigned column");
    }
  } else if (v.type() == Json::booleanValue && type.bits == 8) {
    return AsSent();  // stored as 1 or 0, ClickHouse's booleans
  } else if (v.type() == Json::realValue) {
    // Whole values written as reals, such as 3.0 or 1e3, end here, and so does an integer too
    // large for UInt64, which jsoncpp reads as a real.
    return Refused(field, type, v, "is no integer");
  } else {
    return Refused(field, type, v, Kinds(v));
  }
  // IntegerFits would refuse a negative here as well; this test comes first so that the reason
  // names the sign and not the range.
  if (type.kind == ColumnType::kUInt && negative) {
    return Refused(field, type, v, "is negative, for an unsigned column");
  }
  if (!IntegerFits(type, negative, magnitude)) {
    return Refused(field, type, v, "is out of the column's range (the server would wrap it)");
  }
  return AsSent();
}

// Numbers and number texts both end as a double that is held against the column's largest value;
// precision lost on the way does not matter to the verdict.
Judgement JudgeFloat(const std::string& field, const ColumnType& type, const Json::Value& v) {
  double x = 0;
  if (IsJsonInteger(v) || v.type() == Json::realValue) {
    x = v.asDouble();
  } else if (v.type() == Json::stringValue) {
    const std::string s = v.asString();
    if (!IsFloatText(s)) return Refused(field, type, v, "is no number");
    // nan and inf are stored as they are; a number is checked for the column's range.
    const char first = s[0] == '-' ? s[1] : s[0];
    // IsFloatText has passed, so something follows a leading '-'. "-inf" gives 'i' and is sent as
    // it is, while "-.5" gives '.' and goes on to the range check.
    if (!std::isdigit(static_cast<unsigned char>(first)) && first != '.') return AsSent();
    x = std::strtod(s.c_str(), nullptr);
  } else {
    return Refused(field, type, v, Kinds(v));
  }
  const double top = type.bits == 32 ? FLT_MAX : DBL_MAX;
  // 1e39 is finite as a double but above FLT_MAX, so a Float32 column refuses it. A text such as
  // "1e999" comes out of strtod as infinity and is refused for both widths.
  if (!std::isfinite(x) || std::fabs(x) > top) {
    return Refused(field, type, v, "is out of the column's range");
  }
  return AsSent();
}

// ---- times ----

constexpr char kOutOfTimes[] = "is out of the column's range (1970 to 2105)";

// Sends whole seconds or a zoneless date and time unchanged, and rewrites the other accepted
// forms: numbers in a finer unit, digits in quotes, texts with a zone and shorter or longer
// wall-clock texts.
Judgement JudgeDateTime(const std::string& field, const ColumnType& type, const Json::Value& v) {
  if (IsJsonInteger(v) || v.type() == Json::realValue) {
    // TimeFits makes the same cut at 2^63, which keeps the two verdicts equal.
    if (v.type() == Json::uintValue && v.asUInt64() > (1ull << 63)) {
      return Refused(field, type, v, kOutOfTimes);
    }
    const double number = v.asDouble();
    // The unit follows from the size of the number: 1700000000 is taken as seconds and
    // 1700000000000 as milliseconds, and both give 1700000000.
    const std::optional<int64_t> s = SecondsInRange(number, kDateTimeEnd);
    if (!s) return Refused(field, type, v, kOutOfTimes);
    // Equal means the number was in seconds already. A real is rewritten even when it is whole, so
    // 1700000000.0 is sent as the integer 1700000000.
    if (v.type() == Json::intValue && v.asInt64() == *s) return AsSent();
    if (v.type() == Json::uintValue && v.asUInt64() == static_cast<uint64_t>(*s)) return AsSent();
    return Normalised(Json::Value(static_cast<Json::Int64>(*s)));
  }
  if (v.type() != Json::stringValue) return Refused(field, type, v, Kinds(v));
  const std::string text = v.asString();
  // Comes before the parse as a date, so "20240115" means that many seconds after 1970 and not a
  // day in 2024. The value sent is a number, without the quotes.
  if (AllDigits(text)) {
    const std::optional<int64_t> s =
        SecondsInRange(std::strtod(text.c_str(), nullptr), kDateTimeEnd);
    if (!s) return Refused(field, type, v, kOutOfTimes);
    return Normalised(Json::Value(static_cast<Json::Int64>(*s)));
  }
  // ParseTextTime refuses month 0, so this text has to be caught before it.
  if (text == "0000-00-00 00:00:00") return AsSent();  // the server's zero time
  const std::optional<TextTime> t = ParseTextTime(text);
  if (!t) return Refused(field, type, v, "is no time");
  // A zone fixes the instant, so it is sent as epoch seconds: "2024-01-15T10:00:00+02:00" is 08:00
  // UTC and becomes 1705305600. A fraction of a second is dropped.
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
  // Writes 19 characters, since the year has four digits and each other part two.
  // "2024-01-15T10:00:00.250" becomes "2024-01-15 10:00:00".
  std::snprintf(out, sizeof out, "%04d-%02d-%02d %02d:%02d:%02d", t->year, t->month, t->day,
                t->hour, t->minute, t->second);
  return Normalised(Json::Value(out));
}

Judgement JudgeDate(const std::string& field, const ColumnType& type, const Json::Value& v) {
  // Set by numbers, digit texts and texts with a zone, which meet at the last line; the branches
  // that leave it empty return before that.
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
      // The day is the one in UTC, which may differ from the day written:
      // "2024-01-15T01:00:00+02:00" gives 2024-01-14.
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
        // The parse has proved that the text starts with YYYY-MM-DD, so its first ten bytes are
        // the date as written; the time of day is dropped.
        return Normalised(Json::Value(text.substr(0, 10)));
      }
    }
  }
  return Normalised(Json::Value(UtcDate(*seconds)));
}

}  // namespace

Judgement Judge(const std::string& field, const ColumnType& type, const Json::Value& value) {
  // Stands before the null check, so a column whose type was not understood takes null too.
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
      // Counts the bytes of the decoded string, not its characters; a shorter string is sent
      // unpadded.
      if (value.asString().size() > type.length) {
        return Refused(field, type, value, "is longer than the column takes");
      }
      return AsSent();
    case ColumnType::kEnum:
      if (value.type() != Json::stringValue) {
        return Refused(field, type, value, value.isNumeric() ? "is no name" : Kinds(value));
      }
      // The match is exact, case included, and against names alone: a number is refused even if
      // the type gives it to a name.
      for (const std::string& name : type.names) {
        if (name == value.asString()) return AsSent();
      }
      return Refused(field, type, value, "is none of the column's names");
    case ColumnType::kUuid:
      if (value.type() == Json::stringValue && IsUuid(value.asString())) return AsSent();
      return Refused(field, type, value, "is no UUID");
    case ColumnType::kDecimal:
      // Digits in quotes are refused here, and neither precision nor scale is checked. The boolean
      // is excluded by its type, whatever isNumeric answers for it.
      if (value.isNumeric() && value.type() != Json::booleanValue) return AsSent();
      return Refused(field, type, value, "is no number");
    case ColumnType::kDate:
      return JudgeDate(field, type, value);
    case ColumnType::kDateTime:
      return JudgeDateTime(field, type, value);
    case ColumnType::kArray: {
      if (!value.isArray()) return Refused(field, type, value, "is no array");
      // Stays null until an element changes and only then becomes a copy of the whole array. For
      // [1700000000, 1700000000000] in an Array(DateTime) the copy is made at the second element
      // and the first is kept from it.
      Json::Value normalised;
      for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
        // The element's reason, without its field: "\"\": " is cut.
        Judgement j = Judge("", *type.element, value[i]);
        // The first refused element refuses the whole array. In nested arrays the inner reason
        // starts with the same empty field, so the cut of four bytes holds at each level.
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

Judgement JudgeText(const std::string& field, const ColumnType& type, std::string_view text) {
  if (QuicklyAsSent(type, text)) return AsSent();
  if (const char* why = RawRefusal(type, text)) {
    Judgement j;
    j.verdict = Judgement::kRefused;
    j.reason = "\"" + field + "\": " + std::string(text.substr(0, 40)) + " " + why + " (" +
               type.text + ")";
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

}  // namespace metric_columns
