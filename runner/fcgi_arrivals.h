// The connections a worker of the fast mode has accepted whose requests are still arriving.
// A worker gives its time to a request only once the request is whole (its parameters and its
// body, runner/fcgi_records.h); until then it holds the connection here, among others, and
// reads each as its bytes come. So a peer that is slow to send holds a place here, not a
// worker: the worker serves whoever has sent a whole request in the meantime.
//
// Each connection has its deadlines from its accept: its parameters within
// QEVDRK_HEAD_TIMEOUT, its whole request within QEVDRK_TIMEOUT. Their number and the bytes
// they hold together are bounded (the worker closes the oldest to make room for a newer one),
// so that no set of peers makes a worker hold more than that.
//
// A connection the web server asked to keep (FCGI_KEEP_CONN) comes back here once its request
// is answered, kept: it waits for its next request as a new connection waits for its first,
// its deadlines counted from the end of the request before (an idle one is closed after
// QEVDRK_HEAD_TIMEOUT) and, once the next request's first byte is in, from that byte.
#ifndef QEVDRK_RUNNER_FCGI_ARRIVALS_H_
#define QEVDRK_RUNNER_FCGI_ARRIVALS_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runner/fcgi_records.h"

namespace qevdrk_fcgi {

struct Arrival {
  int fd = -1;
  long long accepted_ms = 0;  // its accept; for a kept connection, see Arrivals
  bool kept = false;          // it has served a request before
  uint32_t shared = 0;        // the id the master holds its copy by; 0: it holds none
  uint64_t tag = 0;           // its epoll event's data; never reused within a worker
  bool watched = false;       // in the epoll set (a request read whole at its accept never is)
  std::unique_ptr<Connection> connection;
};

class Arrivals {
 public:
  // Tags below this are the caller's own events in the same epoll set.
  static constexpr uint64_t kFirstTag = 16;

  // The deadlines are counted from each accept: `head_ms` for the parameters, `whole_ms` for
  // the whole request.
  Arrivals(int epoll, long long head_ms, long long whole_ms)
      : epoll_(epoll), head_ms_(head_ms), whole_ms_(whole_ms) {}

  // Takes connection `fd`, accepted at `accepted_ms`; it is not watched for input yet.
  Arrival* Add(int fd, long long accepted_ms);
  // Watches `a` for input, unless it is already; false (errno set) when it cannot be.
  bool Watch(Arrival* a);
  // The connection of `tag`, or nullptr when it is no longer here.
  Arrival* Find(uint64_t tag);
  // The one to close to make room, never `but`: the one accepted first whose request is
  // arriving, else the kept connection idle the longest (nginx takes the one it used last, so
  // this is the one it is the least likely to send a request on now); nullptr when there is
  // none.
  Arrival* Oldest(const Arrival* but);
  // The one whose deadline comes first; nullptr when there is none.
  Arrival* Earliest();
  long long Deadline(const Arrival& a) const;

  // Takes `a` out and closes its connection (shut down first when it was kept, so that the
  // web server sees its end although the master may hold a copy).
  void Close(Arrival* a);
  // Keeps `a`, whose request was answered at `now_ms`, for its next request: its connection
  // Reset, watched for input. False (errno set) when it cannot be watched: the caller closes it.
  bool Keep(Arrival* a, long long now_ms);

  size_t size() const { return all_.size(); }
  // How many are kept connections, but `but`.
  long kept(const Arrival* but) const;
  bool empty() const { return all_.empty(); }
  // The bytes they hold together for their requests.
  size_t held() const;

 private:
  void Forget(Arrival* a);

  const int epoll_;
  const long long head_ms_, whole_ms_;
  uint64_t next_tag_ = kFirstTag;
  std::vector<std::unique_ptr<Arrival>> all_;  // in the order they were accepted
};

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_ARRIVALS_H_
