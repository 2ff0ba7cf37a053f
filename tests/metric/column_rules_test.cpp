// The column rules (metric/column_rules.h) on the table of tests/data/column_cases.tsv, whose
// every row tests/ship/columns_test.sh holds to a real ClickHouse; and the reasons, the types'
// texts and the magnitude rule of times.
#include "metric/column_rules.h"

#include "metric/column_judge.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using metric_columns::ColumnType;
using metric_columns::Judge;
using metric_columns::Judgement;

Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors))
      << text << ": " << errors;
  return value;
}

const char* VerdictName(Judgement::Verdict v) {
  switch (v) {
    case Judgement::kAsSent:
      return "as-sent";
    case Judgement::kNormalised:
      return "normalised";
    case Judgement::kRefused:
      return "refused";
  }
  return "?";
}

TEST(ColumnRules, EveryRowOfTheTableHasItsVerdict) {
  std::ifstream in(COLUMN_CASES);
  ASSERT_TRUE(in) << COLUMN_CASES;
  std::string line;
  int number = 0, rows = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields(1);
    for (const char c : line) {
      if (c == '\t') {
        fields.emplace_back();
      } else {
        fields.back() += c;
      }
    }
    ASSERT_GE(fields.size(), 4u) << "line " << number;
    ++rows;
    SCOPED_TRACE("line " + std::to_string(number) + ": " + fields[0] + " " + fields[1]);
    const ColumnType type = ColumnType::Parse(fields[0]);
    const Judgement j = Judge("c", type, ParseJson(fields[1]));
    // The verdict on the value's text is the same, by its quick ways or the tree's.
    const Judgement t = metric_columns::JudgeText("c", type, fields[1]);
    EXPECT_EQ(t.verdict, j.verdict) << t.reason;
    EXPECT_EQ(t.value, j.value);
    EXPECT_EQ(t.reason, j.reason);
    EXPECT_EQ(VerdictName(j.verdict), fields[2]) << j.reason;
    // The plug-in's verdict, tree-free, on the value as sent and as the plug-in stores it (its
    // jsoncpp rendering, which the shipper then judges).
    EXPECT_EQ(metric_columns::Takes(type, fields[1]), j.verdict != Judgement::kRefused);
    std::string stored = Json::FastWriter().write(ParseJson(fields[1]));
    if (!stored.empty() && stored.back() == '\n') stored.pop_back();
    EXPECT_EQ(metric_columns::Takes(type, stored),
              metric_columns::JudgeText("c", type, stored).verdict != Judgement::kRefused)
        << stored;
    if (fields[2] == "normalised" && j.verdict == Judgement::kNormalised) {
      ASSERT_EQ(fields.size(), 5u);
      EXPECT_EQ(j.value, ParseJson(fields[4])) << j.value.toStyledString();
    }
    if (j.verdict == Judgement::kRefused) {
      EXPECT_NE(j.reason.find(fields[0]), std::string::npos) << j.reason;
    }
  }
  EXPECT_GT(rows, 100);
  // Text a tree does not keep: -0 is 0 to it, but the server refuses the minus of an unsigned
  // column; it reads the bytes of a quoted number, escapes and all.
  EXPECT_EQ(metric_columns::JudgeText("c", ColumnType::Parse("UInt32"), "-0").verdict,
            Judgement::kRefused);
  EXPECT_EQ(metric_columns::JudgeText("c", ColumnType::Parse("Int32"), "-0").verdict,
            Judgement::kAsSent);
  EXPECT_EQ(metric_columns::JudgeText("c", ColumnType::Parse("Int32"), R"("1\u0032")").verdict,
            Judgement::kRefused);
}

// The plug-in's tree-free verdict (Takes) against the tools' judge of the same text, on texts
// the table's values do not cover: escapes, which a tree decodes, arrays spaced and nested,
// numbers at the edges of the reader's integer kinds, text that is no JSON value.
TEST(ColumnRules, TakesIsTheJudgesVerdict) {
  const struct {
    const char* type;
    const char* text;
    bool takes;
  } cases[] = {
      {"FixedString(2)", R"("\u00e9")", true},  // two bytes of UTF-8
      {"FixedString(2)", R"("a\u00e9")", false},
      {"FixedString(4)", R"("\ud83d\ude00")", true},  // a surrogate pair: four bytes
      {"FixedString(3)", R"("\ud83d\ude00")", false},
      {"String", R"("\ud83d")", true},  // a string column takes its escapes unread
      {"Enum8('é' = 1)", R"("\u00e9")", true},
      {"Enum8('a' = 1)", R"("\u0061")", true},
      {"Enum8('a' = 1)", R"("\q")", false},
      {"UUID", R"("0b7e6c5e-2f4e-4c1a-9d55-0f3a8c1d2e7\u0037")", false},
      {"Int64", "9223372036854775807", true},
      {"Int64", "9223372036854775808", false},
      {"Int64", "-9223372036854775808", true},
      {"UInt64", "18446744073709551615", true},
      {"UInt64", "18446744073709551616", false},
      {"UInt8", "-0", false},
      {"Float32", "1e39", false},
      {"Float64", "1e+9999", false},
      {"Float64", "-12.5e-3", true},
      {"Float64", R"("nan")", true},
      {"DateTime", "18446744073709551615", false},
      {"DateTime", "1797946270.5", true},
      {"DateTime", R"("2026-12-31T19:26:47.5+01:00")", true},
      {"Date", "1797946270123", true},
      {"Nullable(UInt8)", "null", true},
      {"UInt8", "true", true},
      {"UInt16", "true", false},
      {"Array(UInt8)", "[ 1 , 2 ,3 ]", true},
      {"Array(UInt8)", "[1,256]", false},
      {"Array(UInt8)", "[]", true},
      {"Array(Array(String))", R"([["a"],[],["b","c"]])", true},
      {"Array(Array(String))", R"([["a"],[1]])", false},
      {"Array(String)", R"(["a",{"b":1}])", false},
      {"Array(Nullable(DateTime))", R"([null,"2026-12-31 19:26:47",1797946270123])", true},
      {"Array(UInt8)", "[1,2", false},
      {"Decimal(9, 2)", "1.5e3", true},
      {"Decimal(9, 2)", "true", false},
      {"String", "{\"a\":1}", false},
      {"Float64", "nul", false},
  };
  for (const auto& c : cases) {
    const ColumnType type = ColumnType::Parse(c.type);
    EXPECT_EQ(metric_columns::Takes(type, c.text), c.takes) << c.type << " " << c.text;
    EXPECT_EQ(metric_columns::JudgeText("c", type, c.text).verdict != Judgement::kRefused, c.takes)
        << c.type << " " << c.text;
  }
}

// A reason names the field, the value (cut short, never inside a UTF-8 sequence) and the type.
TEST(ColumnRules, ReasonsNameFieldValueAndType) {
  struct Case {
    const char* type;
    const char* value;
    const char* reason;
  } cases[] = {
      {"Float64", R"("zz")", R"("value": "zz" is no number (Float64))"},
      {"UInt16", "70000",
       R"("value": 70000 is out of the column's range (the server would wrap it) (UInt16))"},
      {"Nullable(DateTime)", R"("noon")", R"("value": "noon" is no time (Nullable(DateTime)))"},
      {"String", "[1,2]", R"("value": [1,2] is an array, for a column of one value (String))"},
      {"Array(Int8)", "[1,300]",
       R"("value": [1,300]: its element 300 is out of the column's range (the server would wrap it) (Int8), in a column of Array(Int8))"},
      {"Int32", R"("éééééééééééééééééééééééééééééé")",
       R"("value": "ééééééééééééééééééé... is no integer (Int32))"},
  };
  for (const Case& c : cases) {
    const Judgement j = Judge("value", ColumnType::Parse(c.type), ParseJson(c.value));
    EXPECT_EQ(j.verdict, Judgement::kRefused) << c.type << " " << c.value;
    EXPECT_EQ(j.reason, c.reason);
  }
}

TEST(ColumnRules, TypesOfText) {
  const ColumnType t = ColumnType::Parse(" Nullable(DateTime('Europe/Berlin')) ");
  EXPECT_EQ(t.kind, ColumnType::kDateTime);
  EXPECT_TRUE(t.nullable);
  EXPECT_EQ(t.text, "Nullable(DateTime('Europe/Berlin'))");
  EXPECT_EQ(ColumnType::Parse("LowCardinality(String)").kind, ColumnType::kString);
  EXPECT_EQ(ColumnType::Parse("LowCardinality(Nullable(String))").nullable, true);
  const ColumnType e = ColumnType::Parse(R"(Enum16('it\'s' = 1, 'b,c' = -2))");
  EXPECT_EQ(e.kind, ColumnType::kEnum);
  EXPECT_EQ(e.names, (std::vector<std::string>{"it's", "b,c"}));
  const ColumnType a = ColumnType::Parse("Array(Array(Nullable(UInt16)))");
  ASSERT_EQ(a.kind, ColumnType::kArray);
  ASSERT_EQ(a.element->kind, ColumnType::kArray);
  EXPECT_EQ(a.element->element->kind, ColumnType::kUInt);
  EXPECT_EQ(a.element->element->bits, 16);
  EXPECT_EQ(ColumnType::Parse("FixedString(16)").length, 16u);
  // What the rules do not know passes, whatever the value.
  for (const char* unknown : {"Int128", "DateTime64(3)", "Tuple(Int8, String)", "IPv4",
                              "FixedString(x)", "Map(String, UInt64)", "Nested(a Int8)"}) {
    const ColumnType u = ColumnType::Parse(unknown);
    EXPECT_EQ(u.kind, ColumnType::kUnknown) << unknown;
    EXPECT_EQ(Judge("c", u, ParseJson(R"({"any":[1]})")).verdict, Judgement::kAsSent);
  }
}

// Integer times: seconds below 10^11, milliseconds below 10^14, microseconds below 10^17,
// nanoseconds above; whole seconds, rounded down.
TEST(ColumnRules, TimesByMagnitude) {
  struct Case {
    double number;
    int64_t seconds;
  } cases[] = {
      {0, 0},
      {99999999999, 99999999999},
      {1e11, 100000000},
      {99999999999999, 99999999999},
      {1e14, 100000000},
      {1e17, 100000000},
      {1797946270999, 1797946270},
      {1797946270.999, 1797946270},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(metric_columns::EpochSecondsOfNumber(c.number), c.seconds) << c.number;
  }
  EXPECT_FALSE(metric_columns::EpochSecondsOfNumber(-1));
  EXPECT_EQ(metric_columns::UtcDate(0), "1970-01-01");
  EXPECT_EQ(metric_columns::UtcDate(951782400), "2000-02-29");
  EXPECT_EQ(metric_columns::UtcDate(metric_columns::kDateEnd - 1), "2105-12-31");
  for (const char* bad : {"2026-02-29", "2026-12-31 24:00:00", "2026-12-31T19:26:47+", "2026-1-5",
                          "2026-12-31T19:26:47.", "2026-12-31 19:26:47 Z", "2026-12-31Z5"}) {
    EXPECT_FALSE(metric_columns::ParseTextTime(bad)) << bad;
  }
}

}  // namespace
