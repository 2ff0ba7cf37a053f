#include "drk/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "drk/err.h"
#include "drk/lock.h"
#include "tests/support/process.h"

namespace {

using test::ReadFile;
using test::WriteFile;

TEST(Path, ConcatAndSplit) {
  EXPECT_EQ(drk_file::ConcatPath("var/qevdrk_metric", "metric.tmp"),
            "var/qevdrk_metric/metric.tmp");
  EXPECT_EQ(drk_file::ConcatPath("dir/", "f"), "dir/f");
  EXPECT_EQ(drk_file::ConcatPath("", "f"), "f");
  EXPECT_EQ(drk_file::SplitPath("/src/metric/metric_cgi.cpp").second, "metric_cgi.cpp");
  EXPECT_EQ(drk_file::SplitPath("/src/metric/metric_cgi.cpp").first, "/src/metric");
  EXPECT_EQ(drk_file::SplitPath("metric_cgi.cpp").second, "metric_cgi.cpp");
}

TEST(File, WriteCreatesExclusivelyAndNeverTruncates) {
  test::TempDir dir;
  const std::string path = dir / "spool";
  drk_file::Write(path, "#header\n");
  EXPECT_EQ(ReadFile(path), "#header\n");
  drk_file::Append(path, "line 1\n");
  try {
    drk_file::Write(path, "#second header\n");
    FAIL() << "an existing file was written over";
  } catch (const drk_err::Error& e) {
    EXPECT_NE(std::string(e.what()).find("File exists"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(ReadFile(path), "#header\nline 1\n");
}

TEST(File, FailedAppendLeavesNoPartialText) {
  test::TempDir dir;
  const std::string path = dir / "spool";
  WriteFile(path, "#header\nold line\n");
  // In a child, so that the file size limit binds that process only.
  const pid_t pid = fork();
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = {20, 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      drk_file::Append(path, "a line that does not fit below the limit\n");
    } catch (const drk_err::Error& e) {
      _exit(std::string(e.what()).find("File too large") != std::string::npos ? 0 : 2);
    }
    _exit(1);
  }
  int status;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the append did not fail with EFBIG";
  EXPECT_EQ(ReadFile(path), "#header\nold line\n");
}

TEST(File, AppendNeverCreates) {
  test::TempDir dir;
  EXPECT_THROW(drk_file::Append(dir / "missing", "x\n"), drk_err::Error);
  EXPECT_FALSE(test::FileExists(dir / "missing"));
}

TEST(File, MoveNeverReplaces) {
  test::TempDir dir;
  WriteFile(dir / "a", "first");
  WriteFile(dir / "b", "second");
  errno = 0;
  EXPECT_FALSE(drk_file::Move(dir / "a", dir / "b"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(dir / "a"), "first");
  EXPECT_EQ(ReadFile(dir / "b"), "second");
  EXPECT_TRUE(drk_file::Move(dir / "a", dir / "c"));
  EXPECT_FALSE(test::FileExists(dir / "a"));
  EXPECT_EQ(ReadFile(dir / "c"), "first");
}

TEST(File, MkDirMakesParentsAndRefusesAFile) {
  test::TempDir dir;
  drk_file::MkDir(dir / "var/qevdrk_metric", nullptr);
  EXPECT_TRUE(drk_file::Info(dir / "var/qevdrk_metric", true).IsDirectory());
  drk_file::MkDir(dir / "var/qevdrk_metric", nullptr);  // already there: fine
  WriteFile(dir / "file", "");
  EXPECT_THROW(drk_file::MkDir(dir / "file", nullptr), drk_err::Error);
  EXPECT_THROW(drk_file::MkDir(dir / "file/sub", nullptr), drk_err::Error);
}

TEST(File, InfoSize) {
  test::TempDir dir;
  WriteFile(dir / "f", std::string(131073, 'x'));
  EXPECT_EQ(drk_file::Info(dir / "f", false).Size(), 131073u);
  EXPECT_THROW(drk_file::Info(dir / "missing", false), drk_err::Error);
}

// Two descriptors in one process prove nothing about a lock between processes: the holder
// here is a child process.
TEST(Lock, ExcludesAnotherProcessUntilReleased) {
  test::TempDir dir;
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    drk_file::Lock lock;
    lock.TryLock(dir.path(), true);
    char c = 'x';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    if (read(release[0], &c, 1) != 1) _exit(1);
    lock.Release();
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();  // stays alive: the lock must be gone by Release, not by exit
    _exit(0);
  }
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  drk_file::Lock lock;
  EXPECT_FALSE(lock.TryLock(dir.path(), false));
  ASSERT_EQ(write(release[1], "x", 1), 1);
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_TRUE(lock.TryLock(dir.path(), false));
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(Lock, DiesWithItsHolder) {
  test::TempDir dir;
  const pid_t pid = fork();
  if (pid == 0) {
    drk_file::Lock lock;
    lock.TryLock(dir.path(), true);
    kill(getpid(), SIGKILL);
  }
  waitpid(pid, nullptr, 0);
  drk_file::Lock lock;
  EXPECT_TRUE(lock.TryLock(dir.path(), false));
  EXPECT_THROW(lock.TryLock(dir / "missing", true), drk_err::Error);
}

}  // namespace
