// The request counters in the spool lock's file: shared by every process that counts, never
// torn by them, and never trusted when the file holds something else.
#include "metric/counters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "drk/log.h"
#include "metric/spool.h"
#include "tests/support/process.h"

namespace {

using metric_counters::Outcome;

// Counts one request as a request does: under the spool lock.
void CountOnce(metric_spool::Spool& spool, Outcome outcome, uint64_t metrics, uint64_t bytes) {
  spool.Open(true);
  spool.Lock();
  metric_counters::Count(spool, outcome, metrics, bytes);
  spool.Unlock();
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

TEST_F(CountersTest, ALongLivedProcessFollowsARemovedOrCutLockFile) {
  metric_spool::Spool spool;
  CountOnce(spool, Outcome::kStored, 1, 10);
  CountOnce(spool, Outcome::kStored, 1, 10);
  EXPECT_EQ(Read().requests[0], 2u);
  // An operator starts the counts afresh: the process that kept its mapping counts into the
  // new lock file, not the removed one.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  CountOnce(spool, Outcome::kInvalid, 0, 0);
  metric_counters::Snapshot got = Read();
  EXPECT_EQ(got.requests[0], 0u);
  EXPECT_EQ(got.requests[static_cast<size_t>(Outcome::kInvalid)], 1u);

  // The file cut short under the mapping: an add through it would kill the process (SIGBUS)
  // after its save. The lock's look at the file sees it, and the counts start again. In a
  // child, which such a fault would end.
  const int status = InChild([&] {
    CountOnce(spool, Outcome::kStored, 1, 10);
    if (::truncate(file().c_str(), 0) != 0) ::_exit(2);
    CountOnce(spool, Outcome::kEmpty, 0, 0);
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  got = Read();
  EXPECT_EQ(got.requests[static_cast<size_t>(Outcome::kEmpty)], 1u);
  EXPECT_EQ(got.requests[static_cast<size_t>(Outcome::kInvalid)], 0u);
}

TEST_F(CountersTest, ALockFileThatHoldsSomethingElseIsNeitherWrittenNorRead) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short, which a mapping would fault on past its end", "QEVCNT01"},
      {"of the right size with another mark",
       "XXXXXXXX" + std::string(metric_counters::kFileSize - 8, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::mkdir((panel_ / "var").c_str(), 0750);
    ::mkdir(panel_.spool_dir().c_str(), 0750);
    test::WriteFile(file(), c.text);
    ASSERT_EQ(::chmod(file().c_str(), 0600), 0);
    // A fresh process for each, as a CGI request is: a mapping kept from the case before
    // would hide what this one does.
    const int status = InChild([] {
      metric_spool::Spool spool;
      CountOnce(spool, Outcome::kStored, 1, 10);
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the count killed the process";
    EXPECT_EQ(test::ReadFile(file()), c.text) << "the file was changed";
    metric_counters::Snapshot snapshot;
    std::string why;
    EXPECT_FALSE(metric_counters::Read(file(), &snapshot, &why));
    EXPECT_FALSE(why.empty());
  }
  // An empty lock file (an older version's, or no count yet) reads as zeros; none, as missing.
  test::WriteFile(file(), "");
  metric_counters::Snapshot snapshot;
  std::string why;
  EXPECT_TRUE(metric_counters::Read(file(), &snapshot, &why)) << why;
  EXPECT_EQ(snapshot.requests[0], 0u);
  ASSERT_EQ(::unlink(file().c_str()), 0);
  EXPECT_FALSE(metric_counters::Read(file(), &snapshot, &why));
  EXPECT_EQ(why, "missing");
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
      {"one metric", request(R"({"a":1})"), Outcome::kStored},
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
