// A worker of the fast mode: loads the plug-in once, then accepts and serves one request after
// another on the shared socket until it retires, is told to go, or its master is gone.
#ifndef QEVDRK_RUNNER_FCGI_WORKER_H_
#define QEVDRK_RUNNER_FCGI_WORKER_H_

#include <vector>

#include "runner/fcgi_channel.h"
#include "runner/fcgi_settings.h"
#include "runner/fcgi_shared.h"

namespace qevdrk_fcgi {

struct WorkerStart {
  const Settings* settings = nullptr;
  int listen = -1;  // the shared socket, non-blocking
  Channel channel;  // the worker's ends of its channel with the master
  int plugin = -1;  // the private copy of the plug-in to load
  // It tries the copy of a pending reload: a copy it cannot load is the reload refused, which
  // its one line says.
  bool reloading = false;
  Board* board = nullptr;
  std::vector<char*> argv;  // qevmain's argument vector (the runner's own), null-terminated
};

// In the forked child: never returns. Exits 0 when it retires or is told to go,
// kExitCannotLoad or kExitSetupFailed when it cannot start. The runner's log
// (runner/fcgi_log.h) stays open in it.
[[noreturn]] void RunWorker(const WorkerStart& start);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_WORKER_H_
