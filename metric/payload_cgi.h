// The request's CGI object: the framework's CGI object plus the raw POST body.
#pragma once

#include <cstdint>
#include <string>

#include "drk/cgi.h"

namespace qev_payload_cgi {

class PayloadCgi : public qev_cgi::Cgi {
 public:
  // The largest body that is read. A larger declared length ends the request with an error
  // before anything is allocated or read.
  static constexpr int64_t kMaxPayload = 4194304;

  PayloadCgi(const std::string& program, const std::string& product);

  // The POST body, byte for byte. While it is still empty, it is first read from standard
  // input with the length that CONTENT_LENGTH (or, when that is empty, HTTP_CONTENT_LENGTH)
  // declares, and decoded by the codings that HTTP_CONTENT_ENCODING names (see
  // metric_coding::Decode), at most kMaxPayload bytes decoded. Throws drk_err::Error for a
  // declared length that is no integer, negative or larger than kMaxPayload, and for a body
  // that cannot be decoded.
  std::string GetPayload();

 private:
  void ParseInput();

  std::string payload_;
};

}  // namespace qev_payload_cgi
