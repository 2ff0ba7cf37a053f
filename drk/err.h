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

// The error for a failed system call: "<module>: <operation> '<path>': <strerror(err)>".
Error SystemError(const std::string& module, const std::string& operation, const std::string& path,
                  int err);

}  // namespace drk_err
