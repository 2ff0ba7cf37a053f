#include "drk/log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "tests/support/process.h"

namespace {

// Logging works relative to the working directory: each test runs in a fresh one.
class LogTest : public ::testing::Test {
 protected:
  // Opens the file by name at each call, so after a rename it shows the new log and not the one
  // moved aside.
  std::string Log() { return test::ReadFile(dir_ / "var/log/unit.log"); }

  test::TempDir dir_;
  // Needs dir_ to exist, so it has to be declared after it.
  test::WorkIn cwd_{dir_.path()};
};

TEST_F(LogTest, OneEscapedLinePerMessageWithTimePidChannelLevel) {
  drk_log::Init("unit", 9);
  const drk_log::Module log("metric_cgi", "qevdrk");
  ASSERT_TRUE(log.Check(9));
  // The message carries a newline followed by text that looks like a record of its own. Control
  // characters must come out as visible escapes, or one message could pass for several lines.
  log.Write(9, "payload %s", "{\"a\":1}\n#METRIC_HEADER:forged\r\t\x01");
  const std::vector<std::string> lines = test::Lines(Log());
  ASSERT_EQ(lines.size(), 1u);
  // The channel is written with the Module's second argument first: ("metric_cgi", "qevdrk") gives
  // "qevdrk.metric_cgi". The groups catch the pid, then the text after level 9.
  const std::regex form(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} [+-]\d{4} (\d+) qevdrk\.metric_cgi 9 (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
  EXPECT_EQ(m[1], std::to_string(getpid()));
  EXPECT_EQ(m[2], R"(payload {"a":1}\n#METRIC_HEADER:forged\r\t\x01)");

  // A child after fork, as a fast-mode worker is, writes its own pid, not its parent's.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    log.Write(9, "child");
    _exit(0);
  }
  int status = 0;
  // Waits until the child has ended, so its line is in the file before the log is read again.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const std::vector<std::string> after = test::Lines(Log());
  ASSERT_EQ(after.size(), 2u);
  ASSERT_TRUE(std::regex_match(after[1], m, form)) << after[1];
  EXPECT_EQ(m[1], std::to_string(child));
}

// A higher number means more detail, and the process level itself is still written: at 4, levels 3
// and 4 pass and 8 does not.
TEST_F(LogTest, LevelsAboveTheProcessLevelAreNotWritten) {
  drk_log::Init("unit", 4);
  const drk_log::Module log("qevcgi", "qevdrk");
  EXPECT_TRUE(log.Check(3));
  EXPECT_TRUE(log.Check(4));
  EXPECT_FALSE(log.Check(8));
  DRK_DEBUG(log, "not written %d", 1);
  // The Module made under level 4 follows the new level without being made again.
  drk_log::Init("unit", 9);
  DRK_DEBUG(log, "written %d", 2);
  const std::vector<std::string> lines = test::Lines(Log());
  ASSERT_EQ(lines.size(), 1u);
  // DRK_DEBUG writes at level 9 and puts the source file's name before the message.
  EXPECT_NE(lines[0].find(" 9 log_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" written 2"), std::string::npos) << lines[0];
}

// DRK_LOG writes the line as Write does, at the named level, and evaluates nothing for a level
// that is left out.
TEST_F(LogTest, NamedLevelLinesArePlainAndCostNothingWhenLeftOut) {
  drk_log::Init("unit", drk_log::kWarning);
  const drk_log::Module log("qevcgi", "qevdrk");
  // Counts how often the macro's argument is evaluated. It must stay 0, so an argument with a side
  // effect or a high cost does nothing when its level is left out.
  int evaluated = 0;
  DRK_LOG(log, drk_log::kTrace, "not written %d", ++evaluated);
  DRK_LOG(log, drk_log::kDebug, "not written %d", ++evaluated);
  EXPECT_EQ(evaluated, 0);
  DRK_LOG(log, drk_log::kError, "error %d", 3);
  DRK_LOG(log, drk_log::kWarning, "warning %s", "four");
  const std::vector<std::string> lines = test::Lines(Log());
  ASSERT_EQ(lines.size(), 2u);
  // The message follows the level directly, without the source file's name that DRK_DEBUG adds.
  const std::regex form(R"(.* \d+ qevdrk\.qevcgi (\d) (.*))");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(lines[0], m, form)) << lines[0];
  EXPECT_EQ(m[1], "3");
  EXPECT_EQ(m[2], "error 3");
  ASSERT_TRUE(std::regex_match(lines[1], m, form)) << lines[1];
  EXPECT_EQ(m[1], "4");
  EXPECT_EQ(m[2], "warning four");
}

TEST_F(LogTest, FullLogIsMovedAsideOnceAndTheOlderOnesKept) {
  ASSERT_EQ(mkdir("var", 0755), 0);
  ASSERT_EQ(mkdir("var/log", 0755), 0);
  for (int n = 1; n <= drk_log::kKeptLogs; ++n) {
    test::WriteFile("var/log/unit.log." + std::to_string(n), "older " + std::to_string(n) + "\n");
  }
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
  // Each older one a place further; the oldest gone.
  for (int n = 2; n <= drk_log::kKeptLogs; ++n) {
    EXPECT_EQ(test::ReadFile("var/log/unit.log." + std::to_string(n)),
              "older " + std::to_string(n - 1) + "\n");
  }
  EXPECT_FALSE(test::FileExists("var/log/unit.log." + std::to_string(drk_log::kKeptLogs + 1)));
}

TEST_F(LogTest, ALogThatCannotBeOpenedFailsNothing) {
  // With a plain file named var, the log directory cannot be made, so each attempt to open the log
  // fails.
  test::WriteFile("var", "a file where the log directory should be");
  drk_log::Init("unit", 9);
  const drk_log::Module log("metric_cgi", "qevdrk");
  log.Write(3, "lost");  // must neither throw nor crash
  EXPECT_EQ(test::ReadFile("var"), "a file where the log directory should be");
}

TEST_F(LogTest, ALineIsNeverGluedOntoAnUnfinishedOne) {
  ASSERT_EQ(mkdir("var", 0755), 0);
  ASSERT_EQ(mkdir("var/log", 0755), 0);
  // The text ends without a newline, as a writer stopped in the middle of a line leaves it.
  test::WriteFile("var/log/unit.log", "2026-12-22 13:31:10.123 +0000 7 qevdrk.cgi 9 cut sh");
  drk_log::Init("unit", 9);
  const drk_log::Module log("metric_cgi", "qevdrk");
  log.Write(3, "whole");
  log.Write(3, "again");
  const std::vector<std::string> lines = test::Lines(Log());
  // Three lines, not four: the missing newline is added once, before "whole", and none is put
  // before "again".
  ASSERT_EQ(lines.size(), 3u) << Log();
  EXPECT_EQ(lines[0], "2026-12-22 13:31:10.123 +0000 7 qevdrk.cgi 9 cut sh");
  EXPECT_NE(lines[1].find(" 3 whole"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(" 3 again"), std::string::npos) << lines[2];

  // Another process killed in the middle of its line while this one keeps the log open.
  {
    // The stream closes at the end of this block, so its text is in the file before Init is
    // called.
    std::ofstream other("var/log/unit.log", std::ios::app);
    other << "2026-12-22 13:31:11.000 +0000 8 qevdrk.cgi 9 cut";
  }
  drk_log::Init("unit", 9);
  log.Write(3, "next request");
  const std::vector<std::string> after = test::Lines(Log());
  // The three lines from before, the second cut line, and the new message on a line of its own.
  ASSERT_EQ(after.size(), 5u) << Log();
  EXPECT_NE(after[4].find(" 3 next request"), std::string::npos) << after[4];
}

// A log moved aside by another process: the lines after the next Init go to a new file.
TEST_F(LogTest, ALogMovedAsideByAnotherProcessIsFollowed) {
  drk_log::Init("unit", 9);
  const drk_log::Module log("metric_cgi", "qevdrk");
  log.Write(3, "first request");
  // An open descriptor follows the renamed file. Without a fresh look at the name in Init, the
  // second message would land in unit.log.1.
  ASSERT_EQ(rename("var/log/unit.log", "var/log/unit.log.1"), 0);
  drk_log::Init("unit", 9);
  log.Write(3, "second request");
  EXPECT_NE(test::ReadFile("var/log/unit.log.1").find("first request"), std::string::npos);
  const std::vector<std::string> lines = test::Lines(Log());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("second request"), std::string::npos);
}

TEST_F(LogTest, NoSymbolicLinkIsFollowed) {
  const struct {
    const char* name;
    const char* log_dir;  // var/log: a directory, or a link to `elsewhere`
    bool log_link;        // var/log/unit.log a (dangling) link into `elsewhere`
  } cases[] = {
      {"a dangling link in place of the log", nullptr, true},
      {"a link in place of var/log", "link", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir root, elsewhere;
    // Replaces the fixture's directory for this case, so that each case starts without a var
    // directory.
    test::WorkIn cwd(root.path());
    ASSERT_EQ(mkdir("var", 0755), 0);
    if (c.log_dir) {
      ASSERT_EQ(symlink(elsewhere.path().c_str(), "var/log"), 0);
    } else {
      ASSERT_EQ(mkdir("var/log", 0755), 0);
    }
    if (c.log_link) {
      ASSERT_EQ(symlink((elsewhere / "target").c_str(), "var/log/unit.log"), 0);
    }
    drk_log::Init("unit", 9);
    const drk_log::Module log("metric_cgi", "qevdrk");
    log.Write(3, "never written through a link");
    // Creating a file through the dangling link would make `target` here, and a linked var/log
    // would put unit.log here. An empty directory rules out both.
    EXPECT_EQ(test::ListDir(elsewhere.path()), std::vector<std::string>{});
  }
}

TEST_F(LogTest, FilesAndDirectoriesItMakesAreNotWorldReadable) {
  // This mask takes away only the write permission of group and others, which would turn 0777 into
  // 0755 and 0666 into 0644. The 0750 and 0640 expected below must therefore come from the log's
  // own choice of modes.
  const mode_t old = umask(022);
  drk_log::Init("unit", 9);
  const drk_log::Module log("metric_cgi", "qevdrk");
  log.Write(3, "line");
  // The mask belongs to the whole process, so it is put back for the tests that follow.
  umask(old);
  struct stat st;
  ASSERT_EQ(stat("var/log", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat("var/log/unit.log", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace

// Below the free-space floor of its file system the log writes nothing: one line says that it
// stops, whichever of many processes finds it so first, and one that it resumes, before the
// first line written again. The floor of 100 % is below any file system in use.
TEST_F(LogTest, BelowTheFreeSpaceFloorTheLogStopsAndResumesWithOneLineEach) {
  drk_log::Init("unit", 9);
  const drk_log::Module log("metric_cgi", "qevdrk");
  log.Write(3, "before");
  drk_log::Floor full;
  full.percent = 100;
  full.percent_of = true;
  full.text = "QEVDRK_SPOOL_MIN_FREE=100%";
  drk_log::SetFloor(full);
  log.Write(3, "lost");
  log.Write(3, "lost again");
  // Other processes, each opening the log afresh and looking at the space at once.
  for (int i = 0; i < 3; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      drk_log::Init("other", 9);
      drk_log::Init("unit", 9);
      drk_log::SetFloor(full);
      log.Write(3, "lost in a child");
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
  }
  std::vector<std::string> lines = test::Lines(Log());
  ASSERT_EQ(lines.size(), 2u) << Log();
  EXPECT_NE(lines[0].find(" 3 before"), std::string::npos) << lines[0];
  const std::regex stop(
      R"(.* \d+ drk\.log 3 the log stops: \d+ bytes free on its file system, below the floor of \d+ bytes \(QEVDRK_SPOOL_MIN_FREE=100%\); it resumes when there is room)");
  EXPECT_TRUE(std::regex_match(lines[1], stop)) << lines[1];

  drk_log::SetFloor(drk_log::Floor());
  log.Write(3, "after");
  log.Write(3, "after again");
  lines = test::Lines(Log());
  ASSERT_EQ(lines.size(), 5u) << Log();
  EXPECT_NE(lines[2].find(" drk.log 3 the log resumes: there is room again"), std::string::npos)
      << lines[2];
  EXPECT_NE(lines[3].find(" 3 after"), std::string::npos) << lines[3];
  EXPECT_NE(lines[4].find(" 3 after again"), std::string::npos) << lines[4];
}
