// Rate limits per token and address, through the built plug-in in fresh processes, each a
// request of its own as on the CGI path: the buckets are shared through the spool, under its
// lock. Each process's clock is set, so that the buckets fill at known moments.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "metric/counters.h"
#include "tests/support/process.h"
#include "tests/support/stored.h"

namespace {

using test::ErrorReply;
using test::Request;
using test::TempPanel;

constexpr long kT = 1798761600;  // 2027-01-01 00:00:00 UTC

std::string Limited(int retry_after) {
  return "Status: 429 Too Many Requests\nRetry-After: " + std::to_string(retry_after) + "\n" +
         ErrorReply("metric_cgi: too many requests, try again later");
}

// A request at `at` from `address` under `token` with `settings`, posting `body`.
std::string Post(const TempPanel& panel, const std::map<std::string, std::string>& settings,
                 long at, const std::string& address = "192.0.2.7",
                 const std::string& token = test::kToken2, const std::string& body = R"({"a":1})") {
  Request request;
  request.body = body;
  request.token = token;
  request.fake_time = at;
  request.env = settings;
  request.env["REMOTE_ADDR"] = address;
  return test::RunPlugin(panel.path(), request).out;
}

TEST(Rate, OneAddressUnderOneTokenIsLimitedAndItsBucketRefills) {
  TempPanel panel;
  const std::map<std::string, std::string> one_a_second = {{"QEVDRK_RATE", "1"}};
  // A burst of 10 seconds' worth, then the limit.
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Post(panel, one_a_second, kT), test::kSuccessReply) << "request " << i;
  }
  EXPECT_EQ(Post(panel, one_a_second, kT), Limited(1));
  // Another address, and another token from the same address, have buckets of their own.
  EXPECT_EQ(Post(panel, one_a_second, kT, "192.0.2.8"), test::kSuccessReply);
  EXPECT_EQ(Post(panel, one_a_second, kT, "192.0.2.7", test::kToken3), test::kSuccessReply);
  // Two seconds later, two more.
  EXPECT_EQ(Post(panel, one_a_second, kT + 2), test::kSuccessReply);
  EXPECT_EQ(Post(panel, one_a_second, kT + 2), test::kSuccessReply);
  EXPECT_EQ(Post(panel, one_a_second, kT + 2), Limited(1));
  EXPECT_EQ(test::StoredMetrics(panel).size(), 14u);

  metric_counters::Snapshot counts;
  std::string why;
  ASSERT_TRUE(metric_counters::Read(panel.spool_dir() + "/metric.lock", &counts, &why)) << why;
  EXPECT_EQ(counts.requests[static_cast<size_t>(metric_counters::Outcome::kLimited)], 2u);
  EXPECT_EQ(counts.requests[static_cast<size_t>(metric_counters::Outcome::kStored)], 14u);
}

// A request is charged before its body is read: refusals pay as stored requests do, and a
// caller over its limit gets the 429 whatever it sends, before its body is decoded (a gzip
// header without the rest would otherwise be refused as corrupt).
TEST(Rate, RefusedRequestsPayTooAndTheLimitComesBeforeTheBody) {
  TempPanel panel;
  const std::map<std::string, std::string> one_a_second = {{"QEVDRK_RATE", "1"}};
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(Post(panel, one_a_second, kT, "192.0.2.7", test::kToken2, "not json")
                  .rfind("Status: 400 ", 0),
              0u)
        << "request " << i;
  }
  EXPECT_EQ(Post(panel, one_a_second, kT), Limited(1));
  Request gzip_cut;
  gzip_cut.body = std::string("\x1f\x8b\x08\x00", 4);
  gzip_cut.token = test::kToken2;
  gzip_cut.fake_time = kT;
  gzip_cut.env = one_a_second;
  gzip_cut.env["REMOTE_ADDR"] = "192.0.2.7";
  gzip_cut.env["HTTP_CONTENT_ENCODING"] = "gzip";
  EXPECT_EQ(test::RunPlugin(panel.path(), gzip_cut).out, Limited(1));
  EXPECT_EQ(test::StoredMetrics(panel).size(), 0u);
}

TEST(Rate, StoredBytesAreLimitedAsRenderedAndALargeRequestStillPasses) {
  TempPanel panel;
  // 100 bytes a second: a burst of 1000. Each request stores a line of about 400 bytes.
  const std::map<std::string, std::string> bytes = {{"QEVDRK_RATE_BYTES", "100"}};
  const std::string body = "{\"s\":\"" + std::string(370, 'x') + "\"}";
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(Post(panel, bytes, kT, "192.0.2.7", test::kToken2, body), test::kSuccessReply) << i;
  }
  // The third took the bucket below empty: the wait covers what it owes.
  const std::string limited = Post(panel, bytes, kT, "192.0.2.7", test::kToken2, body);
  EXPECT_EQ(limited.rfind("Status: 429 Too Many Requests\nRetry-After: ", 0), 0u) << limited;
  EXPECT_GE(std::stoi(limited.substr(limited.find("Retry-After: ") + 13)), 2) << limited;
  // A line larger than the whole burst is stored once the bucket is full again.
  const std::string huge = "{\"s\":\"" + std::string(5000, 'y') + "\"}";
  EXPECT_EQ(Post(panel, bytes, kT + 30, "192.0.2.7", test::kToken2, huge), test::kSuccessReply);
  EXPECT_EQ(test::StoredMetrics(panel).size(), 4u);
}

TEST(Rate, AnOperatorsDamageToTheTableCostsNoRequest) {
  TempPanel panel;
  const std::map<std::string, std::string> limit = {{"QEVDRK_RATE", "1"}};
  ASSERT_EQ(Post(panel, limit, kT), test::kSuccessReply);
  const std::string table = panel.spool_dir() + "/metric.rate";
  for (const std::string& garbage :
       {std::string(), std::string(100, '\xff'), std::string(300000, '\x7f')}) {
    test::WriteFile(table, garbage);
    EXPECT_EQ(Post(panel, limit, kT), test::kSuccessReply) << garbage.size() << " bytes";
  }
}

TEST(Rate, OffByDefaultAndAMalformedSettingLimitsNothing) {
  TempPanel panel;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Post(panel, {}, kT), test::kSuccessReply) << i;
  EXPECT_FALSE(test::FileExists(panel.spool_dir() + "/metric.rate"));
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(Post(panel, {{"QEVDRK_RATE", "fast"}}, kT), test::kSuccessReply) << i;
  }
  EXPECT_NE(panel.log().find(" 3 QEVDRK_RATE 'fast' is no number of requests a second"),
            std::string::npos)
      << panel.log();
}

}  // namespace
