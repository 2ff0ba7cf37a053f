#include "drk/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "tests/support/process.h"

namespace {

// Logging works relative to the working directory: each test runs in a fresh one.
class LogTest : public ::testing::Test {
 protected:
  std::string Log() { return test::ReadFile(dir_ / "var/log/unit.log"); }

  test::TempDir dir_;
  test::WorkIn cwd_{dir_.path()};
};

TEST_F(LogTest, OneEscapedLinePerMessageWithTimePidChannelLevel) {
  drk_log::Init("unit", 9);
  const drk_log::Module log("metric_cgi", "qevdrk");
  ASSERT_TRUE(log.Check(9));
  log.Write(9, "payload %s", "{\"a\":1}\n#METRIC_HEADER:forged\r\t\x01");
  const std::vector<std::string> lines = test::Lines(Log());
  ASSERT_EQ(lines.size(), 1u);
  const std::regex form(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} (\d+) qevdrk\.metric_cgi 9 (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
  EXPECT_EQ(m[1], std::to_string(getpid()));
  EXPECT_EQ(m[2], R"(payload {"a":1}\n#METRIC_HEADER:forged\r\t\x01)");
}

TEST_F(LogTest, LevelsAboveTheProcessLevelAreNotWritten) {
  drk_log::Init("unit", 4);
  const drk_log::Module log("qevcgi", "qevdrk");
  EXPECT_TRUE(log.Check(3));
  EXPECT_TRUE(log.Check(4));
  EXPECT_FALSE(log.Check(8));
  DRK_DEBUG(log, "not written %d", 1);
  drk_log::Init("unit", 9);
  DRK_DEBUG(log, "written %d", 2);
  const std::vector<std::string> lines = test::Lines(Log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" 9 log_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" written 2"), std::string::npos) << lines[0];
}

TEST_F(LogTest, FullLogIsMovedAsideOnce) {
  ASSERT_EQ(mkdir("var", 0755), 0);
  ASSERT_EQ(mkdir("var/log", 0755), 0);
  test::WriteFile("var/log/unit.log.1", "older\n");
  ASSERT_EQ(truncate("var/log/unit.log", 0), -1);  // absent so far
  test::WriteFile("var/log/unit.log", "");
  ASSERT_EQ(truncate("var/log/unit.log", drk_log::kMaxLogBytes), 0);
  drk_log::Init("unit", 9);
  const drk_log::Module log("metric_cgi", "qevdrk");
  log.Write(3, "first");
  log.Write(3, "second");
  EXPECT_EQ(test::Lines(Log()).size(), 2u);
  struct stat st;
  ASSERT_EQ(stat("var/log/unit.log.1", &st), 0);
  EXPECT_EQ(st.st_size, drk_log::kMaxLogBytes);
}

TEST_F(LogTest, ALogThatCannotBeOpenedFailsNothing) {
  test::WriteFile("var", "a file where the log directory should be");
  drk_log::Init("unit", 9);
  const drk_log::Module log("metric_cgi", "qevdrk");
  log.Write(3, "lost");  // must neither throw nor crash
  EXPECT_EQ(test::ReadFile("var"), "a file where the log directory should be");
}

}  // namespace
