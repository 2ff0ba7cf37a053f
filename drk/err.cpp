#include "drk/err.h"

#include <cstring>

namespace drk_err {

Error::Error(const std::string& module, const std::string& code)
    : std::runtime_error(module + ": " + code), module_(module), code_(code) {}

Error SystemError(const std::string& module, const std::string& operation, const std::string& path,
                  int err) {
  return Error(module, operation + " '" + path + "': " + std::strerror(err));
}

}  // namespace drk_err
