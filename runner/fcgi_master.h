// The fast mode's master (runner/fcgi_master.cpp).
#ifndef QEVDRK_RUNNER_FCGI_MASTER_H_
#define QEVDRK_RUNNER_FCGI_MASTER_H_

#include <vector>

#include "runner/fcgi_settings.h"

namespace qevdrk_fcgi {

// Makes the private copy of the plug-in, starts QEVDRK_WORKERS workers on `listen` and
// supervises them until SIGTERM or SIGINT, then exits 0 (1 on a fault). `argv` is qevmain's
// argument vector, null-terminated.
[[noreturn]] void Supervise(const Settings& settings, int listen, std::vector<char*> argv);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_MASTER_H_
