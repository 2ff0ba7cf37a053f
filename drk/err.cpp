/*
 * Builds the exceptions' messages: SystemFailure composes the code text, and Error puts the module
 * before it.
 */
#include "drk/err.h"

#include <cstring>

namespace drk_err {

Error::Error(const std::string& module, const std::string& code)
    : std::runtime_error(module + ": " + code), module_(module), code_(code) {}

// With "m", "open", "a" and ENOENT, code() is "open 'a': No such file or directory" and what()
// adds "m: " in front.
SystemFailure::SystemFailure(const std::string& module, const std::string& operation,
                             const std::string& path, int err)
    : Error(module, operation + " '" + path + "': " + std::strerror(err)),
      operation_(operation),
      path_(path),
      err_(err) {}

SystemFailure SystemError(const std::string& module, const std::string& operation,
                          const std::string& path, int err) {
  return SystemFailure(module, operation, path, err);
}

}  // namespace drk_err
