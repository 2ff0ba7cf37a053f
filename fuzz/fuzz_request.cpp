// The whole request path: qevmain in a panel root, with headers and body from the input,
// as a web server hands over a request. Input: lines "NAME=value" for the request's
// variables, up to an empty line, then the body. Unless the input sets them,
// HTTP_AUTHORIZATION carries a valid token, CONTENT_LENGTH the body's size and REMOTE_ADDR an
// address; "NAME=" unsets one. "ENCODE=gzip" (or deflate, zstd) sends the body compressed with
// that coding, as a client would, and the request must store what the plain body stores;
// HTTP_CONTENT_ENCODING set by hand sends the body as it is, claiming a coding.
//
// After each request: the reply is the success reply or an error reply; an error reply
// stored nothing; a success stored one line per metric of the body (a batch whole); the spool
// files hold a header and whole lines of valid UTF-8 that are JSON objects with "ip"; a
// metric that had to be stored was stored. Rotated files
// are checked and removed as a shipper would, so the spool file grows and rotates by size.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <zlib.h>
#include <zstd.h>

#include "drk/file.h"
#include "drk/utf8.h"
#include "fuzz/support.h"
#include "metric/metric_cgi.h"
#include "metric/spool.h"
#include "metric/spool_reader.h"
#include "tools/spool_check.h"

namespace {

constexpr char kSuccess[] = "Content-Type: application/json\n\n{\"status\":\"success\"}\n";
constexpr char kErrorStart[] =
    "Content-Type: text/xml\n\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
const char* const kVariables[] = {"HTTP_AUTHORIZATION", "CONTENT_LENGTH", "HTTP_CONTENT_LENGTH",
                                  "REMOTE_ADDR",        "REQUEST_METHOD", "HTTP_CONTENT_ENCODING",
                                  "PATH_INFO"};
constexpr char kEncode[] = "ENCODE";

// `text` compressed with `coding` (gzip, deflate or zstd); false for another name.
bool Compress(const std::string& coding, const std::string& text, std::string* out) {
  if (coding == "zstd") {
    out->assign(ZSTD_compressBound(text.size()), '\0');
    const size_t n = ZSTD_compress(&(*out)[0], out->size(), text.data(), text.size(), 1);
    if (ZSTD_isError(n)) fuzz::Fail("zstd compression failed");
    out->resize(n);
    return true;
  }
  if (coding != "gzip" && coding != "deflate") return false;
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, coding == "gzip" ? 31 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fuzz::Fail("deflateInit2 failed");
  }
  out->assign(deflateBound(&z, text.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(&(*out)[0]);
  z.avail_out = static_cast<uInt>(out->size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzz::Fail("deflate failed");
  out->resize(z.total_out);
  deflateEnd(&z);
  return true;
}

// True when `reply` starts with header lines that only an error reply (or a health answer)
// puts before its Content-Type: a Status line, Retry-After, WWW-Authenticate, Allow,
// Cache-Control. `*at` gets the position past them.
bool SkipHead(const std::string& reply, size_t* at) {
  static const char* const kNames[] = {
      "Status: ", "Retry-After: ", "WWW-Authenticate: ", "Allow: ", "Cache-Control: "};
  *at = 0;
  for (;;) {
    bool known = false;
    for (const char* name : kNames) known = known || reply.compare(*at, strlen(name), name) == 0;
    if (!known) return true;
    const size_t end = reply.find('\n', *at);
    if (end == std::string::npos) return false;
    *at = end + 1;
  }
}

// An error reply: the XML document, with the head of its kind or without it.
bool IsErrorReply(const std::string& reply) {
  size_t at = 0;
  return SkipHead(reply, &at) && reply.compare(at, sizeof kErrorStart - 1, kErrorStart) == 0;
}

// The health URL's answer, whole, or its head alone (HEAD).
bool IsHealthReply(const std::string& reply) {
  size_t at = 0;
  if (!SkipHead(reply, &at)) return false;
  const std::string rest = reply.substr(at);
  constexpr char kHead[] = "Content-Type: application/json\n\n";
  return rest == kHead || rest == std::string(kHead) + "{\"status\":\"ok\"}\n" ||
         rest.rfind(std::string(kHead) + "{\"status\":\"unavailable\",\"reason\":\"", 0) == 0;
}

// The file's bytes; empty when there is no such file.
std::string ReadAll(const std::string& path) {
  drk_file::ReadResult file = drk_file::ReadAll(path);
  if (!file.ok() && !(file.step == drk_file::ReadResult::kOpen && file.err == ENOENT)) {
    fuzz::Fail("cannot read " + path + ": " + std::strerror(file.err));
  }
  return std::move(file.text);
}

size_t CountLines(const std::string& text) {
  size_t n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

void CheckSound(const std::string& name, const std::string& text) {
  const spool_check::FileReport report = spool_check::CheckText(text);
  if (!report.Sound()) {
    const spool_check::Problem& p = report.problems.front();
    fuzz::Fail(name + ":" + std::to_string(p.line_no) + ": " + p.what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::PanelRoot();
  fuzz::CaptureStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string rest(reinterpret_cast<const char*>(data), size);
  std::map<std::string, std::string> given;
  for (;;) {
    const size_t end = rest.find('\n');
    if (end == std::string::npos) break;
    const std::string line = rest.substr(0, end);
    if (line.empty()) {
      rest.erase(0, 1);
      break;
    }
    const size_t eq = line.find('=');
    bool known = false;
    for (const char* name : kVariables) known = known || line.compare(0, eq, name) == 0;
    known = known || line.compare(0, eq, kEncode) == 0;
    if (eq == std::string::npos || !known) break;  // no variable line: all of it is body
    given[line.substr(0, eq)] = line.substr(eq + 1);
    rest.erase(0, end + 1);
  }
  // The body as the client meant it, and as it is sent.
  const std::string& body = rest;
  std::string sent = body;
  const auto encode = given.find(kEncode);
  const bool encoded = encode != given.end();
  if (encoded) {
    const std::string coding = encode->second;
    given.erase(encode);
    if (given.count("HTTP_CONTENT_ENCODING") || !Compress(coding, body, &sent)) return -1;
    given["HTTP_CONTENT_ENCODING"] = coding;
  }
  // Only the coding was chosen: the request is otherwise a default one.
  const bool plain_default = given.empty() || (encoded && given.size() == 1);
  std::map<std::string, std::string> env = {
      {"HTTP_AUTHORIZATION", std::string("Bearer ") + fuzz::kToken},
      {"CONTENT_LENGTH", std::to_string(sent.size())},
      {"REMOTE_ADDR", "192.0.2.1"},
      {"REQUEST_METHOD", "POST"}};
  for (const auto& [name, value] : given) env[name] = value;
  for (const char* name : kVariables) {
    const auto it = env.find(name);
    if (it != env.end() && it->second.find('\0') != std::string::npos) return -1;
    fuzz::SetEnv(name, it == env.end() || it->second.empty() ? nullptr : it->second.c_str());
  }
  fuzz::SetStdin(reinterpret_cast<const uint8_t*>(sent.data()), sent.size());

  const std::string spool = SpoolPath();
  const std::string before = ReadAll(spool);

  char program[] = "/usr/lib/cgi-bin/metric_cgi";
  char* argv[] = {program, nullptr};
  qevmain(1, argv);
  const std::string reply = fuzz::TakeStdout();

  // A rotation moves `before` aside whole; the shipper takes and checks it.
  std::string moved;
  for (const metric_spool::RotatedFile& file : metric_spool::ListRotated()) {
    const std::string path = metric_spool::PathOf(file.name);
    moved = ReadAll(path);
    if (moved != before) fuzz::Fail(file.name + " is not the spool file as it was");
    CheckSound(file.name, moved);
    ::unlink(path.c_str());
  }
  const std::string after = ReadAll(spool);
  const std::string kept = moved.empty() ? before : std::string();
  if (after.compare(0, kept.size(), kept) != 0) fuzz::Fail("earlier lines changed");
  if (!after.empty()) CheckSound("metric.tmp", after);
  std::string repaired = after;
  if (drk_utf8::Repair(repaired) != 0) fuzz::Fail("a stored line is not valid UTF-8");
  const size_t added = CountLines(after) - CountLines(kept) - (kept.empty() && !after.empty());

  if (reply == kSuccess) {
    // A default request stores every metric of its body (one, or a whole batch); one with
    // variables of its own may have been read short.
    if (plain_default) {
      size_t expected = 0;
      try {
        expected = ParseMetrics(body).size();
      } catch (const std::exception& e) {
        fuzz::Fail(std::string("success, but the body is refused: ") + e.what());
      }
      if (added != expected) {
        fuzz::Fail(std::to_string(added) + " lines stored for " + std::to_string(expected) +
                   " metrics");
      }
    }
  } else if (IsErrorReply(reply)) {
    if (added != 0) fuzz::Fail("an error reply, but the metric was stored");
  } else if (IsHealthReply(reply)) {
    if (added != 0) fuzz::Fail("a health answer, but a metric was stored");
  } else {
    fuzz::Fail("reply neither success nor error: " + reply);
  }
  // A default request whose body is one non-empty JSON object must be stored. The plug-in
  // reads the body with its broken bytes replaced, so the property is about that text: raw,
  // the JSON reader skips some bytes that are no JSON at all and merges others into strings.
  if (plain_default && added == 0 && reply == kSuccess) {
    std::string text = body;
    drk_utf8::Repair(text);
    const Json::Value metric = ParseMetric(text);
    if (metric.isObject() && !metric.empty()) fuzz::Fail("success, but the metric was not stored");
  }
  return 0;
}
