// What the shipper decides, in-process: the verdict on a store's answer (its status and
// ClickHouse's code), the wait a Retry-After asks for, the parts of a file and their halves,
// the state file as the shipper writes and reads it, and the table of a ClickHouse URL with a
// line prepared for its columns.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tools/retry_policy.h"
#include "tools/ship_parts.h"
#include "tools/ship_state.h"
#include "tools/ship_table.h"
#include "tools/store_answer.h"

namespace {

using spool_ship::Answer;
using spool_ship::LineRange;

const char* Name(Answer::Verdict v) {
  switch (v) {
    case Answer::kDelivered:
      return "delivered";
    case Answer::kContentError:
      return "content error";
    case Answer::kRefused:
      return "refused";
    case Answer::kRetryLater:
      return "retry later";
    case Answer::kUnknownError:
      return "unknown error";
  }
  return "?";
}

TEST(StoreAnswer, TheVerdictOnStatusAndCode) {
  const struct {
    long status;
    long code;  // -1: no ClickHouse code
    Answer::Verdict verdict;
    const char* text = "";  // the answer's body
  } cases[] = {
      {200, -1, Answer::kDelivered},
      {204, -1, Answer::kDelivered},
      {200, 27, Answer::kDelivered},
      // Any store: the content, or too much at once.
      {400, -1, Answer::kContentError},
      {413, -1, Answer::kContentError},
      {422, -1, Answer::kContentError},
      {409, -1, Answer::kRefused},
      {410, -1, Answer::kRefused},
      {415, -1, Answer::kRefused},
      // The store's trouble, a timeout, a setting, a redirect.
      {500, -1, Answer::kRetryLater},
      {503, -1, Answer::kRetryLater},
      {429, -1, Answer::kRetryLater},
      {408, -1, Answer::kRetryLater},
      {401, -1, Answer::kRetryLater},
      {403, -1, Answer::kRetryLater},
      {404, -1, Answer::kRetryLater},
      {407, -1, Answer::kRetryLater},
      {302, -1, Answer::kRetryLater},
      {100, -1, Answer::kRetryLater},
      // ClickHouse: a parse or conversion error whatever the status (18.16 answers 500 for
      // many of them) ...
      {500, 27, Answer::kContentError},
      {500, 117, Answer::kContentError},
      {500, 33, Answer::kContentError},
      {400, 41, Answer::kContentError},
      {400, 53, Answer::kContentError},
      {500, 6, Answer::kContentError},
      {500, 675, Answer::kContentError},
      // ... or a batch wider than the table takes, and only that of TOO_MANY_PARTS: halves
      // pass ...
      {500, 252, Answer::kContentError,
       "Code: 252, e.displayText() = DB::Exception: Too many partitions for single INSERT block "
       "(more than 2). The limit is controlled by 'max_partitions_per_insert_block' setting."},
      {500, 252, Answer::kContentError,
       "Code: 252. DB::Exception: Received from 127.0.0.1:9000. DB::Exception: Too many "
       "partitions for single INSERT block (more than 100)."},
      // ... the query, the table, the user: settings, retried ...
      {400, 62, Answer::kRetryLater},   // SYNTAX_ERROR in the URL's query
      {404, 60, Answer::kRetryLater},   // UNKNOWN_TABLE
      {404, 115, Answer::kRetryLater},  // UNKNOWN_SETTING
      {413, 229, Answer::kRetryLater},  // QUERY_IS_TOO_LARGE
      {500, 291, Answer::kRetryLater},  // DATABASE_ACCESS_DENIED
      {516, 516, Answer::kRetryLater},  // AUTHENTICATION_FAILED
      {500, 193, Answer::kRetryLater},  // WRONG_PASSWORD
      // ... the server's state of the moment, retried: halving would add inserts ...
      {500, 252, Answer::kRetryLater,  // TOO_MANY_PARTS
       "Code: 252, e.displayText() = DB::Exception: Too many parts (300). Merges are processing "
       "significantly slower than inserts."},
      {500, 252, Answer::kRetryLater},  // TOO_MANY_PARTS without its words
      {500, 241, Answer::kRetryLater},  // MEMORY_LIMIT_EXCEEDED
      {500, 279, Answer::kRetryLater},  // ALL_CONNECTION_TRIES_FAILED (a shard down)
      {500, 210, Answer::kRetryLater},  // NETWORK_ERROR
      {500, 242, Answer::kRetryLater},  // TABLE_IS_READ_ONLY
      {500, 999, Answer::kRetryLater},  // KEEPER_EXCEPTION
      // ... and a code in none of the lists may be about the lines: tried a few times, then
      // split.
      {500, 49, Answer::kUnknownError},    // LOGICAL_ERROR
      {500, 1001, Answer::kUnknownError},  // STD_EXCEPTION
      {400, 36, Answer::kUnknownError},    // BAD_ARGUMENTS
      {500, 4242, Answer::kUnknownError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " code " + std::to_string(c.code));
    EXPECT_STREQ(Name(spool_ship::VerdictOf(c.status, c.code, c.text)), Name(c.verdict));
  }
}

// The header wins over the body: " 53" beside a body with code 27 gives 53. In the body, "Code: "
// must stand at the very start and the number must be followed by more text, so a bare "Code: 27",
// which may be cut short, gives -1. A leading space is accepted in the header but not in the body.
TEST(StoreAnswer, TheClickHouseCodeFromTheHeaderOrTheBody) {
  const struct {
    const char* header;
    const char* body;
    long code;
  } cases[] = {
      {"", "Code: 27, e.displayText() = DB::Exception: Cannot parse input", 27},
      {"", "Code: 675. DB::Exception: Cannot parse IPv4", 675},
      {"53", "anything", 53},
      {" 53", "Code: 27, e.displayText()", 53},
      {"", "Code: 27", -1},
      {"", "Code: x, e.displayText()", -1},
      {"", "Error Code: 27, e.displayText()", -1},
      {"", " Code: 27, e.displayText()", -1},
      {"", "", -1},
      {"", "answer 500 from the store", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header) + " / " + c.body);
    EXPECT_EQ(spool_ship::ClickHouseCode(c.header, c.body), c.code);
  }
}

// All three date forms of HTTP name 07:28:00, 3 s after now, hence 3000 ms. A date 57 s in the
// past gives a wait of 0, not a negative one, and 99999999 s is held down to one day, 86400000 ms.
// Negative, fractional and worded values give no wait.
TEST(StoreAnswer, RetryAfterInSecondsOrAsAnHttpDate) {
  const std::time_t now = 1445412477;  // Wed, 21 Oct 2015 07:27:57 GMT
  const struct {
    const char* value;
    long long ms;  // -1: no wait read
  } cases[] = {
      {"2", 2000},
      {" 120 ", 120000},
      {"0", 0},
      {"99999999", 86400000},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 3000},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", 3000},
      {"Wed Oct 21 07:28:00 2015", 3000},
      {"Wed, 21 Oct 2015 07:27:00 GMT", 0},
      {"-1", -1},
      {"1.5", -1},
      {"soon", -1},
      {"", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const auto wait = spool_ship::ParseRetryAfter(c.value, now);
    // The wait is optional; -1 can stand for none because no row expects a negative wait.
    EXPECT_EQ(wait ? static_cast<long long>(wait->count()) : -1, c.ms);
  }
}

TEST(RetryPolicy, TheStoresWaitHasAFloorAndACap) {
  const struct {
    double max_backoff;
    long long asked_ms;
    double wait;
  } cases[] = {
      {60, 0, 1},         // "Retry-After: 0", or a date gone by: not at once
      {60, 400, 1},       // nor sooner than a second
      {60, 2000, 2},      // what the store asked for
      {60, 3600000, 60},  // at most --max-backoff
      {0.5, 0, 0.5},      // a cap below the floor wins
      {0.5, 3000, 0.5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_backoff) + " s cap, " + std::to_string(c.asked_ms) + " ms");
    spool_ship::RetryPolicy policy(c.max_backoff);
    for (int failures : {1, 5}) {
      EXPECT_DOUBLE_EQ(policy.RetryWait(failures, std::chrono::milliseconds(c.asked_ms)), c.wait);
    }
  }
}

// The reverse of test::Lines: builds a text from line sizes. Each size includes the newline and so
// must be at least 1, since size - 1 would wrap around at 0.
std::string Lines(const std::vector<size_t>& sizes) {
  std::string text;
  for (size_t size : sizes) text += std::string(size - 1, 'x') + "\n";
  return text;
}

// Parts are ranges of line numbers whose end is not included. With a limit of 60, two lines of 26
// make 52 and a third would make 78, so the cut comes after two. Two lines of 30 reach 60 exactly
// and still share a part. A line of 90 is not split: it goes alone, and the lines around it start
// parts of their own.
TEST(ShipParts, CutAtLineEndsWithinTheLimit) {
  const struct {
    const char* name;
    std::vector<size_t> lines;  // each line's bytes with its newline
    uint64_t max;
    std::vector<LineRange> parts;
  } cases[] = {
      {"all in one", {26, 26, 26}, 4 << 20, {{0, 3}}},
      {"pairs", {26, 26, 26, 26, 26}, 60, {{0, 2}, {2, 4}, {4, 5}}},
      {"exactly the limit", {30, 30, 30}, 60, {{0, 2}, {2, 3}}},
      {"a line longer than the limit is a part of its own",
       {26, 90, 26, 26},
       60,
       {{0, 1}, {1, 2}, {2, 4}}},
      {"every line longer than the limit", {90, 90}, 60, {{0, 1}, {1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const spool_ship::FileLines lines(Lines(c.lines));
    EXPECT_EQ(spool_ship::CutParts(lines, c.max), c.parts);
  }
  // A last line without its newline still counts as a line, and its text comes back without one
  // added.
  const spool_ship::FileLines torn("a\nb");
  EXPECT_EQ(torn.Count(), 2u);
  EXPECT_EQ(torn.Text({1, 2}), "b");
  EXPECT_EQ(spool_ship::FileLines("").Count(), 0u);
}

TEST(ShipParts, HalvesAndTheSetOfSettledLines) {
  // With an odd count the first half is the smaller one: 7 lines split into 3 and 4. Two lines
  // give two parts of one line each, where halving ends.
  EXPECT_EQ(spool_ship::Halves({0, 7}), std::make_pair(LineRange{0, 3}, LineRange{3, 7}));
  EXPECT_EQ(spool_ship::Halves({3, 5}), std::make_pair(LineRange{3, 4}, LineRange{4, 5}));

  spool_ship::LineSet set;
  set.Add({4, 6});
  set.Add({0, 2});
  set.Add({2, 3});  // joins [0, 2)
  EXPECT_EQ(set.Ranges(), (std::vector<LineRange>{{0, 3}, {4, 6}}));
  set.Add({3, 4});  // joins both
  EXPECT_EQ(set.Ranges(), (std::vector<LineRange>{{0, 6}}));
  set.Add({8, 9});
  EXPECT_EQ(set.Count(), 7u);
  EXPECT_TRUE(set.Covers({1, 6}));
  EXPECT_FALSE(set.Covers({5, 9}));
  EXPECT_TRUE(set.Intersects({5, 8}));
  EXPECT_FALSE(set.Intersects({6, 8}));
  // An empty range is covered wherever it lies, even in the gap.
  EXPECT_TRUE(set.Covers({7, 7}));
}

TEST(ShipParts, TheIdentityNamesThePartAndItsBytes) {
  // The first three arguments stay readable, and the content enters as its SHA-256 digest: the
  // same lines with other bytes get another identity.
  EXPECT_EQ(spool_ship::PartIdentity("web-1", "metric_5", "2.1", "abc"),
            "web-1:metric_5:2.1:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(ShipState, WrittenWholeAndReadBack) {
  test::TempDir dir;
  const std::string path = dir / "state.json";
  spool_ship::ShipState state;
  state.pid = 42;
  state.started = 1797946270.25;
  state.last_success = 1797946271.5;
  state.files = 3;
  state.parts = 5;
  state.lines = 700;
  state.bytes = 140000;
  state.rejected_lines = 1;
  state.failures = 2;
  state.retries = 2;
  state.stuck = spool_ship::Stuck{"var/qevdrk_metric/metric_9", 1797946000.125, 7, "status 500"};
  spool_ship::FileProgress p;
  p.name = "metric_9";
  p.size = 1234;
  p.mtime_ns = 1797946000123456789;
  p.part_bytes = 4 << 20;
  p.settled.Add({0, 10});
  p.settled.Add({12, 13});
  p.rejected.Add({12, 13});
  p.rejected_to = "var/qevdrk_rejected/metric_9";
  p.rejected_bytes = 99;
  p.why_bytes = 77;
  p.unknown_errors = 2;
  state.progress = p;
  std::string fault;
  ASSERT_TRUE(spool_ship::SaveState(path, state, &fault)) << fault;
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  const mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0640u & ~mask);
  EXPECT_EQ(test::ListDir(dir.path()), std::vector<std::string>{"state.json"})
      << "a temporary file was left";

  spool_ship::ShipState read;
  ASSERT_TRUE(spool_ship::LoadState(path, &read, &fault)) << fault;
  EXPECT_EQ(read.pid, 42);
  EXPECT_DOUBLE_EQ(read.started, 1797946270.25);
  EXPECT_DOUBLE_EQ(read.last_success, 1797946271.5);
  EXPECT_DOUBLE_EQ(read.updated, state.updated);
  EXPECT_EQ(read.files, 3u);
  EXPECT_EQ(read.parts, 5u);
  EXPECT_EQ(read.lines, 700u);
  EXPECT_EQ(read.bytes, 140000u);
  EXPECT_EQ(read.rejected_lines, 1u);
  EXPECT_EQ(read.failures, 2u);
  EXPECT_EQ(read.retries, 2u);
  ASSERT_TRUE(read.stuck);
  EXPECT_EQ(read.stuck->file, "var/qevdrk_metric/metric_9");
  EXPECT_DOUBLE_EQ(read.stuck->since, 1797946000.125);
  EXPECT_EQ(read.stuck->attempts, 7u);
  EXPECT_EQ(read.stuck->last_answer, "status 500");
  ASSERT_TRUE(read.progress);
  EXPECT_EQ(read.progress->name, "metric_9");
  EXPECT_EQ(read.progress->size, 1234u);
  EXPECT_EQ(read.progress->mtime_ns, 1797946000123456789);
  EXPECT_EQ(read.progress->part_bytes, 4u << 20);
  EXPECT_EQ(read.progress->settled.Ranges(), (std::vector<LineRange>{{0, 10}, {12, 13}}));
  EXPECT_EQ(read.progress->rejected.Ranges(), (std::vector<LineRange>{{12, 13}}));
  EXPECT_EQ(read.progress->rejected_to, "var/qevdrk_rejected/metric_9");
  EXPECT_EQ(read.progress->rejected_bytes, 99u);
  EXPECT_EQ(read.progress->why_bytes, 77u);
  EXPECT_EQ(read.progress->unknown_errors, 2u);

  // What the health check reads: the times in both forms.
  const std::string text = test::ReadFile(path);
  EXPECT_NE(text.find("\"last_success\" : \"2026-12-22T13:31:11.500Z\""), std::string::npos)
      << text;
  EXPECT_NE(text.find("\"last_success_unix\" : 1797946271.5"), std::string::npos) << text;

  // A missing state is no fault; one that does not read is.
  EXPECT_FALSE(spool_ship::LoadState(dir / "missing.json", &read, &fault));
  EXPECT_EQ(fault, "");
  test::WriteFile(dir / "bad.json", "{\"pid\":");
  EXPECT_FALSE(spool_ship::LoadState(dir / "bad.json", &read, &fault));
  EXPECT_NE(fault.find("not a state file of the shipper"), std::string::npos) << fault;
  // A progress that does not read whole is none: its file starts over.
  test::WriteFile(dir / "torn.json", R"({"progress":{"file":"metric_9","part_bytes":10,
                                        "settled":[[3,1]],"rejected":[]}})");
  ASSERT_TRUE(spool_ship::LoadState(dir / "torn.json", &read, &fault)) << fault;
  EXPECT_FALSE(read.progress);
}

}  // namespace

// The table of a URL, and the URL of its queries.
TEST(ShipTable, TheTableOfTheUrlsInsert) {
  const struct {
    const char* url;
    const char* table;
    const char* without_query;
  } cases[] = {
      {"https://h:8443/?query=INSERT%20INTO%20qevdrk.metrics%20FORMAT%20JSONEachRow"
       "&input_format_skip_unknown_fields=1",
       "qevdrk.metrics", "https://h:8443/?input_format_skip_unknown_fields=1"},
      {"http://h/?database=db&query=insert+into+table+%60my%20t%60+(a,b)+FORMAT+JSONEachRow",
       "`my t`", "http://h/?database=db"},
      {"http://h/?query=INSERT%20INTO%20t(a)%20FORMAT%20JSONEachRow", "t", "http://h/"},
      {"http://h/?query=SELECT%201", "", "http://h/"},
      {"https://collector.example/ingest", "", "https://collector.example/ingest"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spool_ship::InsertTable(c.url), c.table) << c.url;
    EXPECT_EQ(spool_ship::WithoutQuery(c.url), c.without_query) << c.url;
  }
}

// A line prepared for a table: values judged in place, an id and a time added before the
// closing brace, everything else byte for byte.
TEST(ShipTable, ALinePreparedForTheColumns) {
  spool_ship::TableColumns table;
  std::string fault;
  const std::string description =
      "{\"name\":\"id\",\"type\":\"String\",\"default_type\":\"\"}\n"
      "{\"name\":\"time\",\"type\":\"DateTime\",\"default_type\":\"\"}\n"
      "{\"name\":\"value\",\"type\":\"Float64\",\"default_type\":\"\"}\n"
      "{\"name\":\"tags\",\"type\":\"Array(String)\",\"default_type\":\"\"}\n"
      "{\"name\":\"day\",\"type\":\"Date\",\"default_type\":\"MATERIALIZED\"}\n"
      "{\"name\":\"hour\",\"type\":\"UInt8\",\"default_type\":\"ALIAS\"}\n";
  ASSERT_TRUE(table.Parse(description, &fault)) << fault;
  spool_ship::LineFacts facts;
  facts.id_seed = "host:/srv/panel:metric_1797946330:#METRIC_HEADER:...";
  facts.line_number = 2;
  facts.header_seconds = 1797946270;
  const std::string id = "\"" + spool_ship::DerivedId(facts.id_seed, 2) + "\"";
  using P = spool_ship::PreparedLine;
  const std::string kNoObject = "the line is no JSON object, which JSONEachRow cannot store";
  const std::string kNotWhole =
      "the line is no whole JSON object (cut short, or not JSON), which JSONEachRow cannot store";
  const std::string kMore =
      "the line holds more than its JSON object, which JSONEachRow cannot store as one row";
  const struct {
    std::string line;
    P::Verdict verdict;
    std::string out;  // kChanged: the line sent; kRefused: the reason
  } cases[] = {
      {R"({"id":"a","time":1797946270,"value":1.5})"
       "\n",
       P::kAsSent, ""},
      {R"({"id":"a", "time" : 1797946270123 ,"x":{"time":"nested"},"value":2})"
       "\n",
       P::kChanged,
       R"({"id":"a", "time" : 1797946270 ,"x":{"time":"nested"},"value":2})"
       "\n"},
      {R"({"time":"2026-12-22T13:31:10Z","v\u0061lue":"zz"})", P::kRefused,
       R"("value": "zz" is no number (Float64))"},
      {R"({"value":1})", P::kChanged,
       R"({"value":1,"id":)" + id +
           R"(,"time":1797946270})"
           "\n"},
      {"{}", P::kChanged, "{\"id\":" + id + ",\"time\":1797946270}\n"},
      {R"({"id":"a","time":1,"tags":["x",3]})", P::kRefused,
       R"("tags": ["x",3]: its element 3 is no string (String), in a column of Array(String))"},
      {R"({"id":"a","time":1,"other":[1,{"a":"}"}],"value":"3.5"})", P::kAsSent, ""},
      // Members naming MATERIALIZED and ALIAS columns are skipped by the server, not judged.
      {R"({"id":"a","time":1,"day":"no date","hour":[1]})", P::kAsSent, ""},
      // What JSONEachRow cannot store as one row is set aside before sending, with its reason;
      // what its reader skips (white space of its own, one ',' or ';' before or after a row)
      // is not held against a line, and a line of white space holds no row.
      {"not json", P::kRefused, kNoObject},
      {R"([{"id":"a","time":1}])", P::kRefused, kNoObject},
      {R"({"id":"a","value":1,)", P::kRefused, kNotWhole},
      {R"({"id":"a","value":1)", P::kRefused, kNotWhole},
      {"{\"id\":\"a\",\"tags\":[\"x\"\n", P::kRefused, kNotWhole},
      {R"({"id":"a","time":1} {"id":"b","time":1})", P::kRefused, kMore},
      {R"({"id":"a","time":1}x)", P::kRefused, kMore},
      {R"(,{"id":"a","time":1};)", P::kAsSent, ""},
      {"\f{\"id\":\"a\",\v\"time\":1}\r\n", P::kAsSent, ""},
      {"  \n", P::kAsSent, ""},
      // Only the server judges a member without a column, whatever its text.
      {R"({"id":"a","time":1,"other":abc})", P::kAsSent, ""},
  };
  for (const auto& c : cases) {
    const P p = spool_ship::PrepareLine(table, c.line, facts);
    EXPECT_EQ(p.verdict, c.verdict) << c.line;
    const std::string& out = c.verdict == P::kChanged ? p.line : p.reason;
    if (c.verdict != P::kAsSent) {
      EXPECT_EQ(out, c.out) << c.line;
    }
  }
  // The id is the same for the same file and line, another for another line or file.
  EXPECT_EQ(spool_ship::DerivedId("f", 2), spool_ship::DerivedId("f", 2));
  EXPECT_NE(spool_ship::DerivedId("f", 2), spool_ship::DerivedId("f", 3));
  EXPECT_NE(spool_ship::DerivedId("f", 2), spool_ship::DerivedId("g", 2));
}
