// The fast mode's own log: lines "qevdrk-fcgi: TEXT" on a copy of the runner's standard error,
// written by the master and by its workers (whose descriptor 2 is a request's, so they write
// to the copy, which they inherit). The journal stamps each line it takes; anywhere else (a
// terminal, a file, a web server's error log) a line starts with its own time,
//   2026-12-22 13:31:10.123 +0100 qevdrk-fcgi: TEXT
// (local time with milliseconds and UTC offset, as the plug-in's log has it).
#ifndef QEVDRK_RUNNER_FCGI_LOG_H_
#define QEVDRK_RUNNER_FCGI_LOG_H_

#include <string>

namespace qevdrk_fcgi {

// Makes `fd` the log (before the first worker is forked); standard error until then.
void SetLog(int fd);
// The log's descriptor, which a worker keeps open.
int LogDescriptor();

// One line "qevdrk-fcgi: TEXT" in the log, in one write, after its time unless the log is the
// journal's stream.
void Report(const std::string& text);

// The master only: reports, removes the socket named by RemoveSocketOnDeath (nobody would
// answer on it) and exits 1. A worker leaves with an exit status of its own instead.
[[noreturn]] void Die(const std::string& text);
void RemoveSocketOnDeath(const std::string& path);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_LOG_H_
