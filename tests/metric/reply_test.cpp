// The replies as a client reads them, through the built plug-in in fresh processes: every
// kind of refusal with its status and headers, under both settings of QEVDRK_REFUSAL_STATUS,
// and the health URL.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "metric/counters.h"
#include "tests/support/process.h"
#include "tests/support/stored.h"

namespace {

using test::ErrorReply;
using test::ReadFile;
using test::Request;
using test::TempPanel;

// One kind of refusal: the request that earns it, the head its reply starts with by default,
// and its words.
struct Refusal {
  const char* name;
  std::string body;
  std::map<std::string, std::string> env;
  std::string token;
  std::string head;  // the header lines before Content-Type
  std::string words;
  bool block_spool = false;  // a file where the spool directory must be: the save fails
  std::string schema = "";   // the schema file at the endpoint, when not empty
};

const char kValueSchema[] = R"({"columns":[{"name":"value","type":"Float64"}]})";

const char kBadRequest[] = "Status: 400 Bad Request\n";

std::vector<Refusal> Refusals() {
  return {
      {"no token",
       R"({"a":1})",
       {},
       "",
       "Status: 401 Unauthorized\nWWW-Authenticate: Bearer realm=\"metric\"\n",
       "metric_cgi: access_denied"},
      {"unknown token",
       R"({"a":1})",
       {},
       "guess",
       "Status: 401 Unauthorized\nWWW-Authenticate: Bearer realm=\"metric\", "
       "error=\"invalid_token\"\n",
       "metric_cgi: access_denied"},
      {"level too low",
       R"({"a":1})",
       {},
       test::kToken1,
       "Status: 403 Forbidden\nWWW-Authenticate: Bearer realm=\"metric\", "
       "error=\"insufficient_scope\"\n",
       "metric_cgi: access_denied"},
      {"not JSON", "a=1", {}, test::kToken2, kBadRequest, "metric_cgi: the body is not valid JSON"},
      {"no object",
       "42",
       {},
       test::kToken2,
       kBadRequest,
       "metric_cgi: the metric is not a JSON object"},
      {"a bad batch item",
       "{\"a\":1}\nplain text",
       {},
       test::kToken2,
       kBadRequest,
       "metric_cgi: item 2 of the batch is not valid JSON"},
      {"a member the table's column refuses",
       R"({"value":"x"})",
       {},
       test::kToken2,
       kBadRequest,
       "metric_cgi: \"value\" must be a number (Float64)",
       false,
       kValueSchema},
      {"a batch item the table's column refuses",
       "{\"value\":1}\n{\"value\":[]}",
       {},
       test::kToken2,
       kBadRequest,
       "metric_cgi: item 2 of the batch: \"value\" must be a number (Float64)",
       false,
       kValueSchema},
      {"a malformed length",
       R"({"a":1})",
       {{"CONTENT_LENGTH", "7x"}},
       test::kToken2,
       kBadRequest,
       "qevcgi: the declared body length is no number"},
      {"a length over the limit",
       R"({"a":1})",
       {{"CONTENT_LENGTH", "4194305"}},
       test::kToken2,
       "Status: 413 Payload Too Large\n",
       "qevcgi: declared body length 4194305 is out of range (0 to 4194304)"},
      {"a corrupt coding",
       "not gzip",
       {{"HTTP_CONTENT_ENCODING", "gzip"}},
       test::kToken2,
       kBadRequest,
       "metric_cgi: the body is not valid gzip"},
      {"an unsupported coding",
       R"({"a":1})",
       {{"HTTP_CONTENT_ENCODING", "br"}},
       test::kToken2,
       "Status: 415 Unsupported Media Type\n",
       "metric_cgi: the body's Content-Encoding 'br' is not supported"},
      {"a save that fails",
       R"({"a":1})",
       {},
       test::kToken2,
       "Status: 503 Service Unavailable\nRetry-After: 10\n",
       "metric_cgi: the metric could not be stored",
       true},
      {"the spool below its floor",
       R"({"a":1})",
       {{"QEVDRK_SPOOL_MIN_FREE", "100%"}},
       test::kToken2,
       "Status: 503 Service Unavailable\nRetry-After: 60\n",
       "metric_cgi: the spool is full, try again later"},
  };
}

// The reply of `r` in a fresh panel, with QEVDRK_REFUSAL_STATUS at `setting` (unset when
// null); `log` gets the panel's log.
std::string Refuse(const Refusal& r, const char* setting, std::string* log = nullptr) {
  TempPanel panel;
  if (r.block_spool) {
    mkdir((panel / "var").c_str(), 0755);
    test::WriteFile(panel.spool_dir(), "");
  }
  if (!r.schema.empty()) test::WriteFile(panel / "etc/qevdrk_schema.json", r.schema);
  Request request;
  request.body = r.body;
  request.token = r.token;
  request.env = r.env;
  if (setting) request.env["QEVDRK_REFUSAL_STATUS"] = setting;
  const test::Reply reply = test::RunPlugin(panel.path(), request);
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_TRUE(test::StoredMetrics(panel).empty());
  if (log) *log = panel.log();
  return reply.out;
}

TEST(Reply, EachRefusalHasItsStatusAndHeaders) {
  for (const Refusal& r : Refusals()) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Refuse(r, nullptr), r.head + ErrorReply(r.words));
    EXPECT_EQ(Refuse(r, "4xx"), r.head + ErrorReply(r.words));
  }
}

TEST(Reply, TheSetting200KeepsEveryRefusalAt200But503) {
  for (const Refusal& r : Refusals()) {
    SCOPED_TRACE(r.name);
    const bool again = r.head.rfind("Status: 503", 0) == 0;
    EXPECT_EQ(Refuse(r, "200"), (again ? r.head : "") + ErrorReply(r.words));
  }
}

TEST(Reply, AMalformedSettingActsAsTheDefaultAndIsLogged) {
  const Refusal r = Refusals()[3];  // not JSON
  std::string log;
  EXPECT_EQ(Refuse(r, "yes", &log), r.head + ErrorReply(r.words));
  EXPECT_NE(log.find(" 3 QEVDRK_REFUSAL_STATUS 'yes' is neither 4xx nor 200"), std::string::npos)
      << log;
}

// Each refused request counts its refusal; its line is logged at most once a second for each
// outcome, with the number left out since, so that a flood keeps the log's history.
TEST(Reply, AFloodOfRefusalsLogsOneLineASecondOfEachOutcome) {
  constexpr long kT = 1798761600;
  TempPanel panel;
  Request first = test::MetricRequest(0, kT);
  ASSERT_EQ(test::RunPlugin(panel.path(), first).out, test::kSuccessReply);
  const auto refuse = [&](long at, const std::string& token) {
    Request request;
    request.body = R"({"a":1})";
    request.token = token;
    request.fake_time = at;
    test::RunPlugin(panel.path(), request);
  };
  for (int i = 0; i < 20; ++i) refuse(kT, "");
  for (int i = 0; i < 5; ++i) refuse(kT, test::kToken1);  // refused as well, for its level
  refuse(kT + 1, "");
  const std::string log = panel.log();
  const auto count = [&log](const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(" 3 metric_cgi: access_denied (192.0.2.7: no bearer token)\n"), 1u) << log;
  EXPECT_EQ(count(" 3 metric_cgi: access_denied (192.0.2.7: no bearer token); 24 more like it "
                  "since the last line not logged\n"),
            1u)
      << log;
  EXPECT_EQ(count(" metric_cgi: access_denied"), 2u) << log;
}

// ---- the health URL ----

Request HealthRequest(const std::string& method, std::map<std::string, std::string> env = {}) {
  Request request;
  request.token = "";  // none needed
  env["PATH_INFO"] = "/health";
  env["REQUEST_METHOD"] = method;
  request.env = env;
  return request;
}

const char kHealthy[] =
    "Cache-Control: no-store\nContent-Type: application/json\n\n{\"status\":\"ok\"}\n";

std::string Unhealthy(int retry_after, const std::string& reason) {
  return "Status: 503 Service Unavailable\nRetry-After: " + std::to_string(retry_after) +
         "\nCache-Control: no-store\nContent-Type: application/json\n\n"
         "{\"status\":\"unavailable\",\"reason\":\"" +
         reason + "\"}\n";
}

TEST(Health, ASpoolThatCanTakeASaveIsOkAndTheProbeMakesNothing) {
  TempPanel panel;
  // No spool directory yet: a save would make it, so all is well, and the probe makes none.
  EXPECT_EQ(test::RunPlugin(panel.path(), HealthRequest("GET")).out, kHealthy);
  EXPECT_FALSE(test::FileExists(panel / "var/qevdrk_metric"));
  // HEAD: the same head, no body.
  EXPECT_EQ(test::RunPlugin(panel.path(), HealthRequest("HEAD")).out,
            "Cache-Control: no-store\nContent-Type: application/json\n\n");

  ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(1)).out, test::kSuccessReply);
  const std::string lock = panel.spool_dir() + "/metric.lock";
  const std::string counters = ReadFile(lock);
  EXPECT_EQ(test::RunPlugin(panel.path(), HealthRequest("GET")).out, kHealthy);
  EXPECT_EQ(ReadFile(lock), counters) << "a probe was counted";
  EXPECT_EQ(test::StoredMetrics(panel), (std::vector<std::string>{test::MetricLine(1)}));
}

TEST(Health, WhatStandsInASavesWayIsNamed) {
  TempPanel panel;
  ASSERT_EQ(test::RunPlugin(panel.path(), test::MetricRequest(1)).out, test::kSuccessReply);
  EXPECT_EQ(
      test::RunPlugin(panel.path(), HealthRequest("GET", {{"QEVDRK_SPOOL_MIN_FREE", "100%"}})).out,
      Unhealthy(60, "the spool is below its free-space floor"));
  {
    test::StoppedLockHolder holder(panel);
    const std::string out = test::RunPlugin(panel.path(), HealthRequest("GET")).out;
    ASSERT_EQ(holder.Fate(), "stopped") << "the holder let the lock go: the test proves nothing";
    EXPECT_EQ(out, Unhealthy(10, "the spool lock is held too long"));
  }
  EXPECT_EQ(test::RunPlugin(panel.path(), HealthRequest("GET")).out, kHealthy);

  if (test::PermissionsCanBind()) {
    ASSERT_EQ(chmod(panel.spool_dir().c_str(), 0500), 0);
    Request request = HealthRequest("GET");
    request.honour_permissions = true;
    EXPECT_EQ(test::RunPlugin(panel.path(), request).out,
              Unhealthy(10, "the spool directory is not writable"));
    ASSERT_EQ(chmod(panel.spool_dir().c_str(), 0750), 0);
  }
  unlink((panel / "etc/qevdrk_tokens").c_str());
  EXPECT_EQ(test::RunPlugin(panel.path(), HealthRequest("GET")).out,
            Unhealthy(10, "the token file cannot be read"));
}

TEST(Health, OtherMethodsAreNotAllowed) {
  TempPanel panel;
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    Request request = HealthRequest(method);
    request.body = R"({"a":1})";
    EXPECT_EQ(test::RunPlugin(panel.path(), request).out,
              "Status: 405 Method Not Allowed\nAllow: GET, HEAD\n" +
                  ErrorReply("metric_cgi: the health URL answers GET and HEAD only"));
  }
  EXPECT_FALSE(test::FileExists(panel / "var/qevdrk_metric"));
}

}  // namespace
