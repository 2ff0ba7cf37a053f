#include "drk/env.h"

#include <cstdlib>

namespace drk_env {

std::string GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

}  // namespace drk_env
