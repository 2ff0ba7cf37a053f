// The POST body reader: CONTENT_LENGTH and HTTP_CONTENT_LENGTH from the environment, the
// body from standard input. Input: the first line is CONTENT_LENGTH, the second
// HTTP_CONTENT_LENGTH (an empty line leaves it unset), the rest is the body.
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "drk/err.h"
#include "fuzz/support.h"
#include "metric/payload_cgi.h"

namespace {

// The declared length as the reader must take it: an optional sign and decimal digits that
// fit in 64 bits; -1 for any other text and for every negative value, refused alike.
int64_t Declared(const std::string& text) {
  const size_t digits = text[0] == '+' || text[0] == '-' ? 1 : 0;
  if (digits == text.size() || text.find_first_not_of("0123456789", digits) != std::string::npos) {
    return -1;
  }
  errno = 0;
  const long long value = std::strtoll(text.c_str(), nullptr, 10);
  return errno == ERANGE || value < 0 ? -1 : value;
}

std::string Line(std::string& rest) {
  const size_t end = rest.find('\n');
  std::string line = rest.substr(0, end);
  rest.erase(0, end == std::string::npos ? rest.size() : end + 1);
  return line;
}

std::string ReadRest() {
  std::string rest;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0) rest.append(buffer, n);
  return rest;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string rest(reinterpret_cast<const char*>(data), size);
  const std::string content_length = Line(rest);
  const std::string http_content_length = Line(rest);
  // The environment cannot carry a NUL; such an input tells nothing new.
  if (content_length.find('\0') != std::string::npos ||
      http_content_length.find('\0') != std::string::npos) {
    return -1;
  }
  const std::string& body = rest;
  fuzz::SetEnv("CONTENT_LENGTH", content_length.empty() ? nullptr : content_length.c_str());
  fuzz::SetEnv("HTTP_CONTENT_LENGTH",
               http_content_length.empty() ? nullptr : http_content_length.c_str());
  fuzz::SetStdin(reinterpret_cast<const uint8_t*>(body.data()), body.size());

  const std::string& declared_text = content_length.empty() ? http_content_length : content_length;
  const int64_t declared = declared_text.empty() ? 0 : Declared(declared_text);
  const bool valid = declared >= 0 && declared <= qev_payload_cgi::PayloadCgi::kMaxPayload;

  qev_payload_cgi::PayloadCgi cgi("metric_cgi", "qevdrk");
  std::string payload;
  try {
    payload = cgi.GetPayload();
  } catch (const drk_err::Error&) {
    if (valid) fuzz::Fail("a valid declared length refused: '" + declared_text + "'");
    if (ReadRest() != body) fuzz::Fail("a refused request read its body");
    return 0;
  }
  if (!valid) fuzz::Fail("an invalid declared length taken: '" + declared_text + "'");
  const size_t want = std::min(static_cast<size_t>(declared), body.size());
  if (payload != body.substr(0, want)) fuzz::Fail("payload is not the body's declared prefix");
  if (ReadRest() != body.substr(want)) fuzz::Fail("read past the declared length");
  if (cgi.GetPayload() != payload) fuzz::Fail("a second call gave another payload");
  return 0;
}
