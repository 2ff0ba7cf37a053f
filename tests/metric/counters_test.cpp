// The request counters in the spool lock's file: shared by every process that counts, never
// torn by them, never trusted when the file holds something else, and never a fault of the
// process whatever is done to the file; counted whatever holds the spool lock.
#include "metric/counters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "drk/lock.h"
#include "drk/log.h"
#include "metric/spool.h"
#include "tests/support/process.h"
#include "tests/support/stored.h"

namespace {

using metric_counters::Outcome;

// Counts one request as a request does: with the spool lock given up.
void CountOnce(metric_spool::Spool& spool, Outcome outcome, uint64_t metrics, uint64_t bytes) {
  spool.Open(true);
  metric_counters::Count(spool, outcome, metrics, bytes);
}

// The number of times `part` occurs in `text`.
size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Puts a file holding `text`, mode 0600, in place of `path` with one rename, as an operator's
// `mv` does.
void ReplaceWith(const std::string& path, const std::string& text) {
  const std::string other = path + ".other";
  test::WriteFile(other, text);
  ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
  ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
}

class CountersTest : public ::testing::Test {
 protected:
  void SetUp() override { drk_log::Init("metric_cgi", 9); }

  std::string file() const { return panel_.spool_dir() + "/" + metric_spool::kLockFile; }

  metric_counters::Snapshot Read() const {
    metric_counters::Snapshot snapshot;
    std::string why;
    EXPECT_TRUE(metric_counters::Read(file(), &snapshot, &why)) << why;
    return snapshot;
  }

  // Runs `body` in a child process, as every CGI request is one, and answers its wait status.
  template <typename Body>
  int InChild(Body body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      body();
      ::_exit(0);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    return status;
  }

  test::TempPanel panel_;
  test::WorkIn cwd_{panel_.path()};
};

TEST_F(CountersTest, ProcessesCountingAtOnceLoseNoCount) {
  // Each child is a process of its own with a spool object of its own, as every CGI request
  // is, and the first of them makes the counters in the empty lock file.
  constexpr int kChildren = 8;
  constexpr int kEach = 5000;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      metric_spool::Spool spool;
      for (int i = 0; i < kEach; ++i) {
        CountOnce(spool, i % 2 ? Outcome::kStored : Outcome::kRefused, i % 2 ? 3 : 0,
                  i % 2 ? 100 : 0);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const metric_counters::Snapshot got = Read();
  const uint64_t half = kChildren * kEach / 2;
  EXPECT_EQ(got.requests[static_cast<size_t>(Outcome::kStored)], half);
  EXPECT_EQ(got.requests[static_cast<size_t>(Outcome::kRefused)], half);
  EXPECT_EQ(got.requests[static_cast<size_t>(Outcome::kEmpty)], 0u);
  EXPECT_EQ(got.metrics_stored, 3 * half);
  EXPECT_EQ(got.stored_bytes, 100 * half);
  // Still the lock: mode 0600, and nothing else beside it.
  struct stat st;
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(static_cast<size_t>(st.st_size), metric_counters::kFileSize);
  EXPECT_EQ(test::ListDir(panel_.spool_dir()), std::vector<std::string>{metric_spool::kLockFile});
}

// What an operator may do to the lock file between two counts of a process that counts again
// and again (a fast-mode worker, which keeps the file open): no change kills it, and the
// counts go on, or start again from zero with one warning line when the file held something
// else. In a child, which a fault would end.
TEST_F(CountersTest, NoChangeToTheFileKillsALongLivedProcess) {
  const std::string garbage(metric_counters::kFileSize, 'x');
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> change;
    uint64_t stored_after;  // the kStored count after one more count
    bool warned;            // a line says that counting starts again
  };
  const std::vector<Case> cases = {
      {"emptied (: > metric.lock)",
       [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 0), 0); }, 1, false},
      {"cut short", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 100), 0); }, 1,
       true},
      {"grown", [](const std::string& p) { ASSERT_EQ(::truncate(p.c_str(), 1 << 20), 0); }, 3,
       false},
      {"written over with garbage",
       [&](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), 0),
                   static_cast<ssize_t>(garbage.size()));
         ::close(fd);
       },
       1, true},
      {"a count changed by hand, the checksum not",
       [](const std::string& p) {
         const int fd = ::open(p.c_str(), O_WRONLY);
         ASSERT_GE(fd, 0);
         ASSERT_EQ(::pwrite(fd, "\x07", 1, 8), 1);
         ::close(fd);
       },
       1, true},
      {"removed", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, 1, false},
      {"replaced by an empty file", [](const std::string& p) { ReplaceWith(p, ""); }, 1, false},
      {"replaced by garbage", [&](const std::string& p) { ReplaceWith(p, garbage); }, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file().c_str());
    ::unlink((panel_ / "var/log/metric_cgi.log").c_str());
    const int status = InChild([&] {
      metric_spool::Spool spool;
      CountOnce(spool, Outcome::kStored, 1, 10);
      CountOnce(spool, Outcome::kStored, 1, 10);
      c.change(file());
      CountOnce(spool, Outcome::kStored, 1, 10);
      CountOnce(spool, Outcome::kEmpty, 0, 0);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    const metric_counters::Snapshot got = Read();
    EXPECT_EQ(got.requests[static_cast<size_t>(Outcome::kStored)], c.stored_after);
    EXPECT_EQ(got.requests[static_cast<size_t>(Outcome::kEmpty)], 1u);
    EXPECT_EQ(Occurrences(panel_.log(), "counting starts again from zero"), c.warned ? 1u : 0u)
        << panel_.log();
    EXPECT_EQ(Occurrences(panel_.log(), "Requests are not counted"), 0u) << panel_.log();
  }
}

// A reader learns what the file holds, and never takes anything else for counts of zero.
TEST_F(CountersTest, AReaderTellsCountsFromNoneAndFromNothingKnown) {
  using Reading = metric_counters::Reading;
  ::mkdir((panel_ / "var").c_str(), 0750);
  ::mkdir(panel_.spool_dir().c_str(), 0750);
  struct Case {
    const char* what;
    std::function<void()> make;
    Reading::State state;
    int err;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, Reading::kMissing, ENOENT},
      {"empty", [&] { test::WriteFile(file(), ""); }, Reading::kEmpty, 0},
      {"zeros", [&] { test::WriteFile(file(), std::string(metric_counters::kFileSize, '\0')); },
       Reading::kEmpty, 0},
      {"counted",
       [&] {
         metric_spool::Spool spool;
         CountOnce(spool, Outcome::kInvalid, 0, 0);
       },
       Reading::kCounted, 0},
      {"short, the mark alone",
       [&] {
         test::WriteFile(file(),
                         std::string(metric_counters::kMagic, sizeof metric_counters::kMagic));
       },
       Reading::kGarbage, 0},
      {"of the right size with another mark",
       [&] {
         test::WriteFile(file(), "XXXXXXXX" + std::string(metric_counters::kFileSize - 8, 'x'));
       },
       Reading::kGarbage, 0},
      {"a symbolic link", [&] { ASSERT_EQ(::symlink("metric.tmp", file().c_str()), 0); },
       Reading::kUnreadable, ELOOP},
      {"a directory", [&] { ASSERT_EQ(::mkdir(file().c_str(), 0700), 0); }, Reading::kUnreadable,
       EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(file().c_str());
    ::rmdir(file().c_str());
    c.make();
    const Reading reading = metric_counters::ReadCounters(file());
    EXPECT_EQ(reading.state, c.state) << reading.why;
    EXPECT_EQ(reading.err, c.err);
    EXPECT_EQ(reading.known(), c.state == Reading::kCounted || c.state == Reading::kEmpty ||
                                   c.state == Reading::kMissing);
    EXPECT_EQ(reading.counters.requests[static_cast<size_t>(Outcome::kInvalid)],
              c.state == Reading::kCounted ? 1u : 0u);
    if (!reading.known()) {
      EXPECT_FALSE(reading.why.empty());
    }
  }
  // Garbage left by an operator is counted afresh by the next request, a fresh process of
  // its own, with one warning line.
  ::rmdir(file().c_str());
  test::WriteFile(file(), "XXXXXXXX" + std::string(metric_counters::kFileSize - 8, 'x'));
  ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
  const int status = InChild([] {
    metric_spool::Spool spool;
    CountOnce(spool, Outcome::kStored, 1, 10);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the count killed the process";
  EXPECT_EQ(Read().requests[static_cast<size_t>(Outcome::kStored)], 1u);
  EXPECT_EQ(Occurrences(panel_.log(), "counting starts again from zero"), 1u) << panel_.log();
}

// Counting takes a lock of its own: a process stopped while it holds the spool lock holds up
// no count, and one stopped in the middle of its own count costs the others their count (one
// warning line each), never their reply.
TEST(CountersOfRequests, NoStoppedProcessHoldsUpAReply) {
  test::TempPanel panel;
  const std::string lock = panel.spool_dir() + "/" + metric_spool::kLockFile;
  ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(0)).out, test::kSuccessReply);
  auto counted = [&](Outcome outcome) {
    metric_counters::Snapshot got;
    std::string why;
    EXPECT_TRUE(metric_counters::Read(lock, &got, &why)) << why;
    return got.requests[static_cast<size_t>(outcome)];
  };
  test::Request refused = test::MetricRequest(1);
  refused.token = "";
  test::Request empty;
  {
    test::StoppedLockHolder holder(panel);
    EXPECT_EQ(test::RunPlugin(panel.path(), refused).out, test::AccessDeniedReply(401));
    EXPECT_EQ(test::RunPlugin(panel.path(), empty).out, test::kSuccessReply);
    ASSERT_EQ(holder.Fate(), "stopped") << "the holder let the lock go: the test proves nothing";
  }
  EXPECT_EQ(counted(Outcome::kRefused), 1u);
  EXPECT_EQ(counted(Outcome::kEmpty), 1u);

  // A process stopped holding the counters' lock, as in the middle of its count.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, nullptr);
    drk_file::LockTarget target;
    target.dir_fd = ::open(panel.spool_dir().c_str(), O_RDONLY | O_DIRECTORY);
    target.name = metric_spool::kLockFile;
    target.write = true;
    target.kind = drk_file::LockKind::kRecord;
    drk_file::LockFile file;
    if (!file.Lock(target, std::chrono::seconds(5)) || ::write(ready[1], "x", 1) != 1) ::_exit(1);
    ::raise(SIGSTOP);
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(2)).out, test::kSuccessReply);
  EXPECT_EQ(test::RunPlugin(panel.path(), refused).out, test::AccessDeniedReply(401));
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_EQ(Occurrences(panel.log(),
                        "Requests are not counted: 'var/qevdrk_metric/metric.lock' "
                        "was held by another count"),
            2u)
      << panel.log();
  EXPECT_EQ(counted(Outcome::kStored), 1u);
  EXPECT_EQ(test::StoredMetrics(panel),
            (std::vector<std::string>{test::MetricLine(0), test::MetricLine(2)}));
}

// Every outcome a reply can tell, through the built plug-in in fresh processes, each counted
// as what the reply said.
TEST(CountersOfRequests, EachReplyIsCountedAsWhatItSaid) {
  test::TempPanel panel;
  struct Case {
    const char* what;
    test::Request request;
    Outcome outcome;
    bool limit_file = false;  // the spool file may grow by a few bytes only
  };
  auto request = [](std::string body, std::string token = test::kToken2,
                    std::map<std::string, std::string> env = {}) {
    test::Request r;
    r.body = std::move(body);
    r.token = std::move(token);
    r.env = std::move(env);
    return r;
  };
  const std::vector<Case> cases = {
      // Long enough that the spool file is longer than the counters when a later case sets a
      // file size limit a little past it.
      {"one metric", request("{\"a\":\"" + std::string(300, 'a') + "\"}"), Outcome::kStored},
      {"a batch of three", request(R"([{"a":1},{"b":2},{"c":3}])"), Outcome::kStored},
      {"an empty body", request(""), Outcome::kEmpty},
      {"null", request("null"), Outcome::kEmpty},
      {"a token of level 1", request(R"({"a":1})", test::kToken1), Outcome::kRefused},
      {"no token", request(R"({"a":1})", ""), Outcome::kRefused},
      {"not JSON", request("hello"), Outcome::kInvalid},
      {"a bad batch item", request(R"([{"a":1},2])"), Outcome::kInvalid},
      {"a coding not supported", request("x", test::kToken2, {{"HTTP_CONTENT_ENCODING", "br"}}),
       Outcome::kInvalid},
      {"below the free-space floor",
       request(R"({"a":1})", test::kToken2, {{"QEVDRK_SPOOL_MIN_FREE", "100%"}}), Outcome::kFull},
      {"a write past the file size limit", request(R"({"a":"a line longer than the limit"})"),
       Outcome::kFailed, true},
  };
  uint64_t want[metric_counters::kOutcomes] = {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Request r = c.request;
    if (c.limit_file) r.file_size_limit = test::ReadFile(panel.spool_file()).size() + 8;
    const test::Reply reply = test::RunPlugin(panel.path(), r);
    ASSERT_EQ(reply.status, 0) << reply.err;
    ++want[static_cast<size_t>(c.outcome)];
    metric_counters::Snapshot got;
    std::string why;
    ASSERT_TRUE(
        metric_counters::Read(panel.spool_dir() + "/" + metric_spool::kLockFile, &got, &why))
        << why;
    for (size_t i = 0; i < metric_counters::kOutcomes; ++i) {
      EXPECT_EQ(got.requests[i], want[i])
          << metric_counters::OutcomeName(static_cast<Outcome>(i)) << " after " << reply.out;
    }
  }
  metric_counters::Snapshot got;
  std::string why;
  ASSERT_TRUE(metric_counters::Read(panel.spool_dir() + "/" + metric_spool::kLockFile, &got, &why));
  EXPECT_EQ(got.metrics_stored, 4u);
  // What was appended: the lines in the spool file after its header.
  const std::string spool = test::ReadFile(panel.spool_file());
  EXPECT_EQ(got.stored_bytes, spool.size() - (spool.find('\n') + 1));
}

}  // namespace
