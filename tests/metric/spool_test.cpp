// The save path called again and again in one process, as a server that loads the plug-in
// once calls it: what the process keeps (the spool directory's and the spool file's
// descriptors, the header date) must follow what other processes do to the spool.
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include "drk/log.h"
#include "metric/metric_cgi.h"
#include "metric/spool.h"
#include "tests/support/process.h"
#include "tests/support/stored.h"

namespace {

Json::Value Metric(int n) {
  Json::Value metric;
  metric["n"] = n;
  metric["ip"] = "192.0.2.7";
  return metric;
}

std::string Line(int n) { return "{\"ip\":\"192.0.2.7\",\"n\":" + std::to_string(n) + "}"; }

// The metric lines of a spool file; its first line must be a header.
std::vector<std::string> MetricLines(const std::string& path) {
  std::vector<std::string> lines = test::Lines(test::ReadFile(path));
  EXPECT_FALSE(lines.empty()) << path;
  if (lines.empty()) return lines;
  EXPECT_EQ(lines[0].rfind(metric_spool::kHeaderPrefix, 0), 0u) << path;
  lines.erase(lines.begin());
  return lines;
}

class SpoolTest : public ::testing::Test {
 protected:
  void SetUp() override { drk_log::Init("metric_cgi", 9); }
  test::TempPanel panel_;
  test::WorkIn cwd_{panel_.path()};
};

TEST_F(SpoolTest, ARotationByAnotherProcessIsNoticed) {
  Save(Metric(1));
  // Another process, its clock more than a minute on, moves the spool file aside and starts a
  // new one. (65 s, not 61: the fake clock starts at a whole second, and a slow build takes
  // time between that process's header and this process's next save.)
  test::Request request;
  request.body = R"({"n":2})";
  request.fake_time = std::time(nullptr) + 65;
  ASSERT_EQ(test::RunPlugin(panel_.path(), request).out, test::kSuccessReply);
  // This process's clock sees the new spool file dated about 65 s ahead, more than the minute
  // a header may be ahead: it is due, and moved aside before the third metric goes in.
  Save(Metric(3));

  std::vector<std::string> rotated;
  for (const std::string& name : test::ListDir(panel_.spool_dir())) {
    if (name != metric_spool::kFile && name != metric_spool::kLockFile) rotated.push_back(name);
  }
  std::sort(rotated.begin(), rotated.end());
  ASSERT_EQ(rotated.size(), 2u);
  EXPECT_EQ(MetricLines(panel_.spool_dir() + "/" + rotated[1]), std::vector<std::string>{Line(1)})
      << "a line went into a rotated file";
  EXPECT_EQ(MetricLines(panel_.spool_dir() + "/" + rotated[0]), std::vector<std::string>{Line(2)})
      << "a line went into a rotated file";
  EXPECT_EQ(MetricLines(panel_.spool_file()), std::vector<std::string>{Line(3)});
}

TEST_F(SpoolTest, ARemovedSpoolFileOrMovedDirectoryIsNoticed) {
  Save(Metric(1));
  ASSERT_EQ(unlink(panel_.spool_file().c_str()), 0);
  Save(Metric(2));
  EXPECT_EQ(MetricLines(panel_.spool_file()), std::vector<std::string>{Line(2)});

  ASSERT_EQ(rename(panel_.spool_dir().c_str(), (panel_ / "var/moved").c_str()), 0);
  Save(Metric(3));
  EXPECT_EQ(MetricLines(panel_.spool_file()), std::vector<std::string>{Line(3)});
  EXPECT_EQ(MetricLines(panel_ / "var/moved/metric.tmp"), std::vector<std::string>{Line(2)});
}

TEST_F(SpoolTest, ANewWorkingDirectoryIsNoticed) {
  Save(Metric(1));
  test::TempPanel other;
  {
    test::WorkIn there(other.path());
    Save(Metric(2));
  }
  Save(Metric(3));
  EXPECT_EQ(MetricLines(other.spool_file()), std::vector<std::string>{Line(2)});
  EXPECT_EQ(MetricLines(panel_.spool_file()), (std::vector<std::string>{Line(1), Line(3)}));
}

TEST_F(SpoolTest, ABatchIsOneAppend) {
  Save(std::vector<Json::Value>{Metric(1), Metric(2), Metric(3)});
  EXPECT_EQ(MetricLines(panel_.spool_file()),
            (std::vector<std::string>{Line(1), Line(2), Line(3)}));
}

// A process that keeps its spool file open knows where its own last append ended whole, and
// reads nothing of the file's tail while the file still ends there. Whatever other processes
// did since (real ones: the built plug-in, one killed half-way through its append by the fault
// shim) either leaves the file ending at that newline or changes its size, so a torn tail is cut
// all the same, and a file put back to that size by another's repair is taken as whole.
TEST_F(SpoolTest, ATailTornAfterThisProcesssAppendIsCut) {
  enum Other {
    kWhole,   // another process stores its metric
    kTorn,    // another process is killed with half of its line written
    kFailed,  // another process cuts a torn tail, then fails to append (and cuts its own back)
  };
  struct Case {
    const char* what;
    std::vector<Other> others;
  };
  const Case cases[] = {
      {"a writer killed mid-append", {kTorn}},
      {"a whole append, then a writer killed mid-append", {kWhole, kTorn}},
      {"two writers killed mid-append, a whole append between", {kTorn, kWhole, kTorn}},
      {"a torn tail cut back to where this process's append ended", {kTorn, kFailed}},
      {"a whole append, then the file put back to its size by a failed one", {kWhole, kFailed}},
  };
  int n = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempPanel panel;
    test::WorkIn cwd(panel.path());
    std::vector<std::string> want;
    Save(Metric(++n));
    want.push_back(Line(n));
    for (const Other other : c.others) {
      test::Request request = test::MetricRequest(++n);
      if (other == kTorn) request.fault = "write:metric.tmp:1:short-kill";
      if (other == kFailed) request.fault = "write:metric.tmp:1:EIO";
      const test::Reply reply = test::RunPlugin(panel.path(), request);
      if (other == kWhole) {
        ASSERT_EQ(reply.out, test::kSuccessReply);
        want.push_back(Line(n));
      }
    }
    Save(Metric(++n));
    want.push_back(Line(n));
    const std::string text = test::ReadFile(panel.spool_file());
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // A torn tail left in place would have glued this process's last line to it.
    EXPECT_EQ(MetricLines(panel.spool_file()), want);
  }
}

// The spool holds client addresses: readable by the plug-in's user and its group only.
TEST_F(SpoolTest, FilesAndDirectoriesAreNotWorldReadable) {
  const mode_t old = umask(022);
  Save(Metric(1));
  umask(old);
  struct stat st;
  ASSERT_EQ(stat(panel_.spool_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  ASSERT_EQ(stat(panel_.spool_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

}  // namespace
