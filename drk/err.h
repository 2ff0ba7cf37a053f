// The framework's error type: every failure that ends a request or a tool's command is a
// drk_err::Error, a standard exception whose message says what failed. Code that links drk
// throws it (or a class derived from it) and catches it at the program's top: the plug-in's
// entry turns it into the error reply, a tool prints it and exits with a status.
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

// A failed system call, with its errno kept for callers that tell the reasons apart.
class SystemFailure : public Error {
 public:
  // The message is "<module>: <operation> '<path>': <strerror(err)>".
  SystemFailure(const std::string& module, const std::string& operation, const std::string& path,
                int err);

  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }
  int err() const { return err_; }

 private:
  std::string operation_;
  std::string path_;
  int err_;
};

// The error for a failed system call: "<module>: <operation> '<path>': <strerror(err)>".
SystemFailure SystemError(const std::string& module, const std::string& operation,
                          const std::string& path, int err);

// A command line that a program cannot take (an unknown command, a malformed argument), as
// opposed to a failure of the work it asked for. A tool exits with status 2 for it.
class UsageError : public Error {
 public:
  using Error::Error;
};

}  // namespace drk_err
