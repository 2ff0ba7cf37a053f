// drk_file::Replace, driven in processes of its own (tests/drk/replace_host.cpp) with the fault
// shim preloaded: killed at each step, or with each step failing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "drk/file.h"
#include "tests/support/process.h"

namespace {

using test::ListDir;
using test::ReadFile;
using test::WriteFile;

const std::string kOld = "old line 1\nold line 2\n";

// Large enough that a write cut short leaves a part of it.
std::string NewText() {
  std::string text;
  for (int i = 0; text.size() < 256 * 1024; ++i) text += "new line " + std::to_string(i) + "\n";
  return text;
}

// Runs replace_host on `path` with `text`, the fault `fault` made in it, and `args` after the
// path.
test::Reply RunReplace(const std::string& path, const std::string& text, const std::string& fault,
                       const std::vector<std::string>& args = {"640"}) {
  std::vector<std::string> argv = {REPLACE_HOST, path};
  argv.insert(argv.end(), args.begin(), args.end());
  test::Request request;
  request.body = text;
  request.fault = fault;
  return test::RunProcess(argv, "/", request);
}

ino_t Inode(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Replace, PutsANewFileInPlaceWithExactlyItsModeAndLeavesNothingElse) {
  test::TempDir dir;
  const std::string path = dir / "tokens";
  const mode_t umask_before = umask(077);  // the mode is set, not given less the umask
  drk_file::ReplaceAttrs attrs;
  attrs.mode = 0640;
  drk_file::Replace(path, kOld, attrs);  // no file yet: made
  EXPECT_EQ(ReadFile(path), kOld);
  const ino_t first = Inode(path);
  const std::string text = NewText();
  drk_file::Replace(path, text, attrs);
  umask(umask_before);
  EXPECT_TRUE(ReadFile(path) == text);
  EXPECT_NE(Inode(path), first) << "written in place rather than replaced";
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"tokens"});
  if (geteuid() == 0) {
    attrs.uid = 65534;
    attrs.gid = 65534;
    drk_file::Replace(path, kOld, attrs);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
  }
}

TEST(Replace, ReplacesASymbolicLinkAndNeverWritesItsTarget) {
  test::TempDir dir;
  WriteFile(dir / "elsewhere", kOld);
  ASSERT_EQ(symlink("elsewhere", (dir / "tokens").c_str()), 0);
  drk_file::Replace(dir / "tokens", "new\n", drk_file::ReplaceAttrs());
  struct stat st;
  ASSERT_EQ(lstat((dir / "tokens").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadFile(dir / "tokens"), "new\n");
  EXPECT_EQ(ReadFile(dir / "elsewhere"), kOld);
}

// Whatever step the process dies at, the file is the old one or the new one, whole: before
// the rename the old, from the rename on the new. A temporary file may stay behind, and no
// other.
TEST(Replace, AProcessKilledAtAnyStepLeavesTheOldFileOrTheNewOneWhole) {
  test::TempDir dir;
  const std::string path = dir / "tokens";
  const std::string text = NewText();
  const struct {
    std::string fault;
    bool replaced;
  } cases[] = {
      {"openat:.tokens.:1:kill-after", false},  // the temporary file made, still empty
      {"fchmod:.tokens.:1:kill", false},
      {"write:.tokens.:1:short-kill", false},  // half the text written
      {"write:.tokens.:1:kill-after", false},
      {"fsync:.tokens.:1:kill", false},
      {"close:.tokens.:1:kill", false},
      {"renameat:.tokens.:1:kill", false},
      {"renameat:.tokens.:1:kill-after", true},
      // The second fsync under the directory's path is the directory's own.
      {"fsync:" + dir.path() + ":2:kill", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    for (const std::string& name : ListDir(dir.path())) unlink((dir / name).c_str());
    WriteFile(path, kOld);
    const test::Reply reply = RunReplace(path, text, c.fault);
    EXPECT_EQ(reply.status, 128 + SIGKILL) << reply.err;
    const std::string now = ReadFile(path);
    EXPECT_TRUE(now == (c.replaced ? text : kOld)) << now.size() << " bytes";
    size_t others = 0;
    for (const std::string& name : ListDir(dir.path())) {
      if (name == "tokens") continue;
      ++others;
      EXPECT_EQ(name.rfind(".tokens.", 0), 0u) << name;
    }
    EXPECT_LE(others, c.replaced ? 0u : 1u);
  }
}

// A step that fails ends the replace with an error that names the step and its path; before
// the rename the old file stays, and in no case is a temporary file left.
TEST(Replace, AFailingStepIsNamedAndLeavesNoTemporaryFile) {
  test::TempDir dir;
  const std::string path = dir / "tokens";
  const std::string temp = dir / ".tokens.";
  const std::string text = NewText();
  const struct {
    std::string fault;
    std::string says;  // in the message, with the path
    bool replaced;
  } cases[] = {
      {"openat:.tokens.:1:EACCES", "drk_file: create '" + temp, false},
      {"fchown:.tokens.:1:EPERM", "drk_file: give the owner to '" + temp, false},
      {"fchmod:.tokens.:1:EPERM", "drk_file: set the mode of '" + temp, false},
      {"write:.tokens.:1:ENOSPC", "drk_file: write '" + temp, false},
      {"fsync:.tokens.:1:EIO", "drk_file: sync '" + temp, false},
      {"close:.tokens.:1:EIO", "drk_file: close '" + temp, false},
      {"renameat:.tokens.:1:EACCES", "drk_file: rename '" + temp, false},
      {"fsync:" + dir.path() + ":2:EIO",
       "drk_file: sync the directory '" + dir.path() + "': Input/output error", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    WriteFile(path, kOld);
    // Another owner where that step is to fail: only root could give it.
    const bool owner = c.fault.rfind("fchown:", 0) == 0;
    const test::Reply reply = RunReplace(path, text, c.fault,
                                         owner ? std::vector<std::string>{"640", "65534", "65534"}
                                               : std::vector<std::string>{"640"});
    EXPECT_EQ(reply.status, 1) << reply.err;
    EXPECT_EQ(reply.err.rfind(c.says, 0), 0u) << reply.err;
    EXPECT_EQ(reply.out, c.replaced ? "replaced\n" : "");
    EXPECT_TRUE(ReadFile(path) == (c.replaced ? text : kOld));
    EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"tokens"});
  }
  // The rename's message names the target too.
  const test::Reply reply = RunReplace(path, text, "renameat:.tokens.:1:EACCES");
  EXPECT_NE(reply.err.find("' over '" + path + "': Permission denied"), std::string::npos)
      << reply.err;
}

}  // namespace
