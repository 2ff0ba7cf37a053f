#include "metric/payload_cgi.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "drk/env.h"
#include "drk/err.h"
#include "drk/log.h"
#include "drk/str.h"
#include "metric/content_coding.h"
#include "metric/reply.h"

namespace qev_payload_cgi {

static_assert(PayloadCgi::kMaxPayload == metric_reply::kBodyLimit,
              "the replies name the body's limit");

namespace {

const drk_log::Module log_module("qevcgi", "qevdrk");

// Reads up to `size` bytes from standard input, as one request that ends early only at the
// end of the input or on a read error. Answers the count; `*good` tells whether all of it came.
size_t ReadStdin(char* buffer, size_t size, bool* good) {
  size_t got = 0;
  *good = true;
  while (got < size) {
    const ssize_t n = ::read(STDIN_FILENO, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *good = false;
      break;
    }
    got += static_cast<size_t>(n);
  }
  return got;
}

}  // namespace

PayloadCgi::PayloadCgi(const std::string& program, const std::string& product)
    : qev_cgi::Cgi(program, product) {}

std::string PayloadCgi::GetPayload() {
  if (payload_.empty()) ParseInput();
  return payload_;
}

void PayloadCgi::ParseInput() {
  DRK_LOG(log_module, drk_log::kTrace, "%s", __PRETTY_FUNCTION__);
  std::string declared = drk_env::GetEnv("CONTENT_LENGTH");
  if (declared.empty()) declared = drk_env::GetEnv("HTTP_CONTENT_LENGTH");
  if (declared.empty()) return;
  int64_t length = 0;
  try {
    length = str::Int64(declared);
  } catch (const drk_err::Error& e) {
    DRK_LOG(log_module, drk_log::kWarning, "Declared body length refused: %s", e.what());
    throw metric_reply::Failure(metric_reply::Kind::kLengthMalformed);
  }
  if (length == 0) return;
  if (length < 0) throw metric_reply::Failure(metric_reply::Kind::kLengthNegative, declared);
  if (length > kMaxPayload) {
    throw metric_reply::Failure(metric_reply::Kind::kLengthTooLarge, declared);
  }

  std::string buffer(static_cast<size_t>(length), '\0');
  bool good;
  const size_t got = ReadStdin(&buffer[0], buffer.size(), &good);
  if (!good) {
    DRK_LOG(log_module, drk_log::kWarning,
            "Post data size %zu does not equal to CONTENT_LENGTH %lld", got,
            static_cast<long long>(length));
  }
  buffer.resize(got);
  // A compressed body is decoded before anything reads it; the decoded body has the same
  // limit as a plain one.
  const std::string coding = drk_env::GetEnv("HTTP_CONTENT_ENCODING");
  if (!coding.empty()) {
    const size_t sent = buffer.size();
    buffer = metric_coding::Decode(coding, std::move(buffer), static_cast<size_t>(kMaxPayload));
    DRK_DEBUG(log_module, "Decoded %zu bytes of '%s' to %zu", sent, coding.c_str(), buffer.size());
  }
  payload_.swap(buffer);
  DRK_DEBUG(log_module, "Payload parse success");
}

}  // namespace qev_payload_cgi
