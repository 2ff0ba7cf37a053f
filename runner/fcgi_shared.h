// What the fast mode's master and its workers share besides their channel
// (runner/fcgi_channel.h): the board each worker keeps its phase on (memory shared between
// them, written by the worker without a system call), the reasons a worker retires for, and
// the exit statuses of a worker that could not start.
#ifndef QEVDRK_RUNNER_FCGI_SHARED_H_
#define QEVDRK_RUNNER_FCGI_SHARED_H_

#include <atomic>
#include <cstdint>

namespace qevdrk_fcgi {

// Where a worker is with its latest request.
enum Phase : uint32_t {
  kIdle = 0,      // between requests: nothing of a client is at stake
  kBusy = 1,      // has a request and has sent nothing of its reply
  kReplying = 2,  // is sending its reply: a fault now can only cut the connection
};
// Connections that a worker holds while their requests arrive are not on the board: the
// worker reads them between requests, and a request is told to the master only once it is
// whole (runner/fcgi_arrivals.h).

// One worker's board. For each request it takes, the worker stores `serial`, `request_id`,
// `connection` and `taken_ms`, then `phase` (release), so that a master that sees the phase
// (acquire) also sees the request it belongs to. The master holds the copy of `connection`
// before the worker marks a request on it busy (runner/fcgi_channel.h): a request on a kept
// connection costs no message, the board says all the master needs of it.
struct Board {
  std::atomic<uint32_t> serial{0};  // the worker's requests so far, the latest included
  std::atomic<uint32_t> phase{kIdle};
  std::atomic<uint32_t> request_id{0};  // the FastCGI request id of the latest request
  std::atomic<uint32_t> connection{0};  // the id of the latest request's connection
  std::atomic<long long> taken_ms{0};   // when the latest request was taken (NowMs)

  // Marks a request taken at `now_ms` busy: its words first, the phase last, so that the
  // master, which reads the phase first, sees them whole.
  void Take(uint32_t serial_now, uint32_t request, uint32_t connection_id, long long now_ms) {
    serial.store(serial_now, std::memory_order_relaxed);
    request_id.store(request, std::memory_order_relaxed);
    connection.store(connection_id, std::memory_order_relaxed);
    taken_ms.store(now_ms, std::memory_order_relaxed);
    phase.store(kBusy, std::memory_order_release);
  }
};
static_assert(std::atomic<uint32_t>::is_always_lock_free &&
                  std::atomic<long long>::is_always_lock_free,
              "the board is shared between processes: its words need no lock");

// The most connections one worker holds at once, whichever listener it serves: the master may
// hold a copy of each (runner/fcgi_channel.h).
constexpr unsigned kMostConnections = 512;

// Why a worker retires.
enum Reason : uint32_t {
  kMaxRequests = 1,  // served QEVDRK_MAX_REQUESTS requests (announced before the last one)
  kDescriptor,       // a request left a descriptor open
  kDirectory,        // a request changed the working directory
  kMemory,           // the process's resident set reached half of QEVDRK_MAX_MEMORY
  kStdio,            // a request closed or replaced standard input, output or error
  kSignalMask,       // a request left signals blocked
  kException,        // qevmain threw: what it left behind is unknown
  kCeiling,          // a request met QEVDRK_MAX_MEMORY: an allocation was refused
  kReasonCount,
};

// A Reason as the master's line "worker N retires after request S: TEXT" gives it.
inline const char* ReasonText(uint32_t reason) {
  switch (reason) {
    case kMaxRequests:
      return "it served QEVDRK_MAX_REQUESTS requests";
    case kDescriptor:
      return "a request left a descriptor open";
    case kDirectory:
      return "a request changed the working directory";
    case kMemory:
      return "it grew past half of QEVDRK_MAX_MEMORY";
    case kStdio:
      return "a request closed or replaced standard input, output or error";
    case kSignalMask:
      return "a request left signals blocked";
    case kException:
      return "qevmain threw";
    case kCeiling:
      return "a request met QEVDRK_MAX_MEMORY";
    default:
      return "an unknown reason";
  }
}

// The exit status of a worker that could not load the plug-in (its cause is already logged).
constexpr int kExitCannotLoad = 3;
// The exit status of a worker whose own set-up failed (logged as well).
constexpr int kExitSetupFailed = 4;

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_SHARED_H_
