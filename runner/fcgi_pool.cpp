/*
 * Keeps workers in a vector and pairs each with a slot in one shared mapping made before any fork.
 * Init must therefore precede Start; Start claims the lowest free slot, and Remove frees it for a
 * later worker.
 */
#include "runner/fcgi_pool.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qevdrk_fcgi {

bool Pool::Init(size_t count, std::string* error) {
  void* shared = ::mmap(nullptr, count * sizeof(Board), PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) {
    *error = std::string("mmap for the boards: ") + std::strerror(errno);
    return false;
  }
  boards_ = static_cast<Board*>(shared);
  for (size_t i = 0; i < count; ++i) new (&boards_[i]) Board;
  board_used_.assign(count, false);
  return true;
}

Worker* Pool::Start(WorkerStart start, int generation, std::string* error) {
  size_t board = 0;
  while (board < board_used_.size() && board_used_[board]) ++board;
  // `error` stays untouched here, which lets the caller tell a full table from a failure.
  if (board == board_used_.size()) return nullptr;
  Channel mine;
  if (!OpenChannel(&mine, &start.channel, error)) return nullptr;
  // Cleared before the fork: a reused board still holds its last worker's serial and phase, while
  // the new Worker counts from 0.
  boards_[board].serial.store(0);
  boards_[board].phase.store(kIdle);
  boards_[board].request_id.store(0);
  boards_[board].connection.store(0);
  boards_[board].taken_ms.store(0);
  start.board = &boards_[board];
  const pid_t pid = ::fork();
  if (pid == 0) RunWorker(start);
  // Runs whether or not the fork succeeded, as the parent needs only its own ends.
  CloseChannel(&start.channel);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    CloseChannel(&mine);
    return nullptr;
  }
  Worker w;
  w.pid = pid;
  w.generation = generation;
  w.board = board;
  w.channel = mine;
  board_used_[board] = true;
  workers_.push_back(w);
  // Valid only until the vector next grows or erases.
  return &workers_.back();
}

Worker* Pool::Find(pid_t pid) {
  for (Worker& w : workers_) {
    if (w.pid == pid) return &w;
  }
  return nullptr;
}

void Pool::Remove(Worker* w) {
  CloseChannel(&w->channel);
  for (const auto& [id, fd] : w->copies) {
    if (fd >= 0) ::close(fd);
  }
  board_used_[w->board] = false;
  workers_.erase(workers_.begin() + (w - workers_.data()));
}

}  // namespace qevdrk_fcgi
