// Process environment look-up.
#pragma once

#include <sys/types.h>

#include <string>

namespace drk_env {

// The value of the environment variable `name`; the empty string when it is unset.
std::string GetEnv(const char* name);

// This process's id: asked of the kernel once (a system call each time otherwise, as glibc
// keeps none), and again in a child after fork. For the log's lines and to tell a forked
// child from the process that opened a descriptor.
pid_t Pid();

}  // namespace drk_env
