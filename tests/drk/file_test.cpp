/*
 * Tests the file and lock helpers on real files in temporary directories. For a refused or failed
 * call the tests also look at what it leaves behind: the old contents, no new file, or a
 * ReadResult whose step, errno value and fstat tell how far the read came. State that belongs to a
 * process, such as a size limit, the writing end of a FIFO or a held lock, is put into a forked
 * child. Pipes or waitpid set the order between child and parent, and a child ends by _exit or a
 * signal so that it does not run on as a second test program.
 */
#include "drk/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "drk/err.h"
#include "drk/lock.h"
#include "tests/support/process.h"

namespace {

using test::ReadFile;
using test::WriteFile;

// A slash is added only where one is needed. With an empty directory the result must stay "f",
// since "/f" would name a file in the root.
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
  // Gives the file more than its first line, so that a second Write that truncated or replaced it
  // would show in the final comparison.
  drk_file::Append(path, "line 1\n");
  try {
    drk_file::Write(path, "#second header\n");
    FAIL() << "an existing file was written over";
  } catch (const drk_err::Error& e) {
    // The message must carry both the system's reason and the path.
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
    // By default SIGXFSZ ends the process when a write passes the limit; ignored, it lets the
    // write fail with EFBIG instead.
    signal(SIGXFSZ, SIG_IGN);
    // The file holds 17 bytes, so 3 bytes of the new line still fit below the limit of 20. Those
    // are the partial text that the append must take back.
    struct rlimit limit = {20, 20};
    setrlimit(RLIMIT_FSIZE, &limit);
    try {
      drk_file::Append(path, "a line that does not fit below the limit\n");
    } catch (const drk_err::Error& e) {
      // Exit status 0 means the expected error, 2 another error, and 1 that the append reported
      // success.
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
  // Cleared so that the EEXIST seen below comes from this call. Move reports a taken target by its
  // return value and errno, not by throwing.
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

// A file of `size` bytes whose every byte tells its offset, so that a part read twice or left
// out shows.
std::string Pattern(size_t size) {
  std::string text(size, '\0');
  // The term i * 7 alone repeats every 26 bytes; i / 251 shifts that cycle by one letter every 251
  // bytes. Offset 251 thus gives (1757 + 1) % 26 = 16, 'q', where the plain cycle would give 'p'.
  for (size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// The cap is inclusive: 1000 bytes pass a cap of 1000 and 1001 do not. A file over it yields no
// text at all, not its first part, so a caller cannot take a piece for the whole.
TEST(ReadAll, ReadsARegularFileWholeUpToItsCap) {
  test::TempDir dir;
  constexpr size_t kCap = 1000;
  const struct {
    size_t size;
    size_t cap;
    bool whole;
  } cases[] = {
      {0, kCap, true},
      {1, kCap, true},
      {kCap, kCap, true},
      {kCap + 1, kCap, false},
      {3 * kCap, kCap, false},
      {(1 << 20) + 3, SIZE_MAX, true},  // larger than any first buffer, no cap
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, cap " + std::to_string(c.cap));
    const std::string text = Pattern(c.size);
    WriteFile(dir / "f", text);
    drk_file::ReadOptions options;
    options.max_bytes = c.cap;
    const drk_file::ReadResult r = drk_file::ReadAll(dir / "f", options);
    EXPECT_EQ(r.ok(), c.whole);
    EXPECT_EQ(r.step, c.whole ? drk_file::ReadResult::kDone : drk_file::ReadResult::kSize);
    EXPECT_EQ(r.err, c.whole ? 0 : EFBIG);
    // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not a megabyte of
    // text.
    EXPECT_TRUE(r.text == (c.whole ? text : std::string())) << r.text.size() << " bytes";
    // The size is known even for a refused file, because the fstat is kept.
    EXPECT_EQ(static_cast<size_t>(r.st.st_size), c.size);
  }
}

// A FIFO tells no size: the cap must bind while reading, and a file that tells none is read
// whole through buffers that grow.
TEST(ReadAll, CapsAStreamThatTellsNoSize) {
  test::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const size_t sent : {size_t{100000}, size_t{300000}}) {
    SCOPED_TRACE(std::to_string(sent) + " bytes sent");
    const std::string text = Pattern(sent);
    // Opening a FIFO blocks until the other end is opened too, so the writer has to be another
    // process.
    const pid_t pid = fork();
    if (pid == 0) {
      signal(SIGPIPE, SIG_IGN);  // the reader stops at the cap and goes
      const int fd = open(fifo.c_str(), O_WRONLY);
      _exit(fd >= 0 && drk_file::WriteAll(fd, text) ? 0 : 1);
    }
    drk_file::ReadOptions options;
    options.max_bytes = 200000;
    // With the default options a FIFO is refused by its type before anything is read.
    options.regular_only = false;
    const drk_file::ReadResult r = drk_file::ReadAll(fifo, options);
    // The writer must be gone before the next round, which uses the same FIFO. Its exit status is
    // ignored, since its write may fail when the reader stops at the cap.
    waitpid(pid, nullptr, 0);
    if (sent <= options.max_bytes) {
      EXPECT_TRUE(r.ok()) << r.err;
      EXPECT_TRUE(r.text == text) << r.text.size() << " bytes";
    } else {
      EXPECT_EQ(r.step, drk_file::ReadResult::kSize);
      EXPECT_EQ(r.err, EFBIG);
      EXPECT_TRUE(r.text.empty());
    }
  }
}

TEST(ReadAll, RefusesWhatIsNoRegularFileOfItsOwn) {
  test::TempDir dir;
  WriteFile(dir / "target", "through the link\n");
  // A relative target is resolved from the link's own directory, so this works whatever the
  // working directory is.
  ASSERT_EQ(symlink("target", (dir / "link").c_str()), 0);
  ASSERT_EQ(mkdir((dir / "dir").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);  // no writer: a blocking open would hang
  drk_file::ReadOptions follow;
  follow.follow_link = true;
  // The step tells the refusals apart: a missing file and a link not to be followed fail at the
  // open and leave no fstat, while a directory and a FIFO are opened, judged by type and refused
  // with EINVAL.
  const struct {
    const char* name;
    drk_file::ReadOptions options;
    drk_file::ReadResult::Step step;
    int err;
    mode_t type;  // of the fstat kept, 0 when the file was not opened
  } cases[] = {
      {"missing", {}, drk_file::ReadResult::kOpen, ENOENT, 0},
      {"link", {}, drk_file::ReadResult::kOpen, ELOOP, 0},
      {"link", follow, drk_file::ReadResult::kDone, 0, S_IFREG},
      {"dir", {}, drk_file::ReadResult::kType, EINVAL, S_IFDIR},
      {"fifo", {}, drk_file::ReadResult::kType, EINVAL, S_IFIFO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.options.follow_link ? ", following links" : ""));
    const drk_file::ReadResult r = drk_file::ReadAll(dir / c.name, c.options);
    EXPECT_EQ(r.step, c.step);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.st.st_mode & S_IFMT, c.type);
    EXPECT_EQ(r.text, c.step == drk_file::ReadResult::kDone ? "through the link\n" : "");
  }
}

// The directory form, as a tool that holds a directory's descriptor reads: a refused file's
// fstat stays, so that its owner and mode can still be judged.
TEST(ReadAll, AtReadsBelowADirectoryDescriptor) {
  test::TempDir dir;
  WriteFile(dir / "small", "x: y\n");
  WriteFile(dir / "large", std::string(5000, '#'));
  // An unusual mode, so that finding it in the result proves the fstat is that of this file.
  ASSERT_EQ(chmod((dir / "large").c_str(), 0604), 0);
  ASSERT_EQ(symlink("small", (dir / "link").c_str()), 0);
  const int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  drk_file::ReadOptions options;
  options.max_bytes = 4096;
  // The names are relative to dirfd and not to the working directory.
  EXPECT_EQ(drk_file::ReadAllAt(dirfd, "small", options).text, "x: y\n");
  const drk_file::ReadResult large = drk_file::ReadAllAt(dirfd, "large", options);
  EXPECT_EQ(large.step, drk_file::ReadResult::kSize);
  EXPECT_EQ(large.st.st_mode & 07777, 0604u);
  EXPECT_EQ(drk_file::ReadAllAt(dirfd, "link", options).err, ELOOP);
  close(dirfd);
}

// Two descriptors in one process prove nothing about a lock between processes: the holder
// here is a child process.
TEST(Lock, ExcludesAnotherProcessUntilReleased) {
  test::TempDir dir;
  // The child writes to `ready` once it holds the lock and again once it has released it; the
  // parent writes to `release` in between. Without these steps the parent could try the lock too
  // early or too late.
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
  // The child waits in pause() and would not end by itself.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// SIGKILL runs no destructor, so the lock can go only because the kernel closes the dead process's
// descriptors. The waitpid makes sure that has happened before the lock is tried.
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
  // A path that cannot be opened throws; the answer false is left for a lock that somebody else
  // holds.
  EXPECT_THROW(lock.TryLock(dir / "missing", true), drk_err::Error);
}

// A child process that holds the flock lock on `path` until Release or the end of the object.
class LockHolder {
 public:
  // Returns only after the child has sent its byte, which it does after taking the lock, so a test
  // can count on the lock being held.
  explicit LockHolder(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      // The child must close its copy of the writing end. Otherwise its read below would not see
      // the end of the pipe when the parent closes its own copy.
      close(release_[1]);
      drk_file::Lock lock;
      lock.TryLock(path, true);
      char c = 'x';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      // No byte is ever sent: the read returns 0 when Release closes the pipe, and only an
      // interrupted read is repeated.
      while (read(release_[0], &c, 1) < 0 && errno == EINTR) {
      }
      _exit(0);  // the lock goes with the process
    }
    close(release_[0]);
    char c;
    const bool started = read(ready[0], &c, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    if (!started) throw std::runtime_error("the lock holder did not start");
  }
  // Release must come first, or waitpid would wait for a child that is itself still waiting.
  ~LockHolder() {
    Release();
    waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Lets the lock go; callable from a notice.
  void Release() {
    // Makes a second call harmless; the destructor calls Release even when a test already has.
    if (release_[1] < 0) return;
    close(release_[1]);
    release_[1] = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

// The tests below show where the parts go: the first begins an error message, the second and
// fourth say which lock is waited for and why, and the path is named when the lock call itself
// fails.
drk_file::LockDescription SpoolLock(const std::string& path) {
  return {"metric_spool", "the spool lock on 'var/qevdrk_metric'", path,
          "another process holds it"};
}

TEST(Lock, ABoundedWaitEndsWithAMessageNamingTheLock) {
  test::TempDir dir;
  LockHolder holder(dir.path());
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The limit is printed in seconds without trailing zeros: 250 ms as "0.25" and 1 s as "1".
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {std::chrono::milliseconds(250), "0.25"}, {std::chrono::seconds(1), "1"}};
  for (const auto& [limit, seconds] : cases) {
    try {
      drk_file::LockOrThrow(fd, limit, SpoolLock(dir.path()));
      // ADD_FAILURE does not return from the test, so the second limit is still tried and the
      // descriptor closed.
      ADD_FAILURE() << "the lock was had although another process holds it";
    } catch (const drk_err::Error& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("metric_spool: the spool lock on 'var/qevdrk_metric' was not had "
                            "within ") +
                    seconds + " s: another process holds it");
    }
  }
  close(fd);
}

TEST(Lock, ABoundedWaitSaysWhatItWaitsForAndEndsWhenTheHolderLetsGo) {
  test::TempDir dir;
  LockHolder holder(dir.path());
  const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::vector<std::string> notices;
  // The holder lets go only once the wait has said what it waits for.
  drk_file::LockOrThrow(fd, std::chrono::minutes(5), SpoolLock(dir.path()),
                        [&](const std::string& notice) {
                          notices.push_back(notice);
                          // Letting go from inside the notice means the wait can succeed only if
                          // it gives one. The five minutes are merely an upper bound.
                          holder.Release();
                        });
  EXPECT_EQ(notices, std::vector<std::string>{"waiting for the spool lock on "
                                              "'var/qevdrk_metric': another process holds it"});
  // Held now: another open file description of the directory is refused.
  const int other = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  close(other);
  close(fd);
}

// Only a lock held elsewhere is worth waiting for. EBADF must end the call at once, and as a
// SystemFailure, so that the caller can read the errno value.
TEST(Lock, ABoundedWaitOnABadDescriptorFailsAtOnceNamingThePath) {
  try {
    drk_file::LockOrThrow(-1, std::chrono::minutes(5), SpoolLock("var/qevdrk_metric"));
    FAIL() << "locked a closed descriptor";
  } catch (const drk_err::SystemFailure& e) {
    EXPECT_EQ(e.err(), EBADF);
    EXPECT_EQ(std::string(e.what()), "metric_spool: lock 'var/qevdrk_metric': Bad file descriptor");
  }
}

}  // namespace
