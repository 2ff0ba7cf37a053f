// A worker's side of the FastCGI protocol on one accepted connection, in place of libfcgi's
// reading and writing, so that a peer can hold a worker no longer than its deadlines and make
// it allocate no more than its limits:
//   - the request is read without waiting: Take reads what has arrived and returns, so that
//     one worker reads many connections at once (runner/fcgi_arrivals.h) and gives its time to
//     a request only once all of it is in, the body too;
//   - a parameter's name and value lengths, and the parameter stream's length, are checked as
//     soon as the peer claims them, before anything is allocated for them;
//   - management records (request id 0) get their answer at once or the connection is
//     dropped, and only a few of them are taken on one connection;
//   - the reply is written under a deadline the caller gives.
// One request at a time per connection: a second BEGIN_REQUEST while one is under way is refused
// with FCGI_CANT_MPX_CONN. A request whose BEGIN_REQUEST asks for FCGI_KEEP_CONN may leave the
// connection open for the next one (Reset); without it the worker closes the connection after
// the reply. The record layouts are libfcgi's own (fastcgi.h).
#ifndef QEVDRK_RUNNER_FCGI_RECORDS_H_
#define QEVDRK_RUNNER_FCGI_RECORDS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "runner/cgi_env.h"

namespace qevdrk_fcgi {

// The monotonic clock in milliseconds, the deadlines' clock (the same in every process).
long long NowMs();

// The worker's own descriptors (connections, the bodies' memory files) are kept at this number
// or above, out of the range that the check after each request counts (runner/fcgi_handover.h),
// so that the connections a worker holds while a request runs are not taken for its leaks.
constexpr int kAsideFrom = 256;
// Moves `fd` to the lowest free number from kAsideFrom on, close-on-exec, and closes the
// original: answers the new number, or `fd` itself when none is free up there.
int SetAside(int fd);

struct RecordLimits {
  size_t param = 65536;     // QEVDRK_MAX_PARAM: a parameter's name, or its value
  size_t params = 1048576;  // QEVDRK_MAX_PARAMS: the parameter stream, length bytes included
};

class Connection {
 public:
  // `fd` is an accepted, non-blocking connection; the caller keeps it and closes it.
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Progress {
    kMore,      // all that has arrived is taken; the request is not whole yet
    kComplete,  // the parameters and the body are in (the body up to qevdrk_host::kBodyDrained)
    kGone,      // the peer closed, broke off or aborted, or the connection failed
    kRefused,   // the peer broke a limit or the protocol; `why` says how
  };
  // Reads what the peer has sent so far, up to about `most` bytes, without waiting: records
  // are taken as they come, management records answered on the way, the parameters kept, the
  // body's first qevdrk_host::kBodyKept bytes kept (in memory up to kBodyInMemory, in a memory
  // file of its own past that) and the rest up to kBodyDrained dropped. `scratch` (of `size` bytes)
  // is the caller's, for the reads.
  Progress Take(char* scratch, size_t size, size_t most, const RecordLimits& limits,
                std::string* why);

  // Whether the request's parameters are all in (only its body may be missing).
  bool head_done() const { return head_done_; }
  // Whether nothing of a request has come yet: a new connection, or a kept one between its
  // requests.
  bool idle() const { return !begun_ && !in_record_ && header_have_ == 0; }
  // Whether the web server asked to keep the connection after this request (FCGI_KEEP_CONN).
  bool keep_asked() const { return keep_asked_; }
  // Whether the connection can carry another request once this one is answered: it was asked
  // for, the request was read to the end of its body (not cut at qevdrk_host::kBodyDrained)
  // and nothing came after it (a web server sends the next request only after the reply).
  bool reusable() const { return keep_asked_ && body_ended_ && !past_end_; }
  // Forgets the request just served, for the next one on the same connection. The body's
  // memory file must have been taken (TakeBody).
  void Reset();
  // The bytes it holds for its request: parameters, the record in hand, the body kept.
  size_t held() const { return params_.size() + env_.bytes() + content_.size() + body_kept_; }

  uint16_t request_id() const { return id_; }
  // The parameters as "NAME=VALUE" strings, null-terminated; valid while this object lives.
  char** envp() { return envp_; }
  // The memory file holding the body, at its end, or -1 when the body is in memory (or no body
  // byte came); the caller's to close from then on.
  int TakeBody();
  // The body kept in memory, when TakeBody gives -1.
  const std::string& small_body() const { return small_body_; }

  // A body of at most this many bytes is kept in memory, and written into the worker's own
  // standard input when its request is served: no memory file of its own.
  static constexpr size_t kBodyInMemory = 65536;

  // Sends `n` bytes of FCGI_STDOUT or FCGI_STDERR as records; false when that failed or
  // `deadline_ms` passed.
  bool Put(int type, const char* data, size_t n, long long deadline_ms);
  // Ends the request: the end of stdout (and of stderr, when `stderr_used`) and END_REQUEST.
  // `closing`: the connection is closed after it although the web server asked to keep it;
  // an empty FCGI_GET_VALUES_RESULT then follows the END_REQUEST in the same write. nginx
  // puts a connection back into its pool only when the END_REQUEST is the last byte it read
  // (and closes an idle pooled one that has anything to read), so it never sends another
  // request on a connection the worker is closing, which it would answer with a 502 (a POST
  // already sent is not retried). Any other server reads a management record it did not ask
  // for, with nothing in it, and the end of the connection.
  bool End(bool stderr_used, bool closing, long long deadline_ms);

 private:
  // Takes `n` bytes that arrived; answers kMore while more are wanted.
  Progress Consume(const char* data, size_t n, const RecordLimits& limits, std::string* why);
  // A whole record that is not the body's: its header in type_, id_of_, its content in content_.
  Progress OnRecord(const RecordLimits& limits, std::string* why);
  bool AddBody(const char* data, size_t n, std::string* why);
  bool Send(const std::string& bytes, long long deadline_ms);
  bool SendRecord(int type, uint16_t id, const char* data, size_t n, long long deadline_ms);
  // Sends one short record at once, or fails: an answer that does not go out whole now is
  // the peer's failure to read, and no worker waits for it.
  bool SendNow(int type, uint16_t id, const char* data, size_t n);
  // Answers the management record in content_; false when it could not, or the peer sent too
  // many.
  bool Manage(std::string* why);
  // Takes the parameter pairs complete in params_ from parsed_ on; false (with `why`) when a
  // claimed length breaks a limit.
  bool ParsePairs(const RecordLimits& limits, std::string* why);

  const int fd_;
  // The record being read: its header's bytes so far, then what is left of its content and
  // padding.
  unsigned char header_[8] = {};
  size_t header_have_ = 0;
  bool in_record_ = false;
  int type_ = 0;
  uint16_t id_of_ = 0;
  size_t content_left_ = 0, padding_left_ = 0;
  bool body_record_ = false;  // the record in hand is the request's body: not kept in content_
  std::string content_;
  int management_ = 0;
  bool begun_ = false;
  bool head_done_ = false;
  bool keep_asked_ = false;
  bool past_end_ = false;  // bytes came after the end of the request's body
  uint16_t id_ = 0;
  std::string params_;              // the parameter stream so far
  size_t parsed_ = 0;               // how much of it is taken as pairs
  qevdrk_env::CgiEnvironment env_;  // the pairs taken so far
  char** envp_ = nullptr;           // once the parameters are all in
  std::string small_body_;          // the body while it is at most kBodyInMemory bytes
  int body_ = -1;                   // the body's memory file, once it is larger
  size_t body_seen_ = 0, body_kept_ = 0;
  bool body_ended_ = false;
};

// Appends the header of a record of `type` for request `id` with `length` bytes of content.
void AppendHeader(std::string* out, int type, uint16_t id, size_t length);
// Appends the records that end request `id` with FCGI_REQUEST_COMPLETE: the end of stdout (and
// of stderr, when `stderr_used`), END_REQUEST, and when `closing` the empty management record
// that tells a web server keeping connections not to keep this one (Connection::End).
void AppendEnd(std::string* out, uint16_t id, bool stderr_used, bool closing);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_RECORDS_H_
