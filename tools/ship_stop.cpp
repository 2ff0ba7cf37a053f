/*
 * Turns SIGTERM and SIGINT into an answer the caller asks for. BlockStopSignals has to run first,
 * so that a signal stays pending instead of ending the process; StopWithin then takes it and sets
 * a flag that is not cleared again, which StopRequested reads.
 */
#include "tools/ship_stop.h"

#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "tools/ship_log.h"

namespace spool_ship {
namespace {

bool stop_requested = false;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockStopSignals() {
  const sigset_t stop = StopSignals();
  sigprocmask(SIG_BLOCK, &stop, nullptr);
}

bool StopWithin(double seconds) {
  if (stop_requested) return true;
  const sigset_t set = StopSignals();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    timespec ts{0, 0};
    // With no time left the zero timeout still takes a signal already pending. 2.5 s left becomes
    // 2 s and 500000000 ns.
    if (left.count() > 0) {
      ts.tv_sec = left.count() / 1000000000;
      ts.tv_nsec = left.count() % 1000000000;
    }
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) {
      Log("%s: stopping after the file in flight", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      stop_requested = true;
      return true;
    }
    // The next round measures against the same deadline, so interruptions do not lengthen the
    // wait.
    if (errno == EINTR) continue;
    return false;  // EAGAIN: the time is up
  }
}

bool StopRequested() { return stop_requested; }

}  // namespace spool_ship
