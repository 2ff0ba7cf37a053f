// The request counters file: shared by every process that counts, never torn by them, and
// never trusted when it is not one.
#include "metric/counters.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "drk/log.h"
#include "tests/support/process.h"

namespace {

using metric_counters::Outcome;

class CountersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    drk_log::Init("metric_cgi", 9);
    dir_fd_ = ::open(panel_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_fd_, 0);
  }
  void TearDown() override { ::close(dir_fd_); }

  std::string file() const { return panel_ / metric_counters::kFile; }

  metric_counters::Snapshot Read() const {
    metric_counters::Snapshot snapshot;
    std::string why;
    EXPECT_TRUE(metric_counters::Read(file(), &snapshot, &why)) << why;
    return snapshot;
  }

  test::TempPanel panel_;
  test::WorkIn cwd_{panel_.path()};  // where a failure to count is logged
  int dir_fd_ = -1;
};

TEST_F(CountersTest, ProcessesCountingAtOnceLoseNoCount) {
  // Each child is a process of its own, as every CGI request is, and makes or maps the file
  // as a first request does: they race for its making too.
  constexpr int kChildren = 8;
  constexpr int kEach = 20000;
  std::vector<pid_t> children;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < kEach; ++i) {
        metric_counters::Count(dir_fd_, i % 2 ? Outcome::kStored : Outcome::kRefused, i % 2 ? 3 : 0,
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
  // No temporary file of a maker is left behind.
  for (const std::string& name : test::ListDir(panel_.path())) {
    EXPECT_EQ(name.find(".new."), std::string::npos) << name;
  }
}

TEST_F(CountersTest, ALongLivedProcessFollowsARemovedFile) {
  metric_counters::Count(dir_fd_, Outcome::kStored, 1, 10);
  metric_counters::Count(dir_fd_, Outcome::kStored, 1, 10);
  EXPECT_EQ(Read().requests[0], 2u);
  // An operator starts the counts afresh: the process that kept its mapping counts into the
  // new file, not the removed one.
  ASSERT_EQ(::unlink(file().c_str()), 0);
  metric_counters::Count(dir_fd_, Outcome::kInvalid, 0, 0);
  const metric_counters::Snapshot got = Read();
  EXPECT_EQ(got.requests[0], 0u);
  EXPECT_EQ(got.requests[static_cast<size_t>(Outcome::kInvalid)], 1u);

  // The file cut short under the mapping: an add through it would kill the process (SIGBUS)
  // after its save, so the count is skipped. In a child, which such a fault would end.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    metric_counters::Count(dir_fd_, Outcome::kStored, 1, 10);
    if (::truncate(file().c_str(), 0) != 0) ::_exit(2);
    metric_counters::Count(dir_fd_, Outcome::kStored, 1, 10);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  EXPECT_EQ(test::ReadFile(file()), "");
}

TEST_F(CountersTest, AFileThatIsNoCountersFileIsNeitherWrittenNorRead) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"short, which a mapping would fault on past its end", "QEVCNT01"},
      {"of the right size without the mark", std::string(metric_counters::kFileSize, 'x')},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh process for each, as a CGI request is: a mapping kept from the case before
    // would hide what this one does.
    test::WriteFile(file(), c.text);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      metric_counters::Count(dir_fd_, Outcome::kStored, 1, 10);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the count killed the process";
    EXPECT_EQ(test::ReadFile(file()), c.text) << "the file was changed";
    metric_counters::Snapshot snapshot;
    std::string why;
    EXPECT_FALSE(metric_counters::Read(file(), &snapshot, &why));
    EXPECT_FALSE(why.empty());
  }
  metric_counters::Snapshot snapshot;
  std::string why;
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
    ASSERT_TRUE(metric_counters::Read(panel.spool_dir() + "/" + metric_counters::kFile, &got, &why))
        << why;
    for (size_t i = 0; i < metric_counters::kOutcomes; ++i) {
      EXPECT_EQ(got.requests[i], want[i])
          << metric_counters::OutcomeName(static_cast<Outcome>(i)) << " after " << reply.out;
    }
  }
  metric_counters::Snapshot got;
  std::string why;
  ASSERT_TRUE(metric_counters::Read(panel.spool_dir() + "/" + metric_counters::kFile, &got, &why));
  EXPECT_EQ(got.metrics_stored, 4u);
  // What was appended: the lines in the spool file after its header.
  const std::string spool = test::ReadFile(panel.spool_file());
  EXPECT_EQ(got.stored_bytes, spool.size() - (spool.find('\n') + 1));
}

}  // namespace
