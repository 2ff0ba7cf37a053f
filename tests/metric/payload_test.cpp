// The payload reader in this process, with standard input replaced by a file.
#include "metric/payload_cgi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "drk/err.h"
#include "drk/log.h"
#include "tests/support/process.h"

namespace {

using qev_payload_cgi::PayloadCgi;

class PayloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_stdin_ = dup(0);
    drk_log::Init("payload", 9);
    unsetenv("CONTENT_LENGTH");
    unsetenv("HTTP_CONTENT_LENGTH");
  }
  void TearDown() override {
    dup2(saved_stdin_, 0);
    close(saved_stdin_);
    unsetenv("CONTENT_LENGTH");
    unsetenv("HTTP_CONTENT_LENGTH");
  }
  void Stdin(const std::string& body) {
    test::WriteFile("body", body);
    const int fd = open("body", O_RDONLY);
    ASSERT_GE(fd, 0);
    dup2(fd, 0);
    close(fd);
  }
  static off_t StdinOffset() { return lseek(0, 0, SEEK_CUR); }
  static std::string Log() { return test::ReadFile("var/log/payload.log"); }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  test::TempDir dir_;
  test::WorkIn cwd_{dir_.path()};
  int saved_stdin_ = -1;
};

TEST_F(PayloadTest, ReadsTheDeclaredLength) {
  const struct {
    const char* content_length;  // nullptr: unset
    const char* http_content_length;
    std::string body;
    std::string payload;
    off_t consumed;
  } cases[] = {
      {"5", nullptr, "hello", "hello", 5},
      {"", "3", "abc", "abc", 3},
      {nullptr, "3", "abc", "abc", 3},
      {"0", "5", "hello", "", 0},
      {nullptr, nullptr, "hello", "", 0},
      {"4", nullptr, "0123456789", "0123", 4},
      {"+4", nullptr, "0123456789", "0123", 4},
      {"7", nullptr, std::string("a\0b\xff\xfe\n", 6) + "c", std::string("a\0b\xff\xfe\nc", 7), 7},
  };
  for (const auto& c : cases) {
    if (c.content_length)
      setenv("CONTENT_LENGTH", c.content_length, 1);
    else
      unsetenv("CONTENT_LENGTH");
    if (c.http_content_length)
      setenv("HTTP_CONTENT_LENGTH", c.http_content_length, 1);
    else
      unsetenv("HTTP_CONTENT_LENGTH");
    Stdin(c.body);
    PayloadCgi cgi("metric_cgi", "qevdrk");
    EXPECT_EQ(cgi.GetPayload(), c.payload) << c.body;
    EXPECT_EQ(StdinOffset(), c.consumed) << c.body;
  }
  EXPECT_EQ(Count(Log(), "does not equal"), 0u);
  EXPECT_EQ(Count(Log(), "void qev_payload_cgi::PayloadCgi::ParseInput()"), 8u);
  EXPECT_EQ(Count(Log(), "Payload parse success"), 6u);
}

TEST_F(PayloadTest, ShortBodyWarnsAndKeepsWhatCame) {
  setenv("CONTENT_LENGTH", "10", 1);
  Stdin("abcd");
  PayloadCgi cgi("metric_cgi", "qevdrk");
  EXPECT_EQ(cgi.GetPayload(), "abcd");
  const std::string log = Log();
  EXPECT_NE(log.find(" 4 Post data size 4 does not equal to CONTENT_LENGTH 10\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("payload_cgi.cpp:"), std::string::npos) << log;
}

TEST_F(PayloadTest, CompleteReadHappensOnce) {
  setenv("CONTENT_LENGTH", "3", 1);
  Stdin("abcdef");
  PayloadCgi cgi("metric_cgi", "qevdrk");
  EXPECT_EQ(cgi.GetPayload(), "abc");
  EXPECT_EQ(cgi.GetPayload(), "abc");
  EXPECT_EQ(StdinOffset(), 3);
}

TEST_F(PayloadTest, EmptyBodyIsReadAgainOnEachCall) {
  setenv("CONTENT_LENGTH", "5", 1);
  Stdin("");
  PayloadCgi cgi("metric_cgi", "qevdrk");
  EXPECT_EQ(cgi.GetPayload(), "");
  EXPECT_EQ(cgi.GetPayload(), "");
  EXPECT_EQ(Count(Log(), "Post data size 0 does not equal to CONTENT_LENGTH 5"), 2u);
  EXPECT_EQ(Count(Log(), "Payload parse success"), 2u);
}

TEST_F(PayloadTest, BadDeclaredLengthEndsTheRequestBeforeAnyRead) {
  for (const char* length : {"-1", "-9223372036854775808", "4194305", "9223372036854775807",
                             "99999999999999999999", "abc", " 5", "5 ", "0x10"}) {
    setenv("CONTENT_LENGTH", length, 1);
    Stdin("{\"a\":1}");
    PayloadCgi cgi("metric_cgi", "qevdrk");
    EXPECT_THROW(cgi.GetPayload(), drk_err::Error) << length;
    EXPECT_EQ(StdinOffset(), 0) << length;
  }
}

TEST_F(PayloadTest, LargestAllowedBodyIsRead) {
  const std::string body(PayloadCgi::kMaxPayload, 'x');
  setenv("CONTENT_LENGTH", std::to_string(body.size()).c_str(), 1);
  Stdin(body);
  PayloadCgi cgi("metric_cgi", "qevdrk");
  EXPECT_EQ(cgi.GetPayload().size(), body.size());
}

}  // namespace
