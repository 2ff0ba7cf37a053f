// Bodies as web pages and services send them, through the built plug-in in fresh processes:
// batches of metrics, broken UTF-8, and the words of the error replies.
#include <gtest/gtest.h>
#include <sys/stat.h>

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

std::string Item(int number, const std::string& what) {
  return ErrorReply(400, "metric_cgi: item " + std::to_string(number) + " of the batch " + what);
}

// One row of a table for RunCase: the raw request body, the exact reply text, and the stored lines
// in their order. An empty `stored` asserts that nothing was stored, so a refused batch must not
// leave its good items behind.
struct Case {
  const char* name;
  std::string body;
  std::string reply;
  std::vector<std::string> stored;
};

// Each case gets its own panel, so the stored lines compared at the end can come only from this
// request. The exit status must be 0 for refused bodies too: a refusal is told in the reply text,
// not in the status.
void RunCase(const Case& c) {
  SCOPED_TRACE(c.name);
  TempPanel panel;
  Request request;
  request.body = c.body;
  const test::Reply reply = RunPlugin(panel.path(), request);
  EXPECT_EQ(reply.status, 0) << reply.err;
  EXPECT_EQ(reply.out, c.reply);
  EXPECT_EQ(StoredMetrics(panel), c.stored);
}

// The rows fix how a body is split. Blank lines do not count as items, objects may follow one
// another with or without white space, and text after an object counts as the next item, so
// `{"tg":1} xyz` fails at item 2. An outer array is a batch, but an array inside a batch is not an
// object and is refused.
TEST(Body, Batches) {
  const std::string not_object = "is not a JSON object";
  const std::string broken = "is not valid JSON";
  const std::string empty = "is an empty object";
  const Case cases[] = {
      {"NDJSON with a final newline",
       "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n",
       kSuccessReply,
       {test::MetricLine(1), test::MetricLine(2), test::MetricLine(3)}},
      {"NDJSON without a final newline",
       "{\"n\":1}\n{\"n\":2}\n{\"n\":3}",
       kSuccessReply,
       {test::MetricLine(1), test::MetricLine(2), test::MetricLine(3)}},
      {"NDJSON with CRLF",
       "{\"n\":1}\r\n{\"n\":2}\r\n",
       kSuccessReply,
       {test::MetricLine(1), test::MetricLine(2)}},
      {"blank lines",
       "\n{\"n\":1}\n\n \t\r\n{\"n\":2}\n\n",
       kSuccessReply,
       {test::MetricLine(1), test::MetricLine(2)}},
      {"objects on one line, no space",
       R"({"n":1}{"n":2})",
       kSuccessReply,
       {test::MetricLine(1), test::MetricLine(2)}},
      {"objects on one line, a space",
       R"({"n":1} {"n":2})",
       kSuccessReply,
       {test::MetricLine(1), test::MetricLine(2)}},
      {"pretty-printed objects one after another",
       "{\n  \"n\": 1\n}\n{\n  \"n\": 2\n}\n",
       kSuccessReply,
       {test::MetricLine(1), test::MetricLine(2)}},
      {"an array of objects",
       R"([{"n":1},{"n":2},{"n":3}])",
       kSuccessReply,
       {test::MetricLine(1), test::MetricLine(2), test::MetricLine(3)}},
      {"an array of one object", R"([{"n":1}])", kSuccessReply, {test::MetricLine(1)}},
      {"a client's ip replaced in every item",
       "{\"n\":1,\"ip\":\"x\"}\n{\"ip\":\"y\",\"n\":2}",
       kSuccessReply,
       {test::MetricLine(1), test::MetricLine(2)}},
      {"one object and a comment stay one metric",
       "{\"n\":1} // sent by the page\n",
       kSuccessReply,
       {test::MetricLine(1)}},
      {"one bad line in the middle", "{\"n\":1}\n{\"n\":2\n{\"n\":3}\n", Item(2, broken), {}},
      {"trailing text", R"({"tg":1} xyz)", Item(2, broken), {}},
      {"a last line cut short", "{\"n\":1}\n{\"n\":", Item(2, broken), {}},
      {"an empty object in a batch", "{\"n\":1}\n{}\n{\"n\":3}\n", Item(2, empty), {}},
      {"an empty object first", "{}\n{\"n\":2}\n", Item(1, empty), {}},
      {"a number in a batch", "{\"n\":1}\n{\"n\":2}\n42\n", Item(3, not_object), {}},
      {"null in a batch", "{\"n\":1}\nnull\n", Item(2, not_object), {}},
      {"an array in NDJSON", "{\"n\":1}\n[{\"n\":2}]\n", Item(2, not_object), {}},
      {"a number first", "42\n{\"n\":2}\n", Item(1, not_object), {}},
      {"an array with a number", R"([{"n":1},2])", Item(2, not_object), {}},
      {"an array with an empty object", R"([{"n":1},{}])", Item(2, empty), {}},
      {"an array of arrays", R"([[{"n":1}]])", Item(1, not_object), {}},
      {"an array of an empty array", "[[]]", Item(1, not_object), {}},
  };
  for (const Case& c : cases) RunCase(c);
}

// A batch is one save: one rotation test, one append, one log line with its count.
TEST(Body, BatchIsOneSaveWithOneLogLine) {
  TempPanel panel;
  Request request;
  std::vector<std::string> expected;
  // The number in each line is its position, so comparing with `expected` also proves that the 500
  // metrics are stored in the order they were sent.
  for (int i = 0; i < 500; ++i) {
    request.body += "{\"n\":" + std::to_string(i) + "}\n";
    expected.push_back(test::MetricLine(i));
  }
  ASSERT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
  EXPECT_EQ(StoredMetrics(panel), expected);
  const std::string log = panel.log();
  EXPECT_NE(log.find(" Batch of 500 metrics\n"), std::string::npos) << log;
  // Counts the occurrences of the save message. Each search resumes one character past the last
  // match, or it would find the same one for ever. A batch saved in two parts would give 2 here
  // even if all its lines were stored.
  size_t saves = 0;
  for (size_t at = log.find("Save metric: "); at != std::string::npos;
       at = log.find("Save metric: ", at + 1)) {
    ++saves;
  }
  EXPECT_EQ(saves, 1u);
}

// A body of the largest size costs the log about a kibibyte a quoting line, whatever it holds:
// the log quotes the first 1 KiB of the body and of the rendered metrics, with the number of
// bytes left out. What is stored keeps its format: a control character stays a six-byte
// escape.
TEST(Body, TheLogQuotesAKibibyteOfAnyBody) {
  constexpr size_t kMax = 4 * 1024 * 1024;
  const auto string_of = [&](char c) {
    const std::string head = "{\"s\":\"", tail = "\"}";
    return head + std::string(kMax - head.size() - tail.size(), c) + tail;
  };
  // Fills a body with copies of `item` up to kMax. The test counts the separator, the next item
  // and the tail before adding, so the finished body cannot pass the limit. With the 7-byte
  // `{"a":1}` and a one-byte separator, the array ends at 4194297 bytes and the NDJSON body at
  // exactly 4194304.
  const auto repeated = [&](const std::string& head, const std::string& item,
                            const std::string& separator, const std::string& tail) {
    std::string body = head + item;
    while (body.size() + separator.size() + item.size() + tail.size() <= kMax) {
      body += separator + item;
    }
    return body + tail;
  };
  // `min_stored` is read only for rows that are stored. For the tiny objects kMax is a loose
  // floor, because the stored lines also gain an "ip" member and are longer than what was sent.
  const struct {
    const char* name;
    std::string body;
    bool stored;
    size_t min_stored;  // bytes the spool file grows by at least
  } cases[] = {
      {"control characters in a string", string_of('\x01'), true, 6 * (kMax - 8)},
      {"ill-formed UTF-8 in a string", string_of('\xff'), true, 6 * (kMax - 8)},
      {"an array of tiny objects", repeated("[", R"({"a":1})", ",", "]"), true, kMax},
      {"NDJSON of tiny objects", repeated("", R"({"a":1})", "\n", "\n"), true, kMax},
      {"no JSON", std::string(kMax, 'x'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    Request request;
    request.body = c.body;
    const test::Reply reply = RunPlugin(panel.path(), request);
    if (c.stored) {
      EXPECT_EQ(reply.out, kSuccessReply);
      struct stat st;
      // This has to be an ASSERT: after a failed stat the fields of `st` are unset, and the size
      // check below would read them.
      ASSERT_EQ(stat(panel.spool_file().c_str(), &st), 0);
      EXPECT_GE(static_cast<size_t>(st.st_size), c.min_stored);
    } else {
      EXPECT_NE(reply.out.find("<error>"), std::string::npos) << reply.out;
    }
    // The bound checked next follows from the quoting: three lines of 1 KiB at four bytes a byte
    // make 12 KiB, and the other half of the 24 KiB is left for the rest of the log.
    const std::string log = panel.log();
    // Three quoting lines at most (the body, the rendered metrics), each escaped: a byte
    // may take four in the log.
    EXPECT_LT(log.size(), 24u * 1024) << log.substr(0, 2000);
    // All the bodies here are far longer than 1 KiB, so the log must say that it left bytes out.
    // Without this check a log that quoted nothing at all would pass the size bound.
    EXPECT_NE(log.find("more bytes left out)"), std::string::npos);
  }
}

// A batch that cannot be stored is stored not at all, and the reply says so.
TEST(Body, BatchNotStoredIsNotStoredAtAll) {
  // The first save creates the spool file, so there is earlier content to compare with and a size
  // to set the limit from.
  TempPanel panel;
  Request first;
  first.body = R"({"n":0})";
  ASSERT_EQ(RunPlugin(panel.path(), first).out, kSuccessReply);
  const std::string before = ReadFile(panel.spool_file());
  Request request;
  for (int i = 1; i <= 20; ++i) request.body += "{\"n\":" + std::to_string(i) + "}\n";
  request.file_size_limit = before.size() + 100;  // room for a few lines, not for all
  EXPECT_EQ(RunPlugin(panel.path(), request).out, test::NotStoredReply(true));
  EXPECT_EQ(ReadFile(panel.spool_file()), before);
}

TEST(Body, IllFormedUtf8BecomesReplacementCharacters) {
  // The stored line escapes every non-ASCII character: U+FFFD is "\ufffd".
  const Case cases[] = {
      {"a lead byte before ASCII keeps the ASCII",
       "{\"u\":\"\xC3"
       "A\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","u":"\ufffdA"})"}},
      {"a three-byte start cut short",
       "{\"u\":\"\xE2\x82"
       "A\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","u":"\ufffdA"})"}},
      {"a four-byte start cut short",
       "{\"u\":\"\xF0\x9F\x93"
       "A\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","u":"\ufffdA"})"}},
      {"a lead byte before the closing quote",
       "{\"u\":\"a\xC3\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","u":"a\ufffd"})"}},
      {"lone continuation bytes, one each",
       "{\"u\":\"\x80\xBF\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","u":"\ufffd\ufffd"})"}},
      {"overlong forms",
       "{\"u\":\"\xC0\xAF\xE0\x80\xAF\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","u":"\ufffd\ufffd\ufffd\ufffd\ufffd"})"}},
      {"an encoded surrogate",
       "{\"u\":\"\xED\xA0\x80\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","u":"\ufffd\ufffd\ufffd"})"}},
      {"past U+10FFFF",
       "{\"u\":\"\xF4\x90\x80\x80\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","u":"\ufffd\ufffd\ufffd\ufffd"})"}},
      {"bytes that never occur",
       "{\"u\":\"\xFE\xFF\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","u":"\ufffd\ufffd"})"}},
      {"valid text stays",
       "{\"u\":\"caf\xC3\xA9 \xF0\x9F\x93\x88\"}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","u":"caf\u00e9 \ud83d\udcc8"})"}},
      {"keys that would collide stay apart",
       "{\"\xC3\x81\":1,\"\xC3"
       "A\":2}",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","\u00c1":1,"\ufffdA":2})"}},
      {"a broken byte between batch items",
       "{\"n\":1}\n\xFF\n{\"n\":2}\n",
       ErrorReply(400, "metric_cgi: item 2 of the batch is not valid JSON"),
       {}},
  };
  for (const Case& c : cases) RunCase(c);

  TempPanel panel;
  Request request;
  request.body =
      "{\"u\":\"\xC3"
      "A\xFF\",\"v\":\"\xE2\x82\"}";
  ASSERT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
  EXPECT_NE(
      panel.log().find(
          "qevdrk.metric_cgi 4 Replaced 3 ill-formed UTF-8 sequences in the body with U+FFFD\n"),
      std::string::npos)
      << panel.log();
}

// Error replies speak the system's words: never the JSON library's, never a path.
TEST(Body, ErrorRepliesCarryNoInternals) {
  const struct {
    const char* name;
    std::string body;
    std::string message;
    // Makes the save fail: a file where the spool directory must be.
    bool block_spool = false;
  } cases[] = {
      {"a number", "42", "metric_cgi: the metric is not a JSON object"},
      {"a string", "\"hi\"", "metric_cgi: the metric is not a JSON object"},
      {"an array of numbers", "[1]", "metric_cgi: item 1 of the batch is not a JSON object"},
      {"nested beyond the reader's limit", std::string(5000, '['),
       "metric_cgi: the metric is nested too deeply"},
      {"a batch item nested too deeply", "{\"n\":1}\n" + std::string(5000, '['),
       "metric_cgi: item 2 of the batch is nested too deeply"},
      {"a save that fails", R"({"a":1})", "metric_cgi: the metric could not be stored", true},
      {"a batch whose save fails", "{\"a\":1}\n{\"a\":2}",
       "metric_cgi: the batch could not be stored", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    if (c.block_spool) {
      mkdir((panel / "var").c_str(), 0755);
      test::WriteFile(panel.spool_dir(), "");
    }
    Request request;
    request.body = c.body;
    const std::string out = RunPlugin(panel.path(), request).out;
    EXPECT_EQ(out,
              c.block_spool ? test::UnavailableReply(c.message, 10) : ErrorReply(400, c.message));
    const size_t open = out.find("<error>"), close = out.find("</error>");
    ASSERT_NE(open, std::string::npos) << out;
    const std::string message = out.substr(open, close - open);
    EXPECT_EQ(message.find("Json::"), std::string::npos) << message;
    EXPECT_EQ(message.find('/'), std::string::npos) << message;
    EXPECT_EQ(message.find("qevdrk_metric"), std::string::npos) << message;
    EXPECT_EQ(StoredMetrics(panel), std::vector<std::string>{});
  }
}

}  // namespace
