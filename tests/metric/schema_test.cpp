// The schema at the endpoint (etc/qevdrk_schema.json), through the built plug-in in fresh
// processes: a metric that the table would refuse is refused with 400 and the column's words,
// in a batch with its item's number, and nothing of the body is stored; what fits is stored as
// it was sent. A schema that cannot be read checks nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "metric/schema.h"
#include "tests/support/process.h"
#include "tests/support/stored.h"

namespace {

using test::ErrorReply;
using test::kSuccessReply;
using test::Request;
using test::RunPlugin;
using test::StoredMetrics;
using test::TempPanel;

// Ten columns, as `qevdrk-spool schema` writes them: the shipped one-node table's with a few
// more types, and a materialized column, which is never inserted.
const char kSchema[] =
    "{\"table\":\"qevdrk.metrics\",\"columns\":[\n"
    "{\"default_expression\":\"\",\"default_type\":\"\",\"name\":\"id\",\"type\":\"String\"},\n"
    "{\"default_expression\":\"\",\"default_type\":\"\",\"name\":\"time\",\"type\":\"DateTime\"},\n"
    "{\"default_expression\":\"\",\"default_type\":\"\",\"name\":\"name\",\"type\":\"String\"},\n"
    "{\"default_expression\":\"\",\"default_type\":\"\",\"name\":\"host\","
    "\"type\":\"LowCardinality(String)\"},\n"
    "{\"default_expression\":\"\",\"default_type\":\"\",\"name\":\"value\",\"type\":\"Float64\"},\n"
    "{\"default_expression\":\"\",\"default_type\":\"\",\"name\":\"status\",\"type\":\"UInt16\"},\n"
    "{\"default_expression\":\"\",\"default_type\":\"\",\"name\":\"tags\","
    "\"type\":\"Array(String)\"},\n"
    "{\"default_expression\":\"\",\"default_type\":\"\",\"name\":\"ratio\","
    "\"type\":\"Nullable(Float32)\"},\n"
    "{\"default_expression\":\"toDate(time)\",\"default_type\":\"MATERIALIZED\",\"name\":\"day\","
    "\"type\":\"Date\"},\n"
    "{\"default_expression\":\"\",\"default_type\":\"\",\"name\":\"ip\",\"type\":\"String\"}\n"
    "]}\n";

std::string Refused(const std::string& words) { return ErrorReply(400, "metric_cgi: " + words); }

void PutSchema(const TempPanel& panel, const std::string& text) {
  test::WriteFile(panel / metric_schema::kSchemaFile, text);
}

// Columns are checked in the table's order: in {"value":"x","name":1} both members are wrong, and
// the reply names "name", the third column, rather than "value", the fifth. Batch items count from
// 1, so a bad second NDJSON line is "item 2", and the good first line before it is not stored
// either.
TEST(Schema, AMetricTheTableWouldRefuseIsRefusedAndNothingOfItsBodyStored) {
  const struct {
    const char* name;
    std::string body;
    std::string reply;
    // The expected spool lines, with "ip" added and the members sorted by name, while the values
    // keep the form they were sent in. The list is empty for a refused body.
    std::vector<std::string> stored;
  } cases[] = {
      {"fits, times in any form the shipper reads kept as sent",
       R"({"name":"x","time":"2026-12-31T19:26:47Z","value":1.5,"status":200,"tags":["a"]})",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","name":"x","status":200,"tags":["a"],"time":"2026-12-31T19:26:47Z","value":1.5})"}},
      {"milliseconds and null in a Nullable column",
       R"({"time":1797946270123,"ratio":null})",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","ratio":null,"time":1797946270123})"}},
      {"members without a column and the materialized column unchecked",
       R"({"other":[1,{"a":2}],"day":"no date"})",
       kSuccessReply,
       {R"({"day":"no date","ip":"192.0.2.7","other":[1,{"a":2}]})"}},
      {"a string for a number",
       R"({"value":"abc"})",
       Refused(R"("value" must be a number (Float64))"),
       {}},
      {"an integer out of its range",
       R"({"status":70000})",
       Refused(R"("status" must be an integer from 0 to 65535 (UInt16))"),
       {}},
      {"a negative number for an unsigned column",
       R"({"status":-1})",
       Refused(R"("status" must be an integer from 0 to 65535 (UInt16))"),
       {}},
      {"a number for a string",
       R"({"name":5})",
       Refused(R"("name" must be a string (String))"),
       {}},
      {"an array for a scalar",
       R"({"host":["a"]})",
       Refused(R"("host" must be a string (LowCardinality(String)))"),
       {}},
      {"a scalar for an array",
       R"({"tags":"a"})",
       Refused(R"("tags" must be an array, each element a string (Array(String)))"),
       {}},
      {"an element that does not fit",
       R"({"tags":["a",1]})",
       Refused(R"("tags" must be an array, each element a string (Array(String)))"),
       {}},
      {"no time",
       R"({"time":"yesterday"})",
       Refused(R"("time" must be a time from 1970 to 2105 (DateTime))"),
       {}},
      {"null where the column has no null",
       R"({"value":null})",
       Refused(R"("value" must be a number (Float64))"),
       {}},
      {"the first column of the table's order named",
       R"({"value":"x","name":1})",
       Refused(R"("name" must be a string (String))"),
       {}},
      {"NDJSON: the item's number",
       "{\"value\":1}\n{\"value\":\"x\"}\n{\"value\":3}\n",
       Refused(R"(item 2 of the batch: "value" must be a number (Float64))"),
       {}},
      {"an array batch: the item's number",
       R"([{"value":1},{"value":2},{"ratio":"r"}])",
       Refused(R"(item 3 of the batch: "ratio" must be a number or null (Nullable(Float32)))"),
       {}},
      {"a batch that fits",
       "{\"value\":1}\n{\"value\":2}\n",
       kSuccessReply,
       {R"({"ip":"192.0.2.7","value":1})", R"({"ip":"192.0.2.7","value":2})"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    PutSchema(panel, kSchema);
    Request request;
    request.body = c.body;
    const test::Reply reply = RunPlugin(panel.path(), request);
    // The status is 0 for refused bodies too: a refusal shows in the reply's text, which the next
    // check compares whole.
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, c.reply);
    // For a refused batch this fails if items were stored one by one as they passed, before the
    // bad one was reached.
    EXPECT_EQ(StoredMetrics(panel), c.stored);
  }
}

// "ip" is checked as it is stored: a table whose "ip" is no string refuses every metric, and
// the reply says so rather than the shipper later.
TEST(Schema, TheStoredIpIsCheckedToo) {
  TempPanel panel;
  // The body's "a" has no column here and cannot be refused, so the refusal must come from the
  // address that the plug-in adds itself. The check therefore has to run after "ip" is set; run on
  // the body as sent, it would find nothing wrong.
  PutSchema(panel, R"({"table":"t","columns":[{"name":"ip","type":"UInt32","default_type":""}]})");
  Request request;
  request.body = R"({"a":1})";
  EXPECT_EQ(RunPlugin(panel.path(), request).out,
            Refused(R"("ip" must be an integer from 0 to 4294967295 (UInt32))"));
}

// A broken schema must not stop metrics from coming in: the request succeeds and the fault shows
// in the log alone. The body's string "value" would be refused under a readable schema with a
// Float64 column of that name, so its success shows that no such rule was applied.
TEST(Schema, ASchemaThatCannotBeReadChecksNothingAndIsLogged) {
  const struct {
    const char* name;
    std::string text;  // the file's text; empty: a directory in its place
    // What follows the file's path in the log line. The "no JSON" row stops before the closing
    // bracket, so it does not fix what the reader adds after those words.
    std::string logged;
  } cases[] = {
      {"no JSON", "{\"columns\":[", "is no schema (metric_schema: no JSON"},
      {"no columns", R"({"table":"t"})", "is no schema (metric_schema: no \"columns\" array)"},
      {"a column without a type", R"({"columns":[{"name":"value"}]})",
       "is no schema (metric_schema: column 1 has no name or no type)"},
      {"columns that are no array", R"({"columns":{"name":"value","type":"Float64"}})",
       "is no schema (metric_schema: no \"columns\" array)"},
      {"a column that is no object", R"({"columns":[{"name":"v","type":"String"},["value"]]})",
       "is no schema (metric_schema: column 2 has no name or no type)"},
      {"no object", R"([{"columns":[]}])", "is no schema (metric_schema: no \"columns\" array)"},
      {"a directory", "", "cannot be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    if (c.text.empty()) {
      // mkdir makes one level only, so this relies on TempPanel having made the directory above
      // the schema file. A failure here would leave the panel with no schema at all.
      ASSERT_EQ(mkdir((panel / metric_schema::kSchemaFile).c_str(), 0755), 0);
    } else {
      PutSchema(panel, c.text);
    }
    Request request;
    request.body = R"({"value":"abc"})";
    EXPECT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
    EXPECT_EQ(StoredMetrics(panel),
              std::vector<std::string>{R"({"ip":"192.0.2.7","value":"abc"})"});
    // Path and reason are searched as one string, so the reason has to stand in the line about the
    // schema file.
    EXPECT_NE(panel.log().find(" 3 The schema file etc/qevdrk_schema.json " + c.logged),
              std::string::npos)
        << panel.log();
  }
}

// Members the reader does not know are skipped whole, at any depth, also when they hold what
// looks like columns.
TEST(Schema, MembersOfTheFileItDoesNotKnowAreSkipped) {
  TempPanel panel;
  // The "columns" inside "other" would make "n" a UInt8 and refuse the body's string for it, so a
  // reply about "value" shows that it was skipped. In the real column, "type" comes after two
  // nested members, "comment" and "codec"; skipping must end exactly where each of them does, or
  // the Float64 would be missed.
  PutSchema(panel, R"({"version":2,"other":{"columns":[{"name":"n","type":"UInt8"}]},)"
                   R"("columns":[{"comment":{"name":"x","type":["y"]},"name":"value",)"
                   R"("codec":[[1],{"a":null}],"type":"Float64","default_expression":""}],)"
                   R"("table":"t"})");
  Request request;
  request.body = R"({"n":"not checked","value":"x"})";
  EXPECT_EQ(RunPlugin(panel.path(), request).out, Refused(R"("value" must be a number (Float64))"));
}

// Types the rules do not know pass whatever is sent: the server knows its own types.
TEST(Schema, ColumnsOfTypesTheRulesDoNotKnowTakeAnything) {
  TempPanel panel;
  // The literal needs the delimiter j because the text itself holds )" after Tuple(UInt8, String,
  // which would end a plain raw string.
  PutSchema(
      panel,
      R"j({"columns":[{"name":"t","type":"Tuple(UInt8, String)"},{"name":"n","type":"Int128"}]})j");
  Request request;
  // Neither value suits its column: "x" is no tuple and "y" no integer. Both pass because the type
  // is matched as a whole: the UInt8 and String inside the Tuple, which are known on their own,
  // are not checked either.
  request.body = R"({"t":"x","n":"y"})";
  EXPECT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
}

}  // namespace
