/*
 * Reads back what the plug-in stored and takes rotated files as a shipper would, using the spool's
 * own header prefix and name parser so that the tests follow its layout.
 */
#include "tests/support/stored.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "metric/spool.h"

namespace test {

std::vector<std::string> StoredMetrics(const TempPanel& panel) {
  if (!FileExists(panel.spool_file())) return {};
  std::vector<std::string> lines = Lines(ReadFile(panel.spool_file()));
  // ASSERT_FALSE would not compile in a function that returns a value, so the next line does the
  // returning.
  EXPECT_FALSE(lines.empty());
  if (lines.empty()) return {};
  EXPECT_EQ(lines[0].rfind(metric_spool::kHeaderPrefix, 0), 0u) << lines[0];
  return std::vector<std::string>(lines.begin() + 1, lines.end());
}

std::string MetricLine(int n) { return "{\"ip\":\"192.0.2.7\",\"n\":" + std::to_string(n) + "}"; }

Request MetricRequest(int n, long at) {
  Request request;
  request.body = "{\"n\":" + std::to_string(n) + "}";
  request.fake_time = at;
  return request;
}

std::vector<std::string> TakeRotatedFiles(const std::string& dir) {
  // Sorted by the number first: as text, metric_100 would come before metric_99.
  std::vector<std::pair<unsigned long long, std::string>> rotated;
  for (const std::string& name : ListDir(dir)) {
    unsigned long long seconds = 0;
    if (metric_spool::ParseRotatedName(name, &seconds)) rotated.emplace_back(seconds, name);
  }
  std::sort(rotated.begin(), rotated.end());
  std::vector<std::string> contents;
  for (const auto& r : rotated) {
    const std::string path = dir + "/" + r.second;
    // Read before the unlink below, which takes the name away.
    contents.push_back(ReadFile(path));
    EXPECT_EQ(unlink(path.c_str()), 0) << path;
  }
  return contents;
}

}  // namespace test
