/*
 * Tests how a request's Authorization header becomes an access level by way of the token file,
 * which holds digests of tokens and not the tokens. The checks go from the parts to the whole: the
 * digest and the file's path, the parser alone, Cgi::Authorize in this process, and the plug-in
 * run through RunPlugin. The token file's path is relative, so a test that calls Authorize here
 * must first make a panel its working directory. The header is read from the environment, which
 * the whole process shares, so it is set before a Cgi is made and unset later.
 */
#include "drk/cgi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/process.h"

namespace {

using qev_cgi::Cgi;

class AuthorizeTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv("HTTP_AUTHORIZATION"); }
  // A null header unsets the variable, which is a different case from an empty one. Each call
  // makes a new Cgi, so no level is left over from the call before.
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
  // Declared after panel_ because members are built in this order and it needs the panel's path;
  // it also ends first, while the directory still exists.
  test::WorkIn cwd_{panel_.path()};
};

// The expected text is the well-known SHA-256 test vector for "abc", so it does not depend on the
// code under test.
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
      // The parser gives the digest as bytes; each is spelled as two digits, high half first, so
      // 0xba becomes "ba".
      for (uint8_t byte : line.digest) hex += std::string{kHex[byte >> 4], kHex[byte & 15]};
      got.emplace_back(hex, line.level, line.label, line.line_no);
    }
    EXPECT_EQ(got, c.lines);
    EXPECT_EQ(malformed, c.malformed);
  }
}

// The scheme's name matches in any case and blanks around the token are skipped, but the token
// must match whole: "token-level-22" gets nothing from "token-level-2". A negative level is handed
// on as it stands, so 0 is not the lowest answer.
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
  // Only the letters change. The digest is the right one but in upper case, and the line must
  // count as malformed.
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // Each bad line has one defect. The level 4294967298 is 2^32 + 2, so a parser that cut it to 32
  // bits would grant level 2.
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
  // The good line comes last, after the malformed ones and a comment, with tabs between its fields
  // and a CRLF end.
  EXPECT_EQ(Level("Bearer good"), 5);
}

TEST_F(AuthorizeTest, MissingOrUnreadableTokenFileRefuses) {
  // The file must go first: mkdir fails with EEXIST while the name is taken.
  ASSERT_EQ(unlink((panel_ / "etc/qevdrk_tokens").c_str()), 0);
  EXPECT_EQ(Level("Bearer token-level-2"), 0);
  ASSERT_EQ(mkdir((panel_ / "etc/qevdrk_tokens").c_str(), 0700), 0);  // a directory: read fails
  EXPECT_EQ(Level("Bearer token-level-2"), 0);
}

// A header that is no well-formed bearer token is refused before the token file is read: the
// token file is a directory here, which a read would report in the log. The digests of such
// tokens, were they in the file, would grant nothing either.
TEST(Authorize, AMalformedBearerTokenIsRefusedBeforeTheTokenFileIsRead) {
  // The length limit is 512 characters, inclusive. An equals sign may stand only at the end, after
  // at least one other character.
  const struct {
    std::string token;
    bool well_formed;
  } cases[] = {
      {"well-formed.unknown_~+/==", true},
      {std::string(512, 'a'), true},
      {std::string(513, 'a'), false},
      {"tok$en", false},
      {"tok,en", false},
      {"tok\"en", false},
      {"=abc", false},
      {"ab=c", false},
      {"==", false},
      {"t\xc3\xa9ken", false},
      {"tok\x01en", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token.substr(0, 40));
    test::TempPanel panel;
    // The digest is stored even for a malformed token, so a refusal can come only from the token's
    // form and not from a missing entry.
    test::WriteFile(panel / "etc/qevdrk_tokens", Cgi::TokenDigest(c.token) + " 2\n");
    test::Request request;
    request.body = R"({"n":0})";
    request.token = c.token;
    EXPECT_EQ(test::RunPlugin(panel.path(), request).out.find("access_denied") != std::string::npos,
              !c.well_formed);
    ASSERT_EQ(unlink((panel / "etc/qevdrk_tokens").c_str()), 0);
    ASSERT_EQ(mkdir((panel / "etc/qevdrk_tokens").c_str(), 0700), 0);
    // Both kinds of token are denied in this second run, so the answer cannot tell them apart.
    // Only the log text added by the run shows whether the file was read.
    const std::string before = panel.log();
    EXPECT_NE(test::RunPlugin(panel.path(), request).out.find("access_denied"), std::string::npos);
    const std::string log = panel.log().substr(before.size());
    EXPECT_EQ(log.find("token file 'etc/qevdrk_tokens'") != std::string::npos, c.well_formed)
        << log;
  }
}

// One process that authorizes request after request (the fast mode) keeps the parsed file:
// every kind of change to it counts from the next request on. Each change is made to a file
// whose times are old enough for the parsed file to be kept, and read once before.
TEST(Authorize, EveryChangeToTheTokenFileCountsAtTheNextRequest) {
  const std::string a = Cgi::TokenDigest("token-a"), b = Cgi::TokenDigest("token-b");
  const std::string file = "etc/qevdrk_tokens";
  // The changes are only stored here. Each runs later with its own panel as the working directory,
  // which is why they use relative paths.
  const struct {
    const char* change;
    std::function<void()> make;
    int a, b;  // the levels after it
  } cases[] = {
      {"revoked by a new file renamed over it (the token tool), same size",
       [&] {
         // The new file has another inode but the same size: 64 digits, a blank, one digit and a
         // newline make 67 bytes both times.
         test::WriteFile("etc/new", b + " 2\n");
         ASSERT_EQ(rename("etc/new", file.c_str()), 0);
       },
       0, 2},
      {"rewritten in place, same size, the modification time put back",
       [&] {
         struct stat st;
         ASSERT_EQ(stat(file.c_str(), &st), 0);
         const int fd = open(file.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         const std::string text = b + " 3\n";
         ASSERT_EQ(pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
         // Inode, size and modification time end up as they were. The change time still moves,
         // since futimens cannot set it and updates it itself.
         const struct timespec times[2] = {st.st_atim, st.st_mtim};
         ASSERT_EQ(futimens(fd, times), 0);
         close(fd);
       },
       0, 3},
      {"a line added", [&] { test::WriteFile(file, a + " 2\n" + b + " 5\n"); }, 2, 5},
      {"its level changed", [&] { test::WriteFile(file, a + " 1\n"); }, 1, 0},
      {"removed", [&] { ASSERT_EQ(unlink(file.c_str()), 0); }, 0, 0},
      {"emptied", [&] { test::WriteFile(file, ""); }, 0, 0},
  };
  // All files are written before the one sleep below, so a single wait ages them for every case.
  std::vector<std::unique_ptr<test::TempPanel>> panels;
  for (size_t i = 0; i < std::size(cases); ++i) {
    panels.push_back(std::make_unique<test::TempPanel>());
    test::WriteFile(*panels.back() / file, a + " 2\n");
  }
  // Files changed within the last 2 s are read at every request.
  std::this_thread::sleep_for(std::chrono::milliseconds(3100));
  // A new Cgi for each request in the same process, so whatever is kept between requests must live
  // outside the Cgi object.
  const auto level = [](const char* token) {
    setenv("HTTP_AUTHORIZATION", (std::string("Bearer ") + token).c_str(), 1);
    Cgi cgi("metric_cgi", "qevdrk");
    cgi.Authorize(Cgi::AuthInfo::kBearerToken);
    unsetenv("HTTP_AUTHORIZATION");
    return cgi.auth().level;
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].change);
    test::WorkIn cwd(panels[i]->path());
    // Read, then kept: the second and third request are answered from the kept file.
    EXPECT_EQ(level("token-a"), 2);
    EXPECT_EQ(level("token-a"), 2);
    EXPECT_EQ(level("token-b"), 0);
    // An ASSERT that fails inside the change returns only from the lambda; the failure is recorded
    // and the checks below still run.
    cases[i].make();
    EXPECT_EQ(level("token-a"), cases[i].a);
    EXPECT_EQ(level("token-b"), cases[i].b);
  }
}

}  // namespace
