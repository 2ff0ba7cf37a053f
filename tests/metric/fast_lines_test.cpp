// The fast reading of a body against jsoncpp's: for a table of bodies, ForEachLine gives the
// same lines, item numbers and refusals with Reading::kFast as with Reading::kJsoncpp, and
// the fast renderer takes the common shapes itself and declines the rest.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "metric/fast_lines.h"
#include "metric/metric_cgi.h"
#include "metric/reply.h"

namespace {

// Runs each row of one table through two checks that complement each other. ReadBody turns a body
// into a Read, once per reading, and the two Reads must be equal, whether they hold lines, a
// refusal or both. TakenFast then calls the fast renderer directly, because equal Reads alone
// would not show which bodies it took and which it left to jsoncpp. Some rows also pin the first
// line as literal text, so that both readings being wrong in the same way would still show.
constexpr char kIp[] = "192.0.2.44";

// The outcome of one reading, kept as plain text so that two outcomes can be compared and printed.
struct Read {
  std::vector<std::string> lines;  // each as "<item> <line>"
  // Stays empty when nothing was thrown.
  std::string refusal;

  bool operator==(const Read& o) const { return lines == o.lines && refusal == o.refusal; }
};

// Lines handed on before a refusal stay in the result, so the two readings must also agree on how
// far they got. The "all" entry is added only when ForEachLine returns: a refusal jumps over it.
// Only metric_reply::Failure counts as a refusal; another exception leaves this function and fails
// the test.
Read ReadBody(const std::string& body, Reading reading) {
  Read read;
  try {
    std::string all;
    ForEachLine(
        body, kIp, &all,
        [&](std::string_view line, size_t item) {
          // The item number is part of the text, so a wrong number fails the comparison too. In
          // the pinned rows a lone object is item 0 and the first element of an array is item 1.
          read.lines.push_back(std::to_string(item) + " " + std::string(line));
        },
        reading);
    // What the caller stores: the lines handed on, one after the other.
    read.lines.push_back("all " + all);
  } catch (const metric_reply::Failure& f) {
    read.refusal = metric_reply::Words(f.kind(), f.detail(), f.more());
  }
  return read;
}

// No separator is added between lines, since the stored lines bring their own newline.
std::string Show(const Read& r) {
  std::string text;
  for (const std::string& line : r.lines) text += line;
  return text + "refusal: '" + r.refusal + "'";
}

// Whether the fast renderer takes `body` (valid UTF-8 without a byte order mark) itself.
bool TakenFast(std::string body) {
  // Render is told where the text begins, so leading blanks are skipped here; in " \r\n\t[ {" the
  // start is 4, the bracket.
  size_t start = body.find_first_not_of(" \t\r\n");
  // A body that is empty or all blanks gives npos, which must not be passed on as an offset.
  if (start == std::string::npos) start = body.size();
  std::string out;
  metric_fast::Lines lines;
  // The body came in by value because Render gets a pointer to it and works in the text; the
  // table's copy stays as written. The ip is passed as a finished member, key and quotes included.
  // 10000 is the value budget that the Many rows sit on either side of.
  return metric_fast::Render(&body, start, std::string("\"ip\":\"") + kIp + "\"", 10000, &out,
                             &lines);
}

struct Case {
  const char* name;
  std::string body;
  bool fast;          // taken by the fast renderer
  // Compared with the item number in front and the newline at the end, as ReadBody records it.
  std::string first;  // the first stored line, when the case pins it; empty: not pinned
};

// Its keys are not in byte order and it has no ip, so the pinned line shows both the sorting and
// the insertion. The raw strings need their own delimiter: the agent's text contains a parenthesis
// followed by a quote, which would end a plain one.
const std::string kMetric =
    R"j({"name":"panel.request","host":"web-01.example.net","duration_ms":12.5,"status":200,)j"
    R"j("path":"/api/v2/domains/example.net/records/www",)j"
    R"j("agent":"metric-client/1.4.2 (linux; x86_64)","pad":"xxxxxxxxxxxx"})j";

// The arrays sit inside an object, so Deep(150) nests 151 containers.
std::string Deep(int levels) {
  return "{\"a\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// An object of one array of `n` numbers: n + 2 values.
std::string Many(int n) {
  // The first number is already in the opening text, so the loop adds n - 1 more. Many(9998) makes
  // 9998 numbers, the array and the object: exactly 10000 values. Many(10001) makes 10003.
  std::string body = "{\"a\":[1";
  for (int i = 1; i < n; ++i) body += ",1";
  return body + "]}";
}

TEST(FastLines, EveryBodyReadsAsJsoncppReadsIt) {
  const std::vector<Case> cases = {
      {"the common metric", kMetric, true,
       "0 "
       R"j({"agent":"metric-client/1.4.2 (linux; x86_64)","duration_ms":12.5,)j"
       R"("host":"web-01.example.net","ip":"192.0.2.44","name":"panel.request",)"
       R"("pad":"xxxxxxxxxxxx","path":"/api/v2/domains/example.net/records/www","status":200})"
       "\n"},
      {"a batch array", "[" + kMetric + "," + kMetric + "]", true, ""},
      {"NDJSON", kMetric + "\n" + kMetric + "\n", true, ""},
      {"blanks around an array", " \r\n\t[ {\"a\":1} ,\n{\"b\":2} ]\n ", true,
       "1 {\"a\":1,\"ip\":\"192.0.2.44\"}\n"},
      {"duplicate keys: the last wins", R"({"a":1,"b":2,"a":{"x":1},"a":[3]})", true,
       "0 {\"a\":[3],\"b\":2,\"ip\":\"192.0.2.44\"}\n"},
      {"duplicate keys inside", R"({"o":{"k":1,"k":2,"j":0}})", true, ""},
      {"the client's ip replaced", R"({"ip":"10.0.0.1","z":1})", true,
       "0 {\"ip\":\"192.0.2.44\",\"z\":1}\n"},
      {"key order is byte order, shorter first",
       R"({"b":1,"B":2,"ab":3,"a":4,"a_":5,"_":6,"ip_":7,"i":8,"iq":9})", true,
       "0 {\"B\":2,\"_\":6,\"a\":4,\"a_\":5,\"ab\":3,\"b\":1,\"i\":8,\"ip\":\"192.0.2.44\","
       "\"ip_\":7,\"iq\":9}\n"},
      {"escapes", R"({"s":"a\"b\\c\/d\n\t\r\b\f\u0001\u001f\u007f"})", true, ""},
      {"escaped keys", R"({"k\"":1,"k\\":2,"k\n":3})", true, ""},
      {"non-ASCII as it came", "{\"s\":\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"}", true, ""},
      {"non-ASCII escaped", R"({"s":"\u00e9\u20ac\ud83d\ude00","\u00e9":1})", true, ""},
      {"a lone low surrogate", R"({"s":"\udc00"})", true, ""},
      {"a lone high surrogate", R"({"s":"\ud800"})", false, ""},
      {"a NUL in a string", R"({"s":"a\u0000b"})", false, ""},
      {"a NUL in a key", R"({"a\u0000":1})", false, ""},
      {"integers",
       R"({"a":[0,-0,1,-1,2147483647,2147483648,-2147483649,9223372036854775807,)"
       R"(-9223372036854775808,18446744073709551615]})",
       true, ""},
      {"integers past 64 bits", R"({"a":18446744073709551616,"b":-9223372036854775809})", true, ""},
      {"doubles", R"({"a":[0.1,1E2,1e2,12.50,-1.5e-7,3.141592653589793238462643,1e308,2.5e-308]})",
       true, ""},
      {"a double's many digits", "{\"a\":0." + std::string(800, '3') + "1}", true, ""},
      // RapidJSON refuses a mantissa past the double's range, whatever the exponent.
      {"a long mantissa brought back by its exponent",
       "{\"b\":1" + std::string(400, '0') + "e-400}", false, ""},
      {"a double of zero", R"({"a":-0.0,"b":0e5})", false, ""},
      {"a subnormal double", R"({"a":4.9e-324})", false, ""},
      {"a double past the range", R"({"a":1e400})", false, ""},
      {"a double below the range", R"({"a":1e-400})", false, ""},
      {"literals and nesting", R"({"n":null,"t":true,"f":false,"o":{"p":{"q":[[],{}]}},"e":{}})",
       true, ""},
      {"empty object only", "{}", true, ""},
      {"empty object in a batch", "[{\"a\":1},{}]", false, ""},
      {"empty first of NDJSON", "{}\n{\"a\":1}", false, ""},
      {"empty array", "[]", false, ""},
      {"null", "null", false, ""},
      {"not an object", "[1]", false, ""},
      {"an array in NDJSON", "{\"a\":1}\n[1]", false, ""},
      {"comments", "{\"a\":1 /* c */}", false, ""},
      {"a comment between texts", "{\"a\":1}\n// c\n{\"b\":2}", false, ""},
      {"cut short", "{\"a\":1", false, ""},
      {"a stray bracket", "{\"a\":1}}", false, ""},
      {"a trailing comma", "{\"a\":1,}", false, ""},
      {"leading zeros", "{\"a\":01}", false, ""},
      {"no JSON", "name=panel&x=1", false, ""},
      {"an array followed by more", "[{\"a\":1}] {\"b\":2}", false, ""},
      {"deep, within jsoncpp's stack", Deep(150), true, ""},
      {"deeper than the fast path goes", Deep(300), false, ""},
      {"deeper than jsoncpp goes", Deep(1200), false, ""},
      {"over the value budget", Many(10001), false, ""},
      {"at the value budget", Many(9998), true, ""},
      // The fast reader works in the text: what it declines after reading escapes in place
      // reaches jsoncpp as it came.
      {"declined after escapes read", R"([{"s":"a\nb\u0041","k\t":1},{"a":1e400}])", false, ""},
      {"declined after escapes read, repaired", "[{\"s\":\"\xC3(\\t\"},{\"a\":-0.0}]", false, ""},
      {"declined after escapes, with a byte order mark", "\xEF\xBB\xBF[{\"s\":\"\\\"x\"},{}]",
       false, ""},
      {"a byte order mark and broken UTF-8", "\xEF\xBB\xBF{\"s\":\"\xC3(\",\"\xFF\":1}", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Read fast = ReadBody(c.body, Reading::kFast);
    const Read slow = ReadBody(c.body, Reading::kJsoncpp);
    EXPECT_TRUE(fast == slow) << "fast:\n" << Show(fast) << "\njsoncpp:\n" << Show(slow);
    if (!c.first.empty()) {
      // Guards the index below. Being an ASSERT, it ends the whole test, so later rows are not
      // run.
      ASSERT_FALSE(fast.lines.empty());
      EXPECT_EQ(fast.lines[0], c.first);
    }
    // Render is not given a body with a byte order mark, so the fast field of such a row is not
    // checked. A body shorter than three bytes, such as "{}", simply compares unequal.
    if (c.body.compare(0, 3, "\xEF\xBB\xBF") != 0) {
      EXPECT_EQ(TakenFast(c.body), c.fast);
    }
  }
}

}  // namespace
