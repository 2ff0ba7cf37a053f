/*
 * Checks the string helpers: strict parsing of decimal integers, trimming, prefix tests, splitting
 * at a delimiter, and conversion to UTF-16 and back.
 */
#include "drk/str.h"

#include <gtest/gtest.h>

#include "drk/err.h"

namespace {

TEST(Int64, ReadsSignedDecimalIntegersOnly) {
  const struct {
    const char* text;
    int64_t value;
  } good[] = {{"0", 0},
              {"5", 5},
              {"+5", 5},
              {"-5", -5},
              {"0004194304", 4194304},
              {"9223372036854775807", INT64_MAX},
              {"-9223372036854775808", INT64_MIN}};
  for (const auto& c : good) EXPECT_EQ(str::Int64(c.text), c.value) << c.text;

  // Text around the digits is refused, not skipped, and a value one past either end of int64_t
  // throws rather than wrapping or clamping.
  for (const char* bad : {"", "+", "-", " 5", "5 ", "5x", "0x10", "1e3", "--5",
                          "9223372036854775808", "-9223372036854775809", "99999999999999999999"}) {
    EXPECT_THROW(str::Int64(bad), drk_err::Error) << "'" << bad << "'";
  }
}

TEST(Str, TrimStartsWithGetWord) {
  EXPECT_EQ(str::Trim(" \t{\"a\":1}\n\r "), "{\"a\":1}");
  EXPECT_EQ(str::Trim(" \n "), "");

  EXPECT_TRUE(str::StartsWith("#METRIC_HEADER:x", "#METRIC_HEADER:"));
  EXPECT_FALSE(str::StartsWith("#METRIC_HEADER x", "#METRIC_HEADER:"));
  EXPECT_FALSE(str::StartsWith("#MET", "#METRIC_HEADER:"));

  std::string line = "#METRIC_HEADER: 2026-12-22 ";
  // GetWord also changes its argument: the word before the delimiter is returned and the line
  // keeps what follows, untrimmed. Here nothing comes before it, so the word is empty.
  EXPECT_EQ(str::GetWord(line, "#METRIC_HEADER:"), "");
  EXPECT_EQ(line, " 2026-12-22 ");
  line = "no delimiter";
  EXPECT_EQ(str::GetWord(line, ":"), "no delimiter");
  EXPECT_EQ(line, "");
}

TEST(U16String, RoundTripKeepsEveryByte) {
  // Invalid UTF-8 has to survive as well, so the conversion cannot put U+FFFD in its place.
  for (const char* text :
       {"", "/usr/lib/cgi-bin/metric_cgi", "caf\xc3\xa9 \xf0\x9f\x93\x88", "bad \xff\xfe utf8 \xc3",
        "\xed\xa0\x80 encoded surrogate", "\xc0\xaf overlong"}) {
    EXPECT_EQ(str::Str(str::u16string(text)), text);
  }
  EXPECT_EQ(str::u16string("\xf0\x9f\x93\x88").data().size(), 2u);  // a surrogate pair
}

}  // namespace
