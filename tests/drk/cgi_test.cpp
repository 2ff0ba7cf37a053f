#include "drk/cgi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <tuple>
#include <vector>

#include "tests/support/process.h"

namespace {

using qev_cgi::Cgi;

class AuthorizeTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("HTTP_AUTHORIZATION"); }
  int Level(const char* header) {
    if (header) {
      setenv("HTTP_AUTHORIZATION", header, 1);
    } else {
      unsetenv("HTTP_AUTHORIZATION");
    }
    Cgi cgi("metric_cgi", "qevdrk");
    cgi.Authorize(Cgi::AuthInfo::kBearerToken);
    return cgi.auth().level;
  }

  test::TempPanel panel_;
  test::WorkIn cwd_{panel_.path()};
};

TEST(TokenDigest, IsLowerCaseHexSha256) {
  EXPECT_EQ(Cgi::TokenDigest("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Cgi::TokenFile("qevdrk"), "etc/qevdrk_tokens");
}

TEST(ParseTokenFile, WellFormedLinesWithTheirNumbersAndTheMalformedOnesApart) {
  const std::string a = Cgi::TokenDigest("a");
  const std::string b = Cgi::TokenDigest("b");
  const struct {
    const char* name;
    std::string text;
    std::vector<std::tuple<std::string, int32_t, std::string, size_t>> lines;  // digest hex
    std::vector<size_t> malformed;
  } cases[] = {
      {"empty", "", {}, {}},
      {"only blank lines and comments", "\n  \n# x\n\t#y\r\n", {}, {}},
      {"last line without newline", a + " 2", {{a, 2, "", 1}}, {}},
      {"numbers count blank lines",
       "\n\n" + a + " 7 lab\r\n" + b + " -3\n",
       {{a, 7, "lab", 3}, {b, -3, "", 4}},
       {}},
      {"extremes of the level",
       a + " -2147483648\n" + b + " +2147483647\n",
       {{a, INT32_MIN, "", 1}, {b, INT32_MAX, "", 2}},
       {}},
      {"malformed lines",
       a + "\n" + a + " 2147483648\n" + a + " 1 x y\n" + a.substr(1) + " 1\n" + a + "0 1\nx 1\n" +
           b + " 1\n",
       {{b, 1, "", 7}},
       {1, 2, 3, 4, 5, 6}},
      {"NUL inside a line", a + std::string(" 1\0x", 5) + "\n" + b + " 1", {{b, 1, "", 2}}, {1}},
      {"vertical tab is no field separator", a + "\v1\n", {}, {1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> malformed;
    std::vector<std::tuple<std::string, int32_t, std::string, size_t>> got;
    for (const qev_cgi::TokenLine& line : qev_cgi::ParseTokenFile(c.text, &malformed)) {
      static const char kHex[] = "0123456789abcdef";
      std::string hex;
      for (uint8_t byte : line.digest) hex += std::string{kHex[byte >> 4], kHex[byte & 15]};
      got.emplace_back(hex, line.level, line.label, line.line_no);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(malformed, c.malformed);
  }
}

TEST_F(AuthorizeTest, LevelOfTheMatchingTokenAndZeroForAnythingElse) {
  const struct {
    const char* header;
    int level;
  } cases[] = {
      {"Bearer token-level-2", 2},
      {"bearer token-level-3", 3},
      {"BEARER \t token-level-2  ", 2},
      {"Bearer token-level-1", 1},
      {"Bearer token-level-minus-1", -1},
      {nullptr, 0},
      {"", 0},
      {"Bearer", 0},
      {"Bearer ", 0},
      {"Bearertoken-level-2", 0},
      {"Basic dG9rZW4tbGV2ZWwtMg==", 0},
      {"Bearer token-level-2 extra", 0},
      {"Bearer token-level-22", 0},
      {"Bearer unknown", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Level(c.header), c.level) << (c.header ? c.header : "(unset)");
}

TEST_F(AuthorizeTest, MalformedLinesNeverGrantAndOthersStillWork) {
  const std::string good = Cgi::TokenDigest("good");
  std::string upper = Cgi::TokenDigest("upper");
  for (char& c : upper) c = static_cast<char>(toupper(c));
  test::WriteFile(panel_ / "etc/qevdrk_tokens",
                  Cgi::TokenDigest("nolevel") + "\n" +                   //
                      Cgi::TokenDigest("badlevel") + " two\n" +          //
                      Cgi::TokenDigest("huge") + " 4294967298\n" +       //
                      Cgi::TokenDigest("fields") + " 2 label extra\n" +  //
                      upper + " 2\n" +                                   //
                      Cgi::TokenDigest("short").substr(1) + " 2\n" +     //
                      "   # comment\n" + good + "\t5\tlabel\r\n");
  for (const char* token : {"nolevel", "badlevel", "huge", "fields", "upper", "short"}) {
    EXPECT_EQ(Level((std::string("Bearer ") + token).c_str()), 0) << token;
  }
  EXPECT_EQ(Level("Bearer good"), 5);
}

TEST_F(AuthorizeTest, MissingOrUnreadableTokenFileRefuses) {
  ASSERT_EQ(unlink((panel_ / "etc/qevdrk_tokens").c_str()), 0);
  EXPECT_EQ(Level("Bearer token-level-2"), 0);
  ASSERT_EQ(mkdir((panel_ / "etc/qevdrk_tokens").c_str(), 0700), 0);  // a directory: read fails
  EXPECT_EQ(Level("Bearer token-level-2"), 0);
}

}  // namespace
