// Bodies as HTTP clients send them, through the built plug-in in fresh processes: compressed
// (Content-Encoding), with a byte order mark, not JSON at all, and under any Content-Type;
// and bodies whose shape would make one request cost far more than its bytes.
#include <gtest/gtest.h>
#include <zlib.h>
#include <zstd.h>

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

// This is 4 MiB, and the 413 replies expected below spell the same number out, so a change here
// needs those texts changed with it.
constexpr size_t kLimit = 4194304;

// `text` deflated with zlib: `window_bits` 15 + 16 for gzip, 15 for the zlib format, -15 raw.
std::string Deflate(const std::string& text, int window_bits) {
  // Zeroing the struct leaves zlib's allocator pointers null, which makes deflateInit2 use its
  // default allocators.
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound is asked after the init because the bound depends on the wrapper and settings
  // chosen there. A buffer of that size lets the single Z_FINISH call below reach Z_STREAM_END.
  std::string out(deflateBound(&z, text.size()), '\0');
  // zlib declares its input pointer non-const by default, but deflate only reads through it, so
  // the cast changes nothing in `text`.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // The bound is larger than the real output. Without the cut, the NUL bytes left over would
  // follow the stream, and a body with bytes after its stream is one the tests expect to be
  // refused.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
std::string Gzip(const std::string& text) { return Deflate(text, 16 + 15); }
std::string Zlib(const std::string& text) { return Deflate(text, 15); }
// A raw stream has neither header nor checksum. Both this form and the zlib one are sent under the
// name "deflate" in the cases below, and both must be accepted.
std::string RawDeflate(const std::string& text) { return Deflate(text, -15); }

std::string Zstd(const std::string& text) {
  // ZSTD_compress makes one complete frame per call, so joining two results gives a body of two
  // frames.
  std::string out(ZSTD_compressBound(text.size()), '\0');
  const size_t n = ZSTD_compress(&out[0], out.size(), text.data(), text.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// A JSON object of exactly `size` bytes.
std::string ObjectOfSize(size_t size) {
  // The frame around the filler takes 6 + 2 bytes, so ObjectOfSize(2000) holds 1992 x's. `size`
  // must be at least 8, as the subtraction is unsigned and would wrap below that.
  const std::string head = "{\"s\":\"", tail = "\"}";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// The stored line is the metric with the client's "ip" added and its keys in alphabetical order:
// "ip" comes after "a" here but before "n" in kNdjsonStored. The comparisons are of whole lines,
// so that order matters.
const std::string kMetric = R"({"a":1})";
const std::string kStored = R"({"a":1,"ip":"192.0.2.7"})";
const std::string kNdjson = "{\"n\":1}\n{\"n\":2}\n";
const std::vector<std::string> kNdjsonStored = {R"({"ip":"192.0.2.7","n":1})",
                                                R"({"ip":"192.0.2.7","n":2})"};
const std::string kNotJson = ErrorReply(400, "metric_cgi: the body is not valid JSON");

std::string NotValid(const std::string& coding) {
  return ErrorReply(400, "metric_cgi: the body is not valid " + coding);
}

// `reply` is the plug-in's whole output and `stored` the exact lines expected in the spool, in
// order. An empty `stored` demands that nothing was stored.
struct Case {
  const char* name;
  std::string body;
  std::string coding;  // HTTP_CONTENT_ENCODING; empty for none
  std::string reply;
  std::vector<std::string> stored;
};

void RunCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a panel of its own, so the lines found at the end can only come from this one
    // request.
    TempPanel panel;
    Request request;
    request.body = c.body;
    // The variable is left unset for an empty coding, so such a case stands for a request without
    // the header, not for one with an empty header.
    if (!c.coding.empty()) request.env["HTTP_CONTENT_ENCODING"] = c.coding;
    const test::Reply reply = RunPlugin(panel.path(), request);
    // The process must exit with 0 for refused bodies too: a refusal is told in the reply, not in
    // the exit status.
    EXPECT_EQ(reply.status, 0) << reply.err;
    EXPECT_EQ(reply.out, c.reply);
    EXPECT_EQ(StoredMetrics(panel), c.stored);
  }
}

TEST(Coding, EveryCodingAndListIsDecoded) {
  const std::string gz = Gzip(kMetric);
  // A list names the codings in the order they were applied, so the body is built inside out: for
  // "gzip,,deflate" the zlib layer comes off first, the empty element is passed over, and the gzip
  // layer is last. An empty body succeeds although no bytes are no gzip stream, and a gzip body
  // without the header is read as plain text and fails as JSON.
  RunCases({
      {"gzip", gz, "gzip", kSuccessReply, {kStored}},
      {"x-gzip", gz, "x-gzip", kSuccessReply, {kStored}},
      {"a name in capitals, blanks around it", gz, " \tGZip ", kSuccessReply, {kStored}},
      {"deflate in the zlib format", Zlib(kMetric), "deflate", kSuccessReply, {kStored}},
      {"deflate as a raw stream", RawDeflate(kMetric), "Deflate", kSuccessReply, {kStored}},
      {"zstd", Zstd(kMetric), "zstd", kSuccessReply, {kStored}},
      {"identity", kMetric, "identity", kSuccessReply, {kStored}},
      {"gzip, identity", gz, "gzip, identity", kSuccessReply, {kStored}},
      {"identity, gzip", gz, "identity,gzip", kSuccessReply, {kStored}},
      {"a list decoded last first", Gzip(Zstd(kMetric)), "zstd, gzip", kSuccessReply, {kStored}},
      {"a list with an empty element",
       Zlib(Gzip(kMetric)),
       "gzip,,deflate",
       kSuccessReply,
       {kStored}},
      {"two gzip members make one body", Gzip("{\"n\":1}\n") + Gzip("{\"n\":2}\n"), "gzip",
       kSuccessReply, kNdjsonStored},
      {"two zstd frames make one body", Zstd("{\"n\":1}\n") + Zstd("{\"n\":2}\n"), "zstd",
       kSuccessReply, kNdjsonStored},
      {"a gzip batch", Gzip(kNdjson), "gzip", kSuccessReply, kNdjsonStored},
      {"an empty body stays empty", "", "gzip", kSuccessReply, {}},
      {"an empty object, gzipped", Gzip("{}"), "gzip", kSuccessReply, {}},
      {"no Content-Encoding, a gzip body", gz, "", kNotJson, {}},
  });
}

TEST(Coding, StreamsThatAreNotTheirCodingAreRefused) {
  const std::string gz = Gzip(kMetric);
  std::string corrupt = Gzip(ObjectOfSize(2000));
  // The damage starts past the 10-byte gzip header and ends before the 8-byte trailer, inverting
  // every seventh byte, so it lies in the compressed blocks alone.
  for (size_t i = 12; i < corrupt.size() - 8; i += 7) corrupt[i] = static_cast<char>(~corrupt[i]);
  const std::string zs = Zstd(ObjectOfSize(2000));
  // An unsupported name gets 415, even in a list whose other coding would decode; a supported name
  // whose bytes do not fit it gets 400. A gzip trailer is a 4-byte checksum and a 4-byte length.
  // Cutting 5 bytes therefore leaves the compressed data whole and only the trailer incomplete,
  // and the checksum case swaps the first four trailer bytes while keeping the length.
  RunCases({
      {"br",
       kMetric,
       "br",
       ErrorReply(415, "metric_cgi: the body's Content-Encoding 'br' is not supported"),
       {}},
      {"compress in a list",
       gz,
       "compress, gzip",
       ErrorReply(415, "metric_cgi: the body's Content-Encoding 'compress' is not supported"),
       {}},
      {"a name not echoed",
       kMetric,
       std::string(40, 'z'),
       ErrorReply(415, "metric_cgi: the body's Content-Encoding is not supported"),
       {}},
      {"a name with markup not echoed",
       kMetric,
       "<b>",
       ErrorReply(415, "metric_cgi: the body's Content-Encoding is not supported"),
       {}},
      {"plain JSON called gzip", kMetric, "gzip", NotValid("gzip"), {}},
      {"gzip cut short", gz.substr(0, gz.size() - 5), "gzip", NotValid("gzip"), {}},
      {"gzip with a broken checksum",
       gz.substr(0, gz.size() - 8) + "\1\2\3\4" + gz.substr(gz.size() - 4),
       "gzip",
       NotValid("gzip"),
       {}},
      {"gzip with corrupt blocks", corrupt, "gzip", NotValid("gzip"), {}},
      {"gzip followed by other bytes", gz + "xyz", "gzip", NotValid("gzip"), {}},
      {"gzip called deflate", gz, "deflate", NotValid("deflate"), {}},
      {"zlib followed by other bytes", Zlib(kMetric) + "x", "deflate", NotValid("deflate"), {}},
      {"zstd cut short", zs.substr(0, zs.size() / 2), "zstd", NotValid("zstd"), {}},
      {"plain JSON called zstd", kMetric, "zstd", NotValid("zstd"), {}},
      {"zstd followed by other bytes", Zstd(kMetric) + "xyz", "zstd", NotValid("zstd"), {}},
      {"a gzip body called zstd", gz, "zstd", NotValid("zstd"), {}},
  });

  // The decoder's own words are for the operator.
  TempPanel panel;
  Request request;
  request.body = corrupt;
  request.env["HTTP_CONTENT_ENCODING"] = "gzip";
  ASSERT_EQ(RunPlugin(panel.path(), request).out, NotValid("gzip"));
  // The search text stops at the colon, so the test requires a reason to be introduced in the log
  // without fixing the decoder's wording. The reply checked above carries no such detail.
  EXPECT_NE(panel.log().find("qevdrk.qevcgi 4 The body is not valid gzip: "), std::string::npos)
      << panel.log();
}

TEST(Coding, TheDecodedBodyHasTheSameLimitAsAPlainOne) {
  // The two sizes sit on either side of the limit: 4194304 bytes must pass and 4194305 must not.
  // Long runs of one letter compress to a small fraction of that, so it is the decoded size that
  // decides.
  const std::string largest = ObjectOfSize(kLimit);
  const std::string too_large = ObjectOfSize(kLimit + 1);
  const std::string refused =
      ErrorReply(413, "metric_cgi: the decoded body is larger than 4194304 bytes");
  for (const auto& [name, compress] :
       std::vector<std::pair<std::string, std::string (*)(const std::string&)>>{
           {"gzip", Gzip}, {"deflate", Zlib}, {"zstd", Zstd}}) {
    SCOPED_TRACE(name);
    TempPanel panel;
    Request request;
    request.env["HTTP_CONTENT_ENCODING"] = name;
    // The refused body goes first on the shared panel: the count must still be 0 after it, and 1
    // after the accepted one.
    request.body = compress(too_large);
    EXPECT_EQ(RunPlugin(panel.path(), request).out, refused);
    EXPECT_EQ(StoredMetrics(panel).size(), 0u);
    request.body = compress(largest);
    EXPECT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
    EXPECT_EQ(StoredMetrics(panel).size(), 1u);
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr long kBombAllowanceKib = 24 * 1024;  // the sanitizer's shadow and quarantine
#else
// In KiB: 4 MiB for a decoded body filled up to the limit, and 2 MiB of room for everything else.
constexpr long kBombAllowanceKib = 6 * 1024;
#endif

// 64 MiB of zeros in about 64 KiB: decoding stops past the limit, and the process's memory
// grows by about the limit, never by what the stream would decode to.
TEST(Coding, ABombIsRefusedWithItsMemoryBounded) {
  // These are '0' characters, not NUL bytes; what matters is only that they compress extremely
  // well.
  const std::string zeros(64 << 20, '0');
  const struct {
    const char* coding;
    std::string bomb;
  } bombs[] = {{"gzip", Gzip(zeros)}, {"zstd", Zstd(zeros)}};
  for (const auto& b : bombs) {
    SCOPED_TRACE(b.coding);
    TempPanel panel;
    Request plain;
    // The comparison request is as large as the bomb on the wire, so both processes read the same
    // amount and the difference in their peaks is the cost of decoding. The minimum of 64 keeps
    // the size well above the 8 bytes ObjectOfSize needs.
    plain.body = ObjectOfSize(std::max<size_t>(b.bomb.size(), 64));
    const test::Reply base = RunPlugin(panel.path(), plain);
    ASSERT_EQ(base.out, kSuccessReply);
    Request request;
    request.body = b.bomb;
    request.env["HTTP_CONTENT_ENCODING"] = b.coding;
    const test::Reply reply = RunPlugin(panel.path(), request);
    EXPECT_EQ(reply.out,
              ErrorReply(413, "metric_cgi: the decoded body is larger than 4194304 bytes"));
    EXPECT_LT(reply.max_rss_kib - base.max_rss_kib, kBombAllowanceKib)
        << "bomb of " << b.bomb.size() << " bytes: " << reply.max_rss_kib << " KiB against "
        << base.max_rss_kib << " KiB";
    // The one metric is the plain request's; the bomb must have added nothing.
    EXPECT_EQ(StoredMetrics(panel).size(), 1u);
  }
}

TEST(Coding, AByteOrderMarkIsSkipped) {
  const std::string bom = "\xEF\xBB\xBF";
  // The mark is looked for after decoding, as the gzip case shows, and only one is skipped. The
  // UTF-16 text needs its length of 16 given because it contains NUL bytes, and its literal is
  // split before the "1" because "\01" would be read as a single octal escape.
  RunCases({
      {"one object", bom + kMetric, "", kSuccessReply, {kStored}},
      {"a batch", bom + kNdjson, "", kSuccessReply, kNdjsonStored},
      {"inside a gzip body", Gzip(bom + kMetric), "gzip", kSuccessReply, {kStored}},
      {"only the mark", bom, "", kSuccessReply, {}},
      {"twice", bom + bom + kMetric, "", kNotJson, {}},
      {"UTF-16 is not JSON",
       std::string("\xFF\xFE{\0\"\0a\0\"\0:\0"
                   "1\0}\0",
                   16),
       "",
       kNotJson,
       {}},
  });
}

// A body that is not JSON stores nothing, and the client is told so; a body that holds
// nothing to store is no failure.
TEST(Coding, BodiesThatAreNotJsonGetTheErrorReply) {
  // Refusal covers the whole body: in the case with the stray brace, the valid object before it is
  // not stored either. Commas alone do not make a batch; the objects must be in an array or follow
  // one another as in NDJSON.
  RunCases({
      {"plain text", "hello", "", kNotJson, {}},
      {"XML", "<xml/>", "", kNotJson, {}},
      {"a form", "a=1&b=2", "", kNotJson, {}},
      {"a text cut short", R"({"a":1,"b":)", "", kNotJson, {}},
      {"a text and a stray brace", R"({"a":1}})", "", kNotJson, {}},
      {"objects separated by commas", R"({"a":1},{"b":2})", "", kNotJson, {}},
      {"an unterminated comment", "/* {\"a\":1}", "", kNotJson, {}},
      {"empty", "", "", kSuccessReply, {}},
      {"white space only", " \r\n\t\n", "", kSuccessReply, {}},
      {"an empty object", "{}", "", kSuccessReply, {}},
      {"an empty array", "[]", "", kSuccessReply, {}},
      {"null", "null", "", kSuccessReply, {}},
  });
}

// The request's Content-Type is never looked at: curl -d sends a form type with JSON in it.
TEST(Coding, TheContentTypeIsNotLookedAt) {
  // The last type sets the variable to an empty string, which is not the same as leaving it out.
  for (const char* type : {"application/x-www-form-urlencoded", "text/plain", "application/json",
                           "multipart/form-data; boundary=x", ""}) {
    SCOPED_TRACE(type);
    TempPanel panel;
    Request request;
    request.body = kMetric;
    request.env["CONTENT_TYPE"] = type;
    EXPECT_EQ(RunPlugin(panel.path(), request).out, kSuccessReply);
    EXPECT_EQ(StoredMetrics(panel), std::vector<std::string>{kStored});
  }
}

TEST(Coding, AListOfMoreThanFourCodingsIsRefused) {
  std::string body = kMetric, list;
  // Each pass wraps the previous body in one more gzip layer and adds one name to the list, so
  // list and layers always agree. The fifth body would decode correctly, and only the number of
  // codings can be the reason for its refusal.
  for (int layers = 1; layers <= 5; ++layers) {
    body = Gzip(body);
    list += layers == 1 ? "gzip" : ", gzip";
    SCOPED_TRACE(list);
    Request request;
    request.body = body;
    request.env["HTTP_CONTENT_ENCODING"] = list;
    TempPanel panel;
    EXPECT_EQ(RunPlugin(panel.path(), request).out,
              layers <= 4 ? kSuccessReply
                          : ErrorReply(415,
                                       "metric_cgi: the body's Content-Encoding lists more than "
                                       "4 codings"));
  }
}

// `n` copies of `item` joined by `separator`, between `head` and `tail`.
std::string Repeat(const std::string& head, const std::string& item, size_t n,
                   const std::string& separator, const std::string& tail) {
  // The separator goes between items only: Repeat("[", "1", 3, ",", "]") gives [1,1,1]. Reserving
  // first spares the cases with up to a million items repeated reallocation.
  std::string text = head;
  text.reserve(head.size() + n * (item.size() + separator.size()) + tail.size());
  for (size_t i = 0; i < n; ++i) text += (i ? separator : "") + item;
  return text + tail;
}

const std::string kTooManyValues =
    ErrorReply(413, "metric_cgi: the metric has more than 10000 values");
// Items are numbered from 1. This wording is for batches, arrays and NDJSON alike, while a lone
// object gets kTooManyValues.
std::string ItemTooManyValues(int item) {
  return ErrorReply(
      413, "metric_cgi: item " + std::to_string(item) + " of the batch has more than 10000 values");
}

// Every value counts one, keys none: {"a":[...]} holds the object, the array and its elements.
TEST(Budget, AMetricOfMoreThanTheBudgetsValuesIsRefusedBeforeItIsRead) {
  // The counts are set around 10000: 9998 elements with their array and object make exactly 10000,
  // one more makes 10001, and 2500 groups of four make 10002. The budget is per item, so 20000
  // objects of two values each pass. In a top-level array the elements are the items, so the
  // million numbers fail because item 1 is no object, while the nested arrays are all one item and
  // exceed the budget before its type matters. The broken bytes would take 9000000 bytes to store,
  // yet the reply must name the values.
  const struct {
    const char* name;
    std::string body;
    std::string reply;
    size_t stored;
  } cases[] = {
      {"an object of exactly 10000 values", Repeat("{\"a\":[", "1", 9998, ",", "]}"), kSuccessReply,
       1},
      {"one value more", Repeat("{\"a\":[", "1", 9999, ",", "]}"), kTooManyValues, 0},
      {"keys are no values", Repeat("{\"a\":{", "\"k\":[]", 9998, ",", "}}"), kSuccessReply, 1},
      {"strings, literals and objects", Repeat("{\"a\":[", "\"x\",true,null,{}", 2500, ",", "]}"),
       kTooManyValues, 0},
      {"a batch item over the budget", Repeat("[{\"a\":1},{\"a\":[", "1", 9999, ",", "]}]"),
       ItemTooManyValues(2), 0},
      {"an NDJSON item over the budget", "{\"a\":1}\n" + Repeat("{\"a\":[", "1", 9999, ",", "]}"),
       ItemTooManyValues(2), 0},
      {"a long array of numbers", Repeat("[", "1", 1000000, ",", "]"),
       ErrorReply(400, "metric_cgi: item 1 of the batch is not a JSON object"), 0},
      {"deeply nested arrays",
       Repeat("", "[", 500, "", "") + Repeat("", "1", 20000, ",", "") + std::string(500, ']'),
       ItemTooManyValues(1), 0},
      {"a batch of many small items stays within it", Repeat("", "{\"a\":1}", 20000, "\n", "\n"),
       kSuccessReply, 20000},
      // Refused for its first metric's values before the rest is looked at: broken bytes that
      // would store more than 8 MiB, after it, change nothing.
      {"the first metric over the budget, broken bytes after",
       Repeat("{\"a\":[", "1", 9999, ",", "],\"s\":\"") + std::string(1500000, '\xff') + "\"}",
       kTooManyValues, 0},
      {"the first batch item over the budget, broken bytes after",
       Repeat("[{\"a\":[", "1", 9999, ",", "]},{\"s\":\"") + std::string(1500000, '\xff') + "\"}]",
       ItemTooManyValues(1), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    Request request;
    request.body = c.body;
    const test::Reply reply = RunPlugin(panel.path(), request);
    EXPECT_EQ(reply.out, c.reply);
    EXPECT_EQ(StoredMetrics(panel).size(), c.stored);
  }
}

// Comments and the characters inside strings are never counted, and a budget set lower holds.
TEST(Budget, CommentsAndStringsDoNotCountAndTheBudgetIsASetting) {
  // With a budget of 2, an object with one member just fits: {"a":1} counts 2 and {"a":1,"b":2}
  // counts 3. The body sent with the malformed setting holds exactly 10000 values, so it passes
  // only if the default is still in force.
  const struct {
    const char* name;
    std::string budget;
    std::string body;
    std::string reply;
  } cases[] = {
      {"a comment full of values", "2", "{\"a\":1 /* ,\"b\":[1,2,3] */ // [4,5]\n}", kSuccessReply},
      {"brackets and quotes in a string", "2", R"({"s":"[[{\"1\",2]]}:,"})", kSuccessReply},
      {"one value more than set", "2", R"({"a":1,"b":2})",
       ErrorReply(413, "metric_cgi: the metric has more than 2 values")},
      {"a malformed setting keeps the default", "lots", Repeat("{\"a\":[", "1", 9998, ",", "]}"),
       kSuccessReply},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    Request request;
    request.body = c.body;
    request.env["QEVDRK_MAX_VALUES"] = c.budget;
    EXPECT_EQ(RunPlugin(panel.path(), request).out, c.reply);
    // A setting that cannot be read must not fail the request, but it has to leave a line in the
    // log.
    if (c.budget == "lots") {
      EXPECT_NE(panel.log().find(" 3 QEVDRK_MAX_VALUES 'lots' is no number of values"),
                std::string::npos)
          << panel.log();
    }
  }
}

// The nested arrays of a small gzip body, decoded to 4 MiB, once took hundreds of MiB to read.
TEST(Budget, AShapedBodyIsRefusedWithItsMemoryBounded) {
  // Each "[[1]]" with its comma takes 6 bytes, so 698884 copies and the 500 brackets at either end
  // come to 4194303 bytes, one under the limit. Each copy holds three values, about two million in
  // all.
  const std::string nested = Repeat("", "[", 500, "", "") +
                             Repeat("", "[[1]]", (kLimit - 1000) / 6, ",", "") +
                             std::string(500, ']');
  // A longer body would be refused for its decoded size, and the test would then say nothing about
  // the budget of values.
  ASSERT_LE(nested.size(), kLimit);
  TempPanel panel;
  Request plain;
  // The yardstick is the largest plain body that is accepted, read and stored in full, so the
  // refused one is held to a multiple of a legitimate request's peak.
  plain.body = ObjectOfSize(kLimit);
  const test::Reply base = RunPlugin(panel.path(), plain);
  ASSERT_EQ(base.out, kSuccessReply);
  Request request;
  request.body = Gzip(nested);
  request.env["HTTP_CONTENT_ENCODING"] = "gzip";
  const test::Reply reply = RunPlugin(panel.path(), request);
  EXPECT_EQ(reply.out, ItemTooManyValues(1));
  EXPECT_LT(reply.max_rss_kib, 2 * base.max_rss_kib)
      << reply.max_rss_kib << " KiB against a plain 4 MiB object's " << base.max_rss_kib;
}

// Bodies whose lines would pass 8 MiB are refused before they are repaired, parsed or
// rendered: a 4 MiB string of ill-formed bytes (stored at 24 MiB), and 4 MiB of tiny metrics,
// each of which takes its "ip" too.
TEST(Budget, BodiesThatWouldStoreTooMuchAreRefusedBeforeTheyAreRead) {
  TempPanel panel;
  Request plain;
  plain.body = ObjectOfSize(kLimit);
  const test::Reply base = RunPlugin(panel.path(), plain);
  ASSERT_EQ(base.out, kSuccessReply);
  // All three bodies fill the 4 MiB limit without passing it, so the reply can only be about the
  // stored size. The string holds kLimit - 8 bytes plus 8 of framing. A tiny metric takes 8 bytes
  // with its separator but is stored as a line of 25 with its "ip", so 524288 of them would need
  // 13107200 bytes.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"a string of ill-formed bytes", "{\"s\":\"" + std::string(kLimit - 8, '\xff') + "\"}"},
      {"NDJSON of tiny metrics", Repeat("", "{\"a\":1}", kLimit / 8, "\n", "\n")},
      {"an array of tiny metrics", Repeat("[", "{\"a\":1}", (kLimit - 2) / 8, ",", "]")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.body = c.body;
    const test::Reply reply = RunPlugin(panel.path(), request);
    EXPECT_EQ(reply.out, ErrorReply(413,
                                    "metric_cgi: the metrics would take more than 8388608 "
                                    "bytes to store"));
    // Rendered, each took about three times the plain body's peak; refused before, each
    // takes about half of it (a sanitizer build's own overhead aside).
    EXPECT_LT(reply.max_rss_kib, 2 * base.max_rss_kib)
        << reply.max_rss_kib << " KiB against a plain 4 MiB object's " << base.max_rss_kib;
  }
}

// A string of ill-formed bytes stores six times its size (each is rendered \ufffd): a body
// whose lines would pass 8 MiB stores nothing.
TEST(Budget, NoRequestStoresMoreThanEightMiB) {
  // At six bytes for each ill-formed one, 1000000 come to about 6000000 and fit under 8388608,
  // while 1500000 come to about 9000000 and do not. Both bodies are far below the 4 MiB limit on
  // what is sent.
  const struct {
    const char* name;
    size_t bytes;
    std::string reply;
  } cases[] = {
      {"within", 1000000, kSuccessReply},
      {"past 8 MiB", 1500000,
       ErrorReply(413,
                  "metric_cgi: the metrics would take more than "
                  "8388608 bytes to store")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempPanel panel;
    Request request;
    request.body = "{\"s\":\"" + std::string(c.bytes, '\xff') + "\"}";
    EXPECT_EQ(RunPlugin(panel.path(), request).out, c.reply);
    const std::vector<std::string> stored = StoredMetrics(panel);
    EXPECT_EQ(stored.size(), c.reply == kSuccessReply ? 1u : 0u);
    if (!stored.empty()) {
      // This checks the factor of six the sizes above rest on. Were such bytes rendered shorter,
      // the two cases would no longer lie on either side of the limit.
      EXPECT_GT(stored[0].size(), 6 * c.bytes) << "not rendered as assumed";
    }
  }
}

}  // namespace
