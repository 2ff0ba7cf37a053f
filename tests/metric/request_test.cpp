// The built plug-in, one fresh process per request, as a runner calls it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "drk/cgi.h"
#include "metric/spool.h"
#include "tests/support/process.h"
#include "tests/support/stored.h"

namespace {

using test::ErrorReply;
using test::kSuccessReply;
using test::Lines;
using test::ReadFile;
using test::Request;
using test::RunPlugin;
using test::StoredMetrics;
using test::TempPanel;

const std::string kNotStored = test::NotStoredReply();
const std::string kNotJson = ErrorReply(400, "metric_cgi: the body is not valid JSON");

struct Case {
  const char* name;
  std::string body;
  std::string reply;
  std::vector<std::string> stored;
  std::map<std::string, std::string> env = {};
};

TEST(Request, RepliesAndStoredLines) {
  const Case cases[] = {
      {"object", R"({"b":2,"a":"x"})", kSuccessReply, {R"({"a":"x","b":2,"ip":"192.0.2.7"})"}},
      {"members sorted, ip among them",
       R"({"z":1,"j":{"y":1,"x":[1,2]},"a":null})",
       kSuccessReply,
       {R"({"a":null,"ip":"192.0.2.7","j":{"x":[1,2],"y":1},"z":1})"}},
      {"client's ip replaced", R"({"ip":"10.0.0.1"})", kSuccessReply, {R"({"ip":"192.0.2.7"})"}},
      {"no REMOTE_ADDR",
       R"({"a":1})",
       kSuccessReply,
       {R"({"a":1,"ip":""})"},
       {{"REMOTE_ADDR", ""}}},
      {"ipv6 peer",
       R"({"a":1})",
       kSuccessReply,
       {R"({"a":1,"ip":"2001:db8::1"})"},
       {{"REMOTE_ADDR", "2001:db8::1"}}},
      {"control characters escaped",
       "{\"s\":\"line\\nnext\\ttab\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","s":"line\nnext\ttab"})"}},
      {"raw line breaks between tokens",
       "{\n\"a\" :\r\n 1\n}\n",
       kSuccessReply,
       {R"({"a":1,"ip":"192.0.2.7"})"}},
      {"comments dropped",
       "{\"a\":1 /* one\ntwo */, // three\n\"b\":2}",
       kSuccessReply,
       {R"({"a":1,"b":2,"ip":"192.0.2.7"})"}},
      {"empty body", "", kSuccessReply, {}},
      {"not JSON", "hello=world", kNotJson, {}},
      {"empty object", "{}", kSuccessReply, {}},
      {"empty array", "[]", kSuccessReply, {}},
      {"null", "null", kSuccessReply, {}},
      {"broken off inside an object", R"({"a":1,"b":)", kNotJson, {}},
      {"broken off after a member", R"({"a":1,)", kNotJson, {}},
      {"bare number", "42", ErrorReply(400, "metric_cgi: the metric is not a JSON object"), {}},
      {"bare string",
       R"("text")",
       ErrorReply(400, "metric_cgi: the metric is not a JSON object"),
       {}},
      {"bare boolean", "true", ErrorReply(400, "metric_cgi: the metric is not a JSON object"), {}},
      {"non-empty array",
       "[1,2]",
       ErrorReply(400, "metric_cgi: item 1 of the batch is not a JSON object"),
       {}},
      {"length beyond the limit",
       R"({"a":1})",
       ErrorReply(413, "qevcgi: declared body length 4194305 is out of range (0 to 4194304)"),
       {},
       {{"CONTENT_LENGTH", "4194305"}}},
      {"negative length",
       R"({"a":1})",
       ErrorReply(400, "qevcgi: declared body length -1 is out of range (0 to 4194304)"),
       {},
       {{"CONTENT_LENGTH", "-1"}}},
      {"length not a number",
       R"({"a":1})",
       ErrorReply(400, "qevcgi: the declared body length is no number"),
       {},
       {{"CONTENT_LENGTH", "7x"}}},
      {"length from HTTP_CONTENT_LENGTH",
       R"({"a":1}trailing)",
       kSuccessReply,
       {R"({"a":1,"ip":"192.0.2.7"})"},
       {{"CONTENT_LENGTH", ""}, {"HTTP_CONTENT_LENGTH", "7"}}},
      {"body shorter than declared",
       R"({"a":1})",
       kSuccessReply,
       {R"({"a":1,"ip":"192.0.2.7"})"},
       {{"CONTENT_LENGTH", "20"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    Request request;
    request.body = c.body;
    request.env = c.env;
    const test::Reply reply = RunPlugin(panel.path(), request);
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, c.reply);
    EXPECT_EQ(StoredMetrics(panel), c.stored);
  }
}

TEST(Request, RefusedCallersGetTheErrorReplyAndTheirBodyIsNeverRead) {
  const struct {
    const char* name;
    std::string token;
    std::map<std::string, std::string> env;
    std::string reply;
  } cases[] = {
      {"level 1", test::kToken1, {}, test::AccessDeniedReply(403, "insufficient_scope")},
      {"level 0", test::kToken0, {}, test::AccessDeniedReply(403, "insufficient_scope")},
      {"negative level", test::kTokenNeg, {}, test::AccessDeniedReply(403, "insufficient_scope")},
      {"unknown token", "guess", {}, test::AccessDeniedReply(401, "invalid_token")},
      {"empty token", "", {}, test::AccessDeniedReply(401)},
      {"no header", "", {{"HTTP_AUTHORIZATION", ""}}, test::AccessDeniedReply(401)},
      {"other scheme",
       "",
       {{"HTTP_AUTHORIZATION", "Basic dG9rZW4tbGV2ZWwtMg=="}},
       test::AccessDeniedReply(401)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    Request request;
    request.body = R"({"a":1})";
    request.token = c.token;
    request.env = c.env;
    const test::Reply reply = RunPlugin(panel.path(), request);
    EXPECT_EQ(reply.out, c.reply);
    EXPECT_EQ(reply.unread, 7);
    EXPECT_FALSE(test::FileExists(panel.spool_dir()));
    EXPECT_NE(panel.log().find("qevdrk.cgi 3 metric_cgi: access_denied"), std::string::npos);
  }
}

TEST(Request, LevelTwoAndAboveAreAccepted) {
  for (const char* token : {test::kToken2, test::kToken3}) {
    TempPanel panel;
    Request request;
    request.body = R"({"a":1})";
    request.token = token;
    EXPECT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply) << token;
    EXPECT_EQ(StoredMetrics(panel).size(), 1u) << token;
  }
}

TEST(Request, SavesAppendInOrderUnderOneHeader) {
  TempPanel panel;
  for (int i = 0; i < 3; ++i) {
    Request request;
    request.body = "{\"n\":" + std::to_string(i) + "}";
    ASSERT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
  }
  EXPECT_EQ(StoredMetrics(panel),
            (std::vector<std::string>{R"({"ip":"192.0.2.7","n":0})", R"({"ip":"192.0.2.7","n":1})",
                                      R"({"ip":"192.0.2.7","n":2})"}));
}

// An empty spool file holds nothing (an older version could leave one when it died between
// creating the file and writing its header): it is replaced by one with a header.
TEST(Request, AnEmptySpoolFileGetsAHeader) {
  TempPanel panel;
  mkdir((panel / "var").c_str(), 0755);
  mkdir(panel.spool_dir().c_str(), 0755);
  test::WriteFile(panel.spool_file(), "");
  Request request;
  request.body = R"({"a":1})";
  ASSERT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
  const std::vector<std::string> lines = test::Lines(ReadFile(panel.spool_file()));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(metric_spool::kHeaderPrefix, 0), 0u) << lines[0];
  EXPECT_EQ(lines[1], "{\"a\":1,\"ip\":\"192.0.2.7\"}");
  EXPECT_NE(panel.log().find("Removed the empty spool file"), std::string::npos);
}

// The operator's cap on the log level, from the environment the plug-in is loaded with.
TEST(Request, TheOperatorCapsTheLogLevel) {
  const struct {
    const char* value;
    bool debug_lines;
    const char* complaint;
  } cases[] = {
      {"4", false, ""},
      {"0", false, ""},
      {"9", true, ""},
      {"", true, ""},
      {"x", true, "drk_log: QEVDRK_LOG_LEVEL 'x' is no level from 0 to 9; ignored\n"},
      {"10", true, "drk_log: QEVDRK_LOG_LEVEL '10' is no level from 0 to 9; ignored\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempPanel panel;
    Request request;
    request.body = R"({"a":1})";
    request.env["QEVDRK_LOG_LEVEL"] = c.value;
    const test::Reply reply = RunPlugin(panel.path(), request);
    ASSERT_EQ(reply.out, kSuccessReply);
    if (*c.complaint) {
      EXPECT_NE(reply.err.find(c.complaint), std::string::npos) << reply.err;
    } else {
      EXPECT_EQ(reply.err.find("drk_log"), std::string::npos) << reply.err;
    }
    EXPECT_EQ(panel.log().find(" 9 metric_cgi.cpp:") != std::string::npos, c.debug_lines)
        << panel.log();
  }
}

TEST(Request, LogShowsTheRequestButNeverTheToken) {
  TempPanel panel;
  Request request;
  request.body = "{\"a\":\"two\\nlines\"}";
  ASSERT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
  request.body = "not json";
  ASSERT_EQ(RunPlugin(panel.path(), request).out, kNotJson);
  const std::string log = panel.log();
  for (const char* expected :
       {"qevdrk.metric_cgi 9 metric_cgi.cpp:", " CGI started\n", " CGI ended\n",
        " Raw payload {\"a\":\"two\\nlines\"}\n",
        " Save metric: '{\"a\":\"two\\nlines\",\"ip\":\"192.0.2.7\"}'\n",
        " Metric in param not found. Try next param. Value not json\n",
        "qevdrk.qevcgi 8 void qev_payload_cgi::PayloadCgi::ParseInput()\n", " payload_cgi.cpp:"}) {
    EXPECT_NE(log.find(expected), std::string::npos) << expected << "\n" << log;
  }
  EXPECT_EQ(log.find(test::kToken2), std::string::npos);
  EXPECT_EQ(log.find(qev_cgi::Cgi::TokenDigest(test::kToken2)), std::string::npos);
}

TEST(Request, LargestBodyIsStored) {
  TempPanel panel;
  Request request;
  const std::string prefix = "{\"s\":\"";
  request.body = prefix + std::string(4194304 - prefix.size() - 2, 'x') + "\"}";
  ASSERT_EQ(request.body.size(), 4194304u);
  ASSERT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
  ASSERT_EQ(StoredMetrics(panel).size(), 1u);
}

// A failure to store is answered with the error reply in plain words (the log has the
// operation, the path and the system's reason), leaves no partial line and no earlier
// metric changed, and the next request works once the fault is gone.
TEST(Request, FailureToStoreIsNotReportedAsSuccess) {
  {
    SCOPED_TRACE("a file where the spool directory must be");
    TempPanel panel;
    mkdir((panel / "var").c_str(), 0755);
    test::WriteFile(panel.spool_dir(), "");
    Request request;
    request.body = R"({"a":1})";
    EXPECT_EQ(RunPlugin(panel.path(), request).out, kNotStored);
    EXPECT_NE(
        panel.log().find("qevdrk.metric_cgi 3 Save failed, 1 metric(s) not stored: drk_file: open "
                         "'var/qevdrk_metric': Not a directory\n"),
        std::string::npos)
        << panel.log();
  }
  {
    SCOPED_TRACE("a directory where the spool file must be");
    TempPanel panel;
    mkdir((panel / "var").c_str(), 0755);
    mkdir(panel.spool_dir().c_str(), 0755);
    mkdir(panel.spool_file().c_str(), 0755);
    Request request;
    request.body = R"({"a":1})";
    EXPECT_EQ(RunPlugin(panel.path(), request).out, kNotStored);
    EXPECT_NE(panel.log().find("'var/qevdrk_metric/metric.tmp'"), std::string::npos) << panel.log();
  }
  {
    SCOPED_TRACE("the append does not fit");
    TempPanel panel;
    Request first;
    first.body = R"({"n":1})";
    ASSERT_EQ(RunPlugin(panel.path(), first).out, kSuccessReply);
    const std::string before = ReadFile(panel.spool_file());
    Request request;
    request.body = "{\"n\":2,\"pad\":\"" + std::string(200, 'x') + "\"}";
    request.file_size_limit = before.size() + 50;
    EXPECT_EQ(RunPlugin(panel.path(), request).out, kNotStored);
    EXPECT_EQ(ReadFile(panel.spool_file()), before);
    request.file_size_limit = 0;
    EXPECT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
    EXPECT_EQ(StoredMetrics(panel).size(), 2u);
  }
  {
    SCOPED_TRACE("the header does not fit");
    TempPanel panel;
    Request request;
    request.body = R"({"a":1})";
    request.file_size_limit = 10;
    EXPECT_EQ(RunPlugin(panel.path(), request).out, kNotStored);
    EXPECT_FALSE(test::FileExists(panel.spool_file()));
  }
}

}  // namespace
