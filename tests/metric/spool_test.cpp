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
