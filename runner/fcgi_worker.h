// A worker of the fast mode: loads the plug-in once, then accepts and serves one request after
// another on the shared socket until it retires, is told to go, or its master is gone.
#ifndef QEVDRK_RUNNER_FCGI_WORKER_H_
#define QEVDRK_RUNNER_FCGI_WORKER_H_

#include <string>
#include <vector>

#include "runner/fcgi_settings.h"
#include "runner/fcgi_shared.h"

namespace qevdrk_fcgi {

struct WorkerStart {
  const Settings* settings = nullptr;
  int listen = -1;   // the shared socket, non-blocking
  int channel = -1;  // this worker's end of its socket pair with the master
  int control = -1;  // readable (a byte, or the end when the master is gone): leave
  int log = -1;      // the runner's log (its standard error)
  int plugin = -1;   // the private copy of the plug-in to load
  Board* board = nullptr;
  std::vector<char*> argv;  // qevmain's argument vector (the runner's own), null-terminated
};

// Never returns: exits 0 when it retires or is told to go, kExitCannotLoad or kExitSetupFailed
// when it cannot start.
[[noreturn]] void RunWorker(const WorkerStart& start);

// One line "qevdrk-fcgi: TEXT" on `fd`, in one write.
void Log(int fd, const std::string& text);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_WORKER_H_
