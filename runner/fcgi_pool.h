// The fast mode master's table of its workers: each worker's process, state, generation,
// channel, board and the copies of its connections; forking a worker with its channel and board,
// and taking an ended one out with what it held. What the states mean for the workers' lives is the
// master's (runner/fcgi_master.cpp).
#ifndef QEVDRK_RUNNER_FCGI_POOL_H_
#define QEVDRK_RUNNER_FCGI_POOL_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "runner/fcgi_channel.h"
#include "runner/fcgi_shared.h"
#include "runner/fcgi_worker.h"

namespace qevdrk_fcgi {

// The master's view of one worker: exactly one of these.
//
//   loading --ready--> ready --retires, or is told to go--> retiring --exits--> (reaped)
//   loading --told to go--> retiring (leaves as soon as it has loaded)
//   ready --its request overruns QEVDRK_TIMEOUT--> killed --> (reaped)
//   ready --does not answer a ping between requests within QEVDRK_TIMEOUT--> killed
//   loading --cannot load--> (reaped: at start the runner stops, after SIGHUP a rollback)
enum class State {
  kLoading,   // forked, loading the plug-in; counts as one of QEVDRK_WORKERS
  kReady,     // takes requests; counts as one of QEVDRK_WORKERS
  kRetiring,  // leaves after its current request (or at once); a replacement is started
  kKilled,    // killed for overrunning QEVDRK_TIMEOUT, or for not answering; to be reaped
};

struct Worker {
  pid_t pid = -1;
  State state = State::kLoading;
  bool loaded = false;  // it said it is ready (it may have been told to go before)
  int generation = 0;   // SIGHUP starts a new one (runner/fcgi_reload.h)
  size_t board = 0;     // index of its board
  Channel channel;      // the master's ends
  // The copies of its connections that carry a request, by the ids the worker gave them
  // (runner/fcgi_channel.h); -1 for one whose copy could not be taken.
  std::unordered_map<uint32_t, int> copies;
  // Its requests as last counted from its board (the series count the requests taken).
  uint32_t counted = 0;
  // Between requests the master pings a worker that it has not heard from for a while; one
  // that does not answer within QEVDRK_TIMEOUT is killed (a stopped process, say).
  long long heard_ms = 0;  // when it last answered, said it was ready, or was seen at work
  long long ping_ms = 0;   // when the ping it has not answered yet went out, or 0
};

class Pool {
 public:
  // Boards for `count` workers, in memory shared with them; false with the cause in `error`.
  bool Init(size_t count, std::string* error);

  // Forks a worker of `generation` from `start` (its channel and board are the pool's to
  // fill in). nullptr when there is no free board (workers that leave still hold them) or
  // the fork failed, with the cause in `error` then.
  Worker* Start(WorkerStart start, int generation, std::string* error);

  Worker* Find(pid_t pid);
  std::vector<Worker>& workers() { return workers_; }
  const std::vector<Worker>& workers() const { return workers_; }
  const Board& board(const Worker& w) const { return boards_[w.board]; }

  // Takes out `w`, which has been reaped: closes its channel and its connections' copies and
  // frees its board. `w` is invalid afterwards.
  void Remove(Worker* w);

 private:
  std::vector<Worker> workers_;
  Board* boards_ = nullptr;
  std::vector<bool> board_used_;
};

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_POOL_H_
