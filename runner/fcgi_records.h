// A worker's side of the FastCGI protocol on one accepted connection, in place of libfcgi's
// reading and writing, so that a peer can hold a worker no longer than its deadlines and make
// it allocate no more than its limits:
//   - every read and every write waits at most until a deadline the caller gives;
//   - a parameter's name and value lengths, and the parameter stream's length, are checked as
//     soon as the peer claims them, before anything is allocated for them;
//   - management records (request id 0) get their answer at once or the connection is
//     dropped, and only a few of them are taken on one connection.
// One request per connection: the worker closes it after the reply (FCGI_KEEP_CONN is not
// honoured, as with libfcgi in this runner before), and a second request on it is refused with
// FCGI_CANT_MPX_CONN. The record layouts are libfcgi's own (fastcgi.h).
#ifndef QEVDRK_RUNNER_FCGI_RECORDS_H_
#define QEVDRK_RUNNER_FCGI_RECORDS_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qevdrk_fcgi {

// The monotonic clock in milliseconds, the deadlines' clock.
long long NowMs();

struct RecordLimits {
  size_t param = 65536;     // QEVDRK_MAX_PARAM: a parameter's name, or its value
  size_t params = 1048576;  // QEVDRK_MAX_PARAMS: the parameter stream, length bytes included
};

class Connection {
 public:
  // `fd` is an accepted, non-blocking connection; the caller keeps it and closes it.
  explicit Connection(int fd) : fd_(fd) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  enum class Head {
    kRequest,   // a request's parameters are read whole: request_id() and envp() hold them
    kGone,      // the peer closed, broke off or aborted, or the connection failed
    kTimedOut,  // the deadline passed first
    kRefused,   // the peer broke a limit or the protocol; `why` says how
  };
  // Reads records up to the end of a request's parameters, answering management records on
  // the way; by `deadline_ms` (NowMs's clock).
  Head ReadHead(long long deadline_ms, const RecordLimits& limits, std::string* why);

  uint16_t request_id() const { return id_; }
  // The parameters as "NAME=VALUE" strings, null-terminated; valid while this object lives.
  char** envp() { return envp_.data(); }

  // Reads up to `n` bytes of the body: the count, 0 at the body's end, -1 when the peer
  // closed, broke off or aborted, the connection failed or `deadline_ms` passed.
  long ReadBody(char* data, size_t n, long long deadline_ms);

  // Sends `n` bytes of FCGI_STDOUT or FCGI_STDERR as records; false when that failed or
  // `deadline_ms` passed.
  bool Put(int type, const char* data, size_t n, long long deadline_ms);
  // Ends the request: the end of stdout (and of stderr, when `stderr_used`) and END_REQUEST.
  bool End(bool stderr_used, long long deadline_ms);

 private:
  struct Header {
    int type = 0;
    uint16_t id = 0;
    size_t length = 0;
    size_t padding = 0;
  };
  bool Fill(long long deadline_ms);
  bool Read(char* out, size_t n, long long deadline_ms);
  bool Skip(size_t n, long long deadline_ms);
  bool ReadHeader(Header* h, long long deadline_ms);
  bool ReadContent(const Header& h, long long deadline_ms);
  bool Send(const std::string& bytes, long long deadline_ms);
  bool SendRecord(int type, uint16_t id, const char* data, size_t n, long long deadline_ms);
  // Answers management record `h` (content in content_) within a short bound; false when it
  // could not, or the peer sent too many.
  bool Manage(const Header& h, long long deadline_ms, std::string* why);
  // Takes the parameter pairs complete in params_ from parsed_ on; false (with `why`) when a
  // claimed length breaks a limit.
  bool ParsePairs(const RecordLimits& limits, std::string* why);

  const int fd_;
  char in_[16384];
  size_t at_ = 0, end_ = 0;
  bool timed_out_ = false;
  std::string content_;
  int management_ = 0;
  uint16_t id_ = 0;
  std::string params_;  // the parameter stream so far
  size_t parsed_ = 0;   // how much of it is taken as pairs
  std::vector<std::string> pairs_;
  std::vector<char*> envp_;
  size_t body_left_ = 0, body_padding_ = 0;
  bool body_ended_ = false;
};

// Appends the header of a record of `type` for request `id` with `length` bytes of content.
void AppendHeader(std::string* out, int type, uint16_t id, size_t length);

}  // namespace qevdrk_fcgi

#endif  // QEVDRK_RUNNER_FCGI_RECORDS_H_
