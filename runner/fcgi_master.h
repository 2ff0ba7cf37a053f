// The fast mode's master (runner/fcgi_master.cpp) and the runner's log.
#ifndef QEVDRK_RUNNER_FCGI_MASTER_H_
#define QEVDRK_RUNNER_FCGI_MASTER_H_

#include <string>
#include <vector>

#include "runner/fcgi_settings.h"

namespace qevdrk_fcgi {

// The runner's log: a copy of its standard error, which stays reachable by the workers, whose
// descriptor 2 is a request's.
void SetLog(int fd);
// One line "qevdrk-fcgi: TEXT" in the runner's log.
void Report(const std::string& text);
// Reports, removes the socket named by RemoveSocketOnDeath (nobody would answer on it) and
// exits 1.
[[noreturn]] void Die(const std::string& text);
void RemoveSocketOnDeath(const std::string& path);

// Starts QEVDRK_WORKERS workers on `listen` and supervises them until SIGTERM or SIGINT, then
// exits 0 (1 on a fault). `argv` is qevmain's argument vector, null-terminated.
[[noreturn]] void Supervise(const Settings& settings, int listen, std::vector<char*> argv);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_MASTER_H_
