/*
 * Splits a CGI reply into status, headers and body offset, and turns the host's fixed failure
 * reply into a complete HTTP/1.1 500 response. The second job runs through the same parser, which
 * walks the head line by line up to the empty line and leaves the body uncopied. No state is kept
 * between calls.
 */
#include "runner/http_reply.h"

#include <strings.h>

#include <cstring>

#include "runner/host.h"

namespace qevdrk_http {
namespace {

std::string Trimmed(const char* from, const char* to) {
  while (from < to && (*from == ' ' || *from == '\t')) ++from;
  while (to > from && (to[-1] == ' ' || to[-1] == '\t' || to[-1] == '\r')) --to;
  return std::string(from, to);
}

bool Named(const std::string& name, const char* wanted) {
  return ::strcasecmp(name.c_str(), wanted) == 0;
}

}  // namespace

// On false, `parsed` may already hold values from earlier lines. Headers are appended, so repeated
// names survive in order.
bool ParseCgiReply(const char* reply, size_t size, CgiReply* parsed) {
  const char* at = reply;
  const char* end = reply + size;
  bool have_status = false, have_location = false;
  for (;;) {
    const char* eol = static_cast<const char*>(std::memchr(at, '\n', end - at));
    if (eol == nullptr) return false;  // no end of the head
    // Accepts CRLF and bare LF alike.
    const char* line_end = eol > at && eol[-1] == '\r' ? eol - 1 : eol;
    if (line_end == at) {
      parsed->body_at = static_cast<size_t>(eol + 1 - reply);
      break;
    }
    const char* colon = static_cast<const char*>(std::memchr(at, ':', line_end - at));
    if (colon == nullptr || colon == at) return false;
    const std::string name(at, colon);
    const std::string value = Trimmed(colon + 1, line_end);
    if (Named(name, "Status")) {
      // "404 Not Found" gives 404; "4040" is refused for its fourth character.
      if (value.size() < 3 || value[0] < '1' || value[0] > '9' || value[1] < '0' ||
          value[1] > '9' || value[2] < '0' || value[2] > '9' ||
          (value.size() > 3 && value[3] != ' ')) {
        return false;
      }
      parsed->status = (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0');
      have_status = true;
    } else if (!Named(name, "Connection") && !Named(name, "Content-Length") &&
               !Named(name, "Transfer-Encoding") && !Named(name, "Keep-Alive")) {
      // The connection and framing headers excluded above are dropped: they would clash with those
      // Http500 writes itself.
      have_location = have_location || Named(name, "Location");
      parsed->headers.emplace_back(name, value);
    }
    at = eol + 1;
  }
  // Decided after the loop, so a Status line wins even when it follows Location.
  if (!have_status && have_location) parsed->status = 302;
  return true;
}

std::string Http500() {
  CgiReply reply;
  ParseCgiReply(qevdrk_host::kFailReply, qevdrk_host::kFailReplySize, &reply);
  const size_t body = qevdrk_host::kFailReplySize - reply.body_at;
  std::string text = "HTTP/1.1 500 Internal Server Error\r\n";
  for (const auto& [name, value] : reply.headers) text += name + ": " + value + "\r\n";
  text += "Content-Length: " + std::to_string(body) + "\r\nConnection: close\r\n\r\n";
  text.append(qevdrk_host::kFailReply + reply.body_at, body);
  return text;
}

}  // namespace qevdrk_http
