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
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>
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
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) _exit(3);
    bool cut_back = false;
    if (drk_file::AppendAt(fd, "a line that does not fit below the limit\n", st.st_size,
                           &cut_back)) {
      _exit(1);
    }
    _exit(errno == EFBIG && cut_back ? 0 : 2);
  }
  int status;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the append did not fail with EFBIG, cut back";
  EXPECT_EQ(ReadFile(path), "#header\nold line\n");
}

TEST(File, MoveNeverReplaces) {
  test::TempDir dir;
  WriteFile(dir / "a", "first");
  WriteFile(dir / "b", "second");
  const int dirfd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirfd, 0);
  errno = 0;
  EXPECT_FALSE(drk_file::MoveAt(dirfd, "a", "b"));
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(ReadFile(dir / "a"), "first");
  EXPECT_EQ(ReadFile(dir / "b"), "second");
  EXPECT_TRUE(drk_file::MoveAt(dirfd, "a", "c"));
  EXPECT_FALSE(test::FileExists(dir / "a"));
  EXPECT_EQ(ReadFile(dir / "c"), "first");
  close(dirfd);
}

TEST(File, MkDirMakesParentsAndRefusesAFile) {
  test::TempDir dir;
  drk_file::MkDir(dir / "var/qevdrk_metric", nullptr);
  struct stat st;
  ASSERT_EQ(stat((dir / "var/qevdrk_metric").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  drk_file::MkDir(dir / "var/qevdrk_metric", nullptr);  // already there: fine
  WriteFile(dir / "file", "");
  EXPECT_THROW(drk_file::MkDir(dir / "file", nullptr), drk_err::Error);
  EXPECT_THROW(drk_file::MkDir(dir / "file/sub", nullptr), drk_err::Error);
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

// The lock file "lock" of `dir` (held open as `dir_fd`), of the kind given.
drk_file::LockTarget LockTargetIn(int dir_fd,
                                  drk_file::LockKind kind = drk_file::LockKind::kFlock) {
  drk_file::LockTarget target;
  target.dir_fd = dir_fd;
  target.name = "lock";
  target.path = "dir/lock";
  target.write = kind == drk_file::LockKind::kRecord;
  target.kind = kind;
  return target;
}

// A child process that holds the lock of `target` until Release or the end of the object. Two
// descriptors in one process prove nothing about a lock between processes: the holder is a
// process of its own.
class LockHolder {
 public:
  explicit LockHolder(const drk_file::LockTarget& target) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(release_) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      close(release_[1]);
      drk_file::LockFile lock;
      char c = lock.Lock(target, std::chrono::seconds(0)) ? 'x' : '-';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      while (read(release_[0], &c, 1) < 0 && errno == EINTR) {
      }
      lock.Unlock();
      c = 'u';
      if (write(ready[1], &c, 1) != 1) _exit(1);
      pause();  // stays alive: the lock must be gone by Unlock, not by exit
      _exit(0);
    }
    close(release_[0]);
    ready_ = ready[0];
    close(ready[1]);
    char c = 0;
    if (read(ready_, &c, 1) != 1 || c != 'x') throw std::runtime_error("the holder has no lock");
  }
  ~LockHolder() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(ready_);
    if (release_[1] >= 0) close(release_[1]);
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  // Has the holder unlock (callable from a notice); returns once it has.
  void Release() {
    if (release_[1] < 0) return;
    close(release_[1]);
    release_[1] = -1;
    char c = 0;
    if (read(ready_, &c, 1) != 1 || c != 'u') throw std::runtime_error("the holder did not unlock");
  }
  void Kill() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int release_[2] = {-1, -1};
};

class LockFileTest : public ::testing::TestWithParam<drk_file::LockKind> {
 protected:
  void SetUp() override {
    dir_fd_ = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override { close(dir_fd_); }
  drk_file::LockTarget target() const { return LockTargetIn(dir_fd_, GetParam()); }
  // What may happen to the lock file's name under a holder: the file removed, or another
  // renamed over it.
  std::vector<std::pair<const char*, std::function<void()>>> NameChanges() {
    return {
        {"removed", [this] { ASSERT_EQ(unlink((dir_ / "lock").c_str()), 0); }},
        {"replaced",
         [this] {
           WriteFile(dir_ / "other", "");
           ASSERT_EQ(chmod((dir_ / "other").c_str(), 0600), 0);
           ASSERT_EQ(rename((dir_ / "other").c_str(), (dir_ / "lock").c_str()), 0);
         }},
    };
  }

  test::TempDir dir_;
  int dir_fd_ = -1;
};

TEST_P(LockFileTest, ExcludesAnotherProcessUntilUnlockedOrDead) {
  LockHolder holder(target());
  drk_file::LockFile lock;
  EXPECT_FALSE(lock.Lock(target(), std::chrono::seconds(0)));
  EXPECT_FALSE(lock.held());
  holder.Release();
  EXPECT_TRUE(lock.Lock(target(), std::chrono::seconds(0)));
  lock.Unlock();
  // A holder killed leaves no lock behind.
  LockHolder killed(target());
  EXPECT_FALSE(lock.Lock(target(), std::chrono::seconds(0)));
  killed.Kill();
  EXPECT_TRUE(lock.Lock(target(), std::chrono::seconds(0)));
  // Made by the first Lock: the user's, 0600.
  struct stat st;
  ASSERT_EQ(stat((dir_ / "lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST_P(LockFileTest, ABoundedWaitSaysWhatItWaitsForAndEndsWhenTheHolderLetsGo) {
  LockHolder holder(target());
  drk_file::LockFile lock;
  int notices = 0;
  EXPECT_FALSE(lock.Lock(target(), std::chrono::milliseconds(250), [&] { ++notices; }));
  EXPECT_EQ(notices, 0) << "told of a wait shorter than a second";
  // The holder lets go only once the wait has said what it waits for.
  EXPECT_TRUE(lock.Lock(target(), std::chrono::minutes(5), [&] {
    ++notices;
    holder.Release();
  }));
  EXPECT_EQ(notices, 1);
}

// A lock file removed, or replaced by another (rename), while a process holds it: the holder
// keeps nobody out any more, and the next Lock takes the file of the name without waiting.
TEST_P(LockFileTest, TheFileOfTheNameIsLockedNotAFileReplaced) {
  for (const auto& [what, change] : NameChanges()) {
    SCOPED_TRACE(what);
    drk_file::LockFile lock;
    ASSERT_TRUE(lock.Lock(target(), std::chrono::seconds(0)));  // opened before the change
    lock.Unlock();
    LockHolder holder(target());
    struct stat before, after;
    ASSERT_EQ(stat((dir_ / "lock").c_str(), &before), 0);
    change();
    EXPECT_TRUE(lock.Lock(target(), std::chrono::seconds(0)));
    ASSERT_EQ(stat((dir_ / "lock").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(lock.st().st_ino, after.st_ino);
  }
}

// A lock file removed, or replaced, while another process holds it and this one waits for it
// (the remedy for a holder that is stopped): the waiter notices within its wait, without the
// holder letting go, and takes the file that the name has now.
TEST_P(LockFileTest, AFileReplacedUnderAWaiterIsNoticed) {
  for (const auto& [what, change] : NameChanges()) {
    SCOPED_TRACE(what);
    LockHolder holder(target());
    drk_file::LockFile lock;
    // The change comes once the wait has lasted a second, so the waiter is blocked by then.
    EXPECT_TRUE(lock.Lock(target(), std::chrono::minutes(5), change));
    struct stat now;
    ASSERT_EQ(stat((dir_ / "lock").c_str(), &now), 0);
    EXPECT_EQ(lock.st().st_ino, now.st_ino);
  }
}

// A child of a process that holds the lock does not hold it through the descriptor it inherits.
TEST_P(LockFileTest, AForkedChildTakesALockOfItsOwn) {
  drk_file::LockFile lock;
  ASSERT_TRUE(lock.Lock(target(), std::chrono::seconds(0)));
  lock.Unlock();
  ASSERT_TRUE(lock.Lock(target(), std::chrono::seconds(0)));
  const pid_t pid = fork();
  if (pid == 0) {
    drk_file::LockTarget s = target();
    _exit(lock.Lock(s, std::chrono::milliseconds(50)) ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child had the parent's lock";
}

INSTANTIATE_TEST_SUITE_P(Kinds, LockFileTest,
                         ::testing::Values(drk_file::LockKind::kFlock, drk_file::LockKind::kRecord),
                         [](const auto& info) {
                           return info.param == drk_file::LockKind::kFlock ? "flock" : "record";
                         });

// The two kinds on one file keep out only their own kind: the counters' record lock is had
// while a save holds the spool's flock.
TEST(LockFile, TheTwoKindsAreIndependent) {
  test::TempDir dir;
  const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  LockHolder holder(LockTargetIn(dir_fd, drk_file::LockKind::kFlock));
  drk_file::LockFile record, flock_lock;
  EXPECT_TRUE(
      record.Lock(LockTargetIn(dir_fd, drk_file::LockKind::kRecord), std::chrono::seconds(0)));
  EXPECT_FALSE(
      flock_lock.Lock(LockTargetIn(dir_fd, drk_file::LockKind::kFlock), std::chrono::seconds(0)));
  close(dir_fd);
}

// The host's own state of the real-time signals that a blocked wait might take for its ticks.
int g_host_ticks = 0;
extern "C" void HostHandler(int) { ++g_host_ticks; }

// The signals as a process has them: every real-time signal's action, the thread's mask, the
// process's timers (/proc/self/timers, when the kernel has it).
struct SignalState {
  std::vector<std::pair<uintptr_t, int>> actions;
  sigset_t mask;
  std::string timers;
  static SignalState Now() {
    SignalState state;
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
      struct sigaction action;
      sigaction(sig, nullptr, &action);
      // The C library marks every action it sets with its own return trampoline (SA_RESTORER),
      // which the kernel then reports; a default action put back by any call carries it too.
      constexpr int kRestorer = 0x04000000;
      state.actions.emplace_back(reinterpret_cast<uintptr_t>(action.sa_handler),
                                 action.sa_flags & ~kRestorer);
    }
    pthread_sigmask(SIG_BLOCK, nullptr, &state.mask);
    state.timers = ReadFile("/proc/self/timers");
    return state;
  }
  bool Blocks(int sig) const { return sigismember(&mask, sig) == 1; }
};

// A bounded wait in a host that uses signals of its own: the wait ends in time whether it finds
// a signal to tick with or has to poll, the host's handlers are never called for it, and it
// leaves every action, the mask and the timers as it found them.
TEST(LockFile, AWaitLeavesTheHostsSignalsAsItFoundThem) {
  test::TempDir dir;
  const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  struct Case {
    const char* what;
    std::function<void(int)> take;  // what the host does with each of the last real-time signals
  };
  const Case cases[] = {
      {"no real-time signal used", [](int) {}},
      {"the last real-time signals handled by the host",
       [](int sig) {
         struct sigaction action = {};
         action.sa_handler = HostHandler;
         sigaction(sig, &action, nullptr);
       }},
      {"the last real-time signals ignored", [](int sig) { signal(sig, SIG_IGN); }},
      {"the last real-time signals blocked (a signalfd's)",
       [](int sig) {
         sigset_t set;
         sigemptyset(&set);
         sigaddset(&set, sig);
         pthread_sigmask(SIG_BLOCK, &set, nullptr);
       }},
  };
  for (const drk_file::LockKind kind : {drk_file::LockKind::kFlock, drk_file::LockKind::kRecord}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const SignalState host_before = SignalState::Now();
      // Every signal a wait might take but one, then that one too: the wait ticks with the one
      // left, then polls.
      for (int sig = SIGRTMAX; sig > SIGRTMAX - 3; --sig) c.take(sig);
      g_host_ticks = 0;
      LockHolder holder(LockTargetIn(dir_fd, kind));
      for (const int last : {0, SIGRTMAX - 3}) {
        SCOPED_TRACE(last == 0 ? "one signal left" : "none left");
        if (last != 0) c.take(last);
        const SignalState before = SignalState::Now();
        drk_file::LockFile lock;
        EXPECT_FALSE(lock.Lock(LockTargetIn(dir_fd, kind), std::chrono::milliseconds(200)));
        const SignalState after = SignalState::Now();
        EXPECT_EQ(g_host_ticks, 0);
        EXPECT_EQ(after.timers, before.timers);
        EXPECT_EQ(after.actions, before.actions);
        for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig) {
          EXPECT_EQ(after.Blocks(sig), before.Blocks(sig)) << sig;
        }
      }
      // The host's state put back for the next case.
      for (int sig = SIGRTMAX; sig >= SIGRTMAX - 3; --sig) signal(sig, SIG_DFL);
      pthread_sigmask(SIG_SETMASK, &host_before.mask, nullptr);
    }
  }
  close(dir_fd);
}

// What a lock file must not be, each refused at the step that finds it, with nothing made.
TEST(LockFile, RefusesWhatIsNoLockFileOfItsUser) {
  test::TempDir dir;
  const int dir_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir_fd, 0);
  WriteFile(dir / "target", "");
  ASSERT_EQ(chmod((dir / "target").c_str(), 0600), 0);
  struct Case {
    const char* what;
    std::function<void()> make;
    bool create;
    drk_file::LockError::Step step;
    int err;
  };
  const std::vector<Case> cases = {
      {"missing, not to be made", [] {}, false, drk_file::LockError::kOpen, ENOENT},
      {"a symbolic link to a lock file",
       [&] { ASSERT_EQ(symlink("target", (dir / "lock").c_str()), 0); }, true,
       drk_file::LockError::kOpen, ELOOP},
      {"open to the group",
       [&] {
         WriteFile(dir / "lock", "");
         ASSERT_EQ(chmod((dir / "lock").c_str(), 0640), 0);
       },
       true, drk_file::LockError::kForeign, EPERM},
      {"a directory", [&] { ASSERT_EQ(mkdir((dir / "lock").c_str(), 0700), 0); }, true,
       drk_file::LockError::kForeign, EPERM},
      {"a FIFO, never waited on", [&] { ASSERT_EQ(mkfifo((dir / "lock").c_str(), 0600), 0); }, true,
       drk_file::LockError::kForeign, EPERM},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    drk_file::LockTarget target = LockTargetIn(dir_fd);
    target.create = c.create;
    drk_file::LockFile lock;
    try {
      lock.Lock(target, std::chrono::minutes(5));
      ADD_FAILURE() << "locked";
    } catch (const drk_file::LockError& e) {
      EXPECT_EQ(e.step(), c.step) << e.what();
      EXPECT_EQ(e.err(), c.err) << e.what();
      EXPECT_NE(std::string(e.what()).find("'dir/lock'"), std::string::npos) << e.what();
    }
    EXPECT_EQ(lock.fd(), -1);
    rmdir((dir / "lock").c_str());
    unlink((dir / "lock").c_str());
  }
  // A lock file whose mode is changed while it is open is refused at its next Lock.
  drk_file::LockFile lock;
  ASSERT_TRUE(lock.Lock(LockTargetIn(dir_fd), std::chrono::seconds(0)));
  lock.Unlock();
  ASSERT_EQ(chmod((dir / "lock").c_str(), 0644), 0);
  EXPECT_THROW(lock.Lock(LockTargetIn(dir_fd), std::chrono::seconds(0)), drk_file::LockError);
  close(dir_fd);
}

}  // namespace
