/*
 * Moves the current copy and generation number forward on a reload and back on a rollback, closing
 * the copy that is dropped.
 */
#include "runner/fcgi_reload.h"

#include <unistd.h>

namespace qevdrk_fcgi {

void Generations::Begin(int copy) {
  if (pending()) {
    ::close(copy_);  // no worker of it was ready: nothing to go back to
  } else {
    reload_ = Pending{copy_, current_};
  }
  copy_ = copy;
  // Counted apart from current_, so a number is not reused: after generation 1 is rolled back to
  // 0, the next is 2.
  current_ = ++generations_;
}

bool Generations::Ready(int generation) {
  const Pending* pending = std::get_if<Pending>(&reload_);
  if (pending == nullptr || generation != current_) return false;
  ::close(pending->previous_copy);
  reload_ = Idle{};
  return true;
}

void Generations::Rollback() {
  const Pending* pending = std::get_if<Pending>(&reload_);
  if (pending == nullptr) return;
  ::close(copy_);
  copy_ = pending->previous_copy;
  current_ = pending->previous_generation;
  reload_ = Idle{};
}

}  // namespace qevdrk_fcgi
