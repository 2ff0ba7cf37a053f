// The framework's error type: every failure that ends a request is a
// drk_err::Error, a standard exception whose message says what failed.
#pragma once

#include <stdexcept>
#include <string>

namespace drk_err {

class Error : public std::runtime_error {
 public:
  // A failure of `module`, described by `code`; the message is "<module>: <code>".
  Error(const std::string& module, const std::string& code);

  const std::string& module() const { return module_; }
  const std::string& code() const { return code_; }

 private:
  std::string module_;
  std::string code_;
};

// A failure that is not the client's: what it sent was not stored and may be sent again, after
// `retry_after` seconds. The reply says so with HTTP status 503 and a Retry-After header.
class Unavailable : public Error {
 public:
  Unavailable(const std::string& module, const std::string& code, int retry_after)
      : Error(module, code), retry_after_(retry_after) {}

  int retry_after() const { return retry_after_; }

 private:
  int retry_after_;
};

// The error for a failed system call: "<module>: <operation> '<path>': <strerror(err)>".
Error SystemError(const std::string& module, const std::string& operation, const std::string& path,
                  int err);

}  // namespace drk_err
