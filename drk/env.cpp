#include "drk/env.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>

namespace drk_env {
namespace {

pid_t known_pid = 0;  // 0: not asked yet in this process

}  // namespace

std::string GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

pid_t Pid() {
  static const bool forgotten_at_fork =
      ::pthread_atfork(nullptr, nullptr, [] { known_pid = 0; }) == 0;
  // If registering the handler failed, a child could keep its parent's id, so each call asks
  // again.
  if (known_pid == 0 || !forgotten_at_fork) known_pid = ::getpid();
  return known_pid;
}

}  // namespace drk_env
