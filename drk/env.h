// Process environment look-up.
#pragma once

#include <string>

namespace drk_env {

// The value of the environment variable `name`; the empty string when it is unset.
std::string GetEnv(const std::string& name);

}  // namespace drk_env
