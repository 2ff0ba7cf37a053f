#include "runner/fcgi_arrivals.h"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qevdrk_fcgi {

Arrival* Arrivals::Add(int fd, long long accepted_ms) {
  auto a = std::make_unique<Arrival>();
  a->fd = fd;
  a->accepted_ms = accepted_ms;
  a->tag = next_tag_++;
  a->connection = std::make_unique<Connection>(fd);
  all_.push_back(std::move(a));
  return all_.back().get();
}

// Most requests are whole when they are first read, right after their accept: those never
// enter the epoll set, which saves two calls a request.
bool Arrivals::Watch(Arrival* a) {
  if (a->watched) return true;
  // A peer's end shows as input too (a read of 0 bytes): the connection is read and closed.
  struct epoll_event ev = {EPOLLIN | EPOLLRDHUP, {}};
  ev.data.u64 = a->tag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, a->fd, &ev) != 0) return false;
  a->watched = true;
  return true;
}

Arrival* Arrivals::Find(uint64_t tag) {
  for (auto& a : all_) {
    if (a->tag == tag) return a.get();
  }
  return nullptr;
}

Arrival* Arrivals::Oldest(const Arrival* but) {
  Arrival* idle = nullptr;
  for (auto& a : all_) {
    if (a.get() == but) continue;
    if (!a->kept || !a->connection->idle()) return a.get();
    if (idle == nullptr || a->accepted_ms < idle->accepted_ms) idle = a.get();
  }
  return idle;
}

long long Arrivals::Deadline(const Arrival& a) const {
  return a.accepted_ms + (a.connection->head_done() ? whole_ms_ : head_ms_);
}

Arrival* Arrivals::Earliest() {
  Arrival* first = nullptr;
  for (auto& a : all_) {
    if (first == nullptr || Deadline(*a) < Deadline(*first)) first = a.get();
  }
  return first;
}

long Arrivals::kept(const Arrival* but) const {
  long n = 0;
  for (const auto& a : all_) n += a.get() != but && a->kept;
  return n;
}

size_t Arrivals::held() const {
  size_t bytes = 0;
  for (const auto& a : all_) bytes += a->connection->held();
  return bytes;
}

// Taken out of the epoll set by hand before the descriptor goes: the master may hold a copy
// of a connection's file, which would keep it in the set after the close.
void Arrivals::Forget(Arrival* a) {
  if (a->watched) ::epoll_ctl(epoll_, EPOLL_CTL_DEL, a->fd, nullptr);
  all_.erase(std::find_if(all_.begin(), all_.end(),
                          [a](const std::unique_ptr<Arrival>& each) { return each.get() == a; }));
}

void Arrivals::Close(Arrival* a) {
  const int fd = a->fd;
  if (a->kept) ::shutdown(fd, SHUT_RDWR);
  Forget(a);  // the Connection, and the body's memory file with it, go here
  ::close(fd);
}

bool Arrivals::Keep(Arrival* a, long long now_ms) {
  a->kept = true;
  a->accepted_ms = now_ms;
  a->connection->Reset();
  return Watch(a);
}

}  // namespace qevdrk_fcgi
