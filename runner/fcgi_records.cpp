/*
 * Turns the bytes arriving on one non-blocking connection into a request, and a reply into
 * records. Take feeds each chunk it reads to Consume, a state machine that can stop at any byte
 * and go on with the next chunk. Consume streams body content straight to AddBody; other records
 * are gathered whole in content_ and given to OnRecord, which sends management records to Manage
 * and parameters to ParsePairs. Only once the parameters have ended (head_done_) does FCGI_STDIN
 * count as body. Replies leave through Put and End under a deadline, while answers given during
 * reading go through SendNow, which does not wait. Reset clears the state between two requests.
 */
#include "runner/fcgi_records.h"

#include <fastcgi.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runner/body_limits.h"
#include "runner/host.h"

namespace qevdrk_fcgi {
namespace {

using qevdrk_host::kBodyDrained;
using qevdrk_host::kBodyKept;

// Management records taken on one connection: a web server asks for the values once, if at
// all; a peer that sends more is not one.
constexpr int kMaxManagement = 16;
// The most content one record holds.
constexpr size_t kMaxContent = 65535;

// Writes a length as DecodeLength reads it: one byte below 128, otherwise four bytes, high byte
// first, with the top bit set as the mark of the long form. 14 becomes 0e and 300 becomes 80 00 01
// 2c.
void AppendLength(std::string* out, size_t n) {
  if (n < 128) {
    out->push_back(static_cast<char>(n));
  } else {
    out->push_back(static_cast<char>(0x80 | ((n >> 24) & 0x7f)));
    out->push_back(static_cast<char>((n >> 16) & 0xff));
    out->push_back(static_cast<char>((n >> 8) & 0xff));
    out->push_back(static_cast<char>(n & 0xff));
  }
}

// A name-value pair's length at `p` (of `left` bytes): its byte count in `*size`, or 0 when
// the length is not all there yet.
size_t DecodeLength(const unsigned char* p, size_t left, size_t* value) {
  if (left == 0) return 0;
  if ((p[0] & 0x80) == 0) {
    *value = p[0];
    return 1;
  }
  // The long form needs all four bytes before any of them is used, so a length split between two
  // records is decoded again from its first byte when the rest has come.
  if (left < 4) return 0;
  *value = (static_cast<size_t>(p[0] & 0x7f) << 24) | (static_cast<size_t>(p[1]) << 16) |
           (static_cast<size_t>(p[2]) << 8) | p[3];
  return 4;
}

}  // namespace

// The length is cut to its low 16 bits, so the caller must keep it to 65535 or less: 300 goes out
// as 1 and 44. The memset leaves the padding length at 0, so content is followed directly by the
// next header.
void AppendHeader(std::string* out, int type, uint16_t id, size_t length) {
  FCGI_Header h;
  std::memset(&h, 0, sizeof h);
  h.version = FCGI_VERSION_1;
  h.type = static_cast<unsigned char>(type);
  h.requestIdB1 = static_cast<unsigned char>(id >> 8);
  h.requestIdB0 = static_cast<unsigned char>(id & 0xff);
  h.contentLengthB1 = static_cast<unsigned char>(length >> 8);
  h.contentLengthB0 = static_cast<unsigned char>(length & 0xff);
  out->append(reinterpret_cast<const char*>(&h), sizeof h);
}

void AppendEnd(std::string* out, uint16_t id, bool stderr_used, bool closing) {
  // An empty record closes a stream, and it has to come before END_REQUEST. With stderr and the
  // closing record the whole reply end is 40 bytes: four headers of 8, and a body of 8.
  AppendHeader(out, FCGI_STDOUT, id, 0);
  if (stderr_used) AppendHeader(out, FCGI_STDERR, id, 0);
  FCGI_EndRequestBody end;
  std::memset(&end, 0, sizeof end);
  end.protocolStatus = FCGI_REQUEST_COMPLETE;
  AppendHeader(out, FCGI_END_REQUEST, id, sizeof end);
  out->append(reinterpret_cast<const char*>(&end), sizeof end);
  if (closing) AppendHeader(out, FCGI_GET_VALUES_RESULT, FCGI_NULL_REQUEST_ID, 0);
}

long long NowMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The part below a millisecond is dropped: 12 s and 3999999 ns give 12003.
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

int SetAside(int fd) {
  const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, kAsideFrom);
  // The original stays open when the duplication fails, so the caller has a usable descriptor
  // either way and must go on with the one returned.
  if (high < 0) return fd;
  ::close(fd);
  return high;
}

// Waits for `events` on `fd` until `deadline_ms`: false when it passed or poll failed.
static bool Await(int fd, short events, long long deadline_ms) {
  for (;;) {
    // Worked out anew on each turn, so that signals and the 60 second cap on one poll do not
    // stretch the deadline. The cap also keeps the value within poll's int.
    const long long left = deadline_ms - NowMs();
    if (left <= 0) return false;
    struct pollfd p = {fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, 60000LL)));
    // An error or a hang-up on the descriptor counts as ready too; the caller's next send then
    // reports it.
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

// Closes only a body file that TakeBody has not handed over; fd_ stays the caller's.
Connection::~Connection() {
  if (body_ >= 0) ::close(body_);
}

void Connection::Reset() {
  // A record's padding may still be on its way: it is skipped as the next bytes come.
  in_record_ = padding_left_ > 0;
  header_have_ = 0;
  content_left_ = 0;
  body_record_ = false;
  content_.clear();
  management_ = 0;
  begun_ = head_done_ = keep_asked_ = past_end_ = false;
  id_ = 0;
  // Swapping with an empty string gives the memory back, which clear() need not do, so an idle
  // kept connection does not hold on to the size of its last request.
  std::string().swap(params_);
  parsed_ = 0;
  env_.Clear();
  envp_ = nullptr;
  std::string().swap(small_body_);
  if (body_ >= 0) ::close(body_);
  body_ = -1;
  body_seen_ = body_kept_ = 0;
  body_ended_ = false;
}

// Ownership moves to the caller: body_ becomes -1, so neither Reset nor the destructor closes the
// file, and a second call answers -1.
int Connection::TakeBody() {
  const int body = body_;
  body_ = -1;
  return body;
}

// Tries to send first and waits only when the socket's buffer is full, so the deadline is looked
// at only then. A false answer may leave part of a record sent, after which the stream cannot
// carry another one.
bool Connection::Send(const std::string& bytes, long long deadline_ms) {
  size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!Await(fd_, POLLOUT, deadline_ms)) return false;
  }
  return true;
}

bool Connection::SendRecord(int type, uint16_t id, const char* data, size_t n,
                            long long deadline_ms) {
  // A record's length field has 16 bits: a longer content would go out with a header that
  // claims less than follows. The callers never send more (Put cuts its data in parts).
  if (n > kMaxContent) return false;
  std::string record;
  record.reserve(FCGI_HEADER_LEN + n);
  AppendHeader(&record, type, id, n);
  record.append(data, n);
  return Send(record, deadline_ms);
}

bool Connection::SendNow(int type, uint16_t id, const char* data, size_t n) {
  if (n > kMaxContent) return false;
  std::string record;
  AppendHeader(&record, type, id, n);
  record.append(data, n);
  for (;;) {
    const ssize_t sent = ::send(fd_, record.data(), record.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    // A partial send counts as failure: the peer would take whatever is sent next as the rest of
    // this record. Both callers therefore answer with a result that ends the reading.
    return sent == static_cast<ssize_t>(record.size());
  }
}

bool Connection::Manage(std::string* why) {
  if (++management_ > kMaxManagement) {
    *why = "more than " + std::to_string(kMaxManagement) + " management records";
    return false;
  }
  std::string answer;
  int type = FCGI_GET_VALUES_RESULT;
  if (type_ == FCGI_GET_VALUES) {
    // The values asked for that this server knows (one connection, one request at a time),
    // each once however often it is asked for: the answer is one record, and three short
    // pairs always fit in it.
    const auto* p = reinterpret_cast<const unsigned char*>(content_.data());
    bool answered[3] = {false, false, false};
    size_t at = 0;
    while (at < content_.size()) {
      size_t name = 0, value = 0;
      const size_t a = DecodeLength(p + at, content_.size() - at, &name);
      const size_t b = a == 0 ? 0 : DecodeLength(p + at + a, content_.size() - at - a, &value);
      // A pair whose lengths or bytes run past the record ends the reading, and the pairs before
      // it are still answered. DecodeLength never takes more than it was given, so the
      // subtractions cannot go below zero.
      if (b == 0 || name + value > content_.size() - at - a - b) break;
      const std::string key = content_.substr(at + a + b, name);
      at += a + b + name + value;
      const int which = key == FCGI_MAX_CONNS    ? 0
                        : key == FCGI_MAX_REQS   ? 1
                        : key == FCGI_MPXS_CONNS ? 2
                                                 : -1;
      if (which < 0 || answered[which]) continue;
      answered[which] = true;
      const char* known = which == 2 ? "0" : "1";
      // Each pair is two one-byte lengths, the name and one digit: FCGI_MAX_CONNS gives 0e 01, its
      // 14 letters and "1", 17 bytes. All three pairs together take 51.
      AppendLength(&answer, key.size());
      AppendLength(&answer, 1);
      answer += key;
      answer += known;
    }
  } else {
    type = FCGI_UNKNOWN_TYPE;
    FCGI_UnknownTypeBody body;
    std::memset(&body, 0, sizeof body);
    body.type = static_cast<unsigned char>(type_);
    answer.assign(reinterpret_cast<const char*>(&body), sizeof body);
  }
  if (!SendNow(type, 0, answer.data(), answer.size())) {
    *why = "the answer to a management record could not be sent";
    return false;
  }
  return true;
}

// Works on the stream gathered so far, since a pair may be spread over several records. parsed_
// moves only past whole pairs; an unfinished one is decoded again from its lengths when more has
// come.
bool Connection::ParsePairs(const RecordLimits& limits, std::string* why) {
  const auto* p = reinterpret_cast<const unsigned char*>(params_.data());
  for (;;) {
    const size_t left = params_.size() - parsed_;
    size_t name = 0, value = 0;
    const size_t a = DecodeLength(p + parsed_, left, &name);
    const size_t b = a == 0 ? 0 : DecodeLength(p + parsed_ + a, left - a, &value);
    if (b == 0) return true;  // the lengths are not all there yet
    if (name > limits.param || value > limits.param) {
      *why = "a parameter of " + std::to_string(std::max(name, value)) +
             " bytes, past QEVDRK_MAX_PARAM (" + std::to_string(limits.param) + ")";
      return false;
    }
    // Checks the claimed end of the pair, not what has arrived. With a limit of 1048576 and
    // parsed_ at 1048000, a name of 10 and a value of 600 take 5 length bytes and would end at
    // 1048615, so the pair is refused before its bytes come.
    if (parsed_ + a + b + name + value > limits.params) {
      *why = "parameters past QEVDRK_MAX_PARAMS (" + std::to_string(limits.params) + " bytes)";
      return false;
    }
    if (left - a - b < name + value) return true;  // the pair is not all there yet
    const char* at = params_.data() + parsed_ + a + b;
    env_.Add(std::string_view(at, name), std::string_view(at + name, value));
    parsed_ += a + b + name + value;
  }
}

// Keeps bytes until kBodyKept is reached and after that only counts them: body_seen_ grows by all
// of `n`, body_kept_ by the part stored.
bool Connection::AddBody(const char* data, size_t n, std::string* why) {
  if (body_kept_ < kBodyKept) {
    const size_t keep = std::min(n, kBodyKept - body_kept_);
    // Once a file exists everything goes there, which keeps the bytes in order. With 60000 bytes
    // in memory, 10000 more would make 70000, past 65536: the file is made, the 60000 are written
    // first, then the 10000.
    if (body_ < 0 && body_kept_ + keep <= kBodyInMemory) {
      small_body_.append(data, keep);
    } else {
      if (body_ < 0) {
        // Not close-on-exec once it is the request's standard input (the worker makes it that).
        const int file = ::memfd_create("body", MFD_CLOEXEC);
        if (file < 0) {
          *why = std::string("cannot keep the body: memfd_create: ") + std::strerror(errno);
          return false;
        }
        // Stored in body_ before the first write, so that a failed write leaves the file to the
        // destructor or Reset to close.
        body_ = SetAside(file);
        if (!qevdrk_host::WriteAll(body_, small_body_.data(), small_body_.size())) {
          *why = std::string("cannot keep the body: write: ") + std::strerror(errno);
          return false;
        }
        std::string().swap(small_body_);
      }
      if (!qevdrk_host::WriteAll(body_, data, keep)) {
        *why = std::string("cannot keep the body: write: ") + std::strerror(errno);
        return false;
      }
    }
    body_kept_ += keep;
  }
  body_seen_ += n;
  return true;
}

Connection::Progress Connection::OnRecord(const RecordLimits& limits, std::string* why) {
  // Management records come first because they belong to no request and may arrive at any stage of
  // one.
  if (id_of_ == FCGI_NULL_REQUEST_ID) return Manage(why) ? Progress::kMore : Progress::kRefused;
  if (head_done_) {
    // Between the parameters and the body's end: the request's abort ends it; anything else
    // (a record of another request, a second BEGIN_REQUEST) is ignored.
    return id_of_ == id_ && type_ == FCGI_ABORT_REQUEST ? Progress::kGone : Progress::kMore;
  }
  if (!begun_ || id_of_ != id_) {
    if (type_ != FCGI_BEGIN_REQUEST) return Progress::kMore;  // of no request begun here
    // The size is checked before content_ is read as the structure below.
    if (content_.size() < sizeof(FCGI_BeginRequestBody)) {
      *why = "a BEGIN_REQUEST record too short";
      return Progress::kRefused;
    }
    FCGI_EndRequestBody end;
    std::memset(&end, 0, sizeof end);
    const auto* body = reinterpret_cast<const FCGI_BeginRequestBody*>(content_.data());
    const int role = (body->roleB1 << 8) | body->roleB0;
    if (begun_) {
      // The other request is turned down under its own id, and the one under way goes on: begun_
      // is set, so kMore is answered below. With an unknown role nothing has begun, and the
      // connection is refused once the peer has been told.
      end.protocolStatus = FCGI_CANT_MPX_CONN;  // one request per connection
    } else if (role != FCGI_RESPONDER) {
      end.protocolStatus = FCGI_UNKNOWN_ROLE;
    } else {
      begun_ = true;
      id_ = id_of_;
      keep_asked_ = (body->flags & FCGI_KEEP_CONN) != 0;
      return Progress::kMore;
    }
    if (!SendNow(FCGI_END_REQUEST, id_of_, reinterpret_cast<const char*>(&end), sizeof end)) {
      return Progress::kGone;
    }
    if (!begun_) {
      *why = "a request of role " + std::to_string(role) + ", not a responder's";
      return Progress::kRefused;
    }
    return Progress::kMore;
  }
  if (type_ == FCGI_ABORT_REQUEST) return Progress::kGone;
  if (type_ != FCGI_PARAMS) return Progress::kMore;
  if (content_.empty()) {
    // An empty FCGI_PARAMS record ends the stream; bytes past parsed_ are then a pair that can
    // never be completed.
    if (parsed_ != params_.size()) {
      *why = "a parameter cut short by the end of the parameters";
      return Progress::kRefused;
    }
    envp_ = env_.Finish();
    // The stream is released here, and may move in memory whenever it grows, so nothing in env_
    // may rely on pointers into params_.
    std::string().swap(params_);
    parsed_ = 0;
    head_done_ = true;
    return Progress::kMore;
  }
  // Pairs already taken stay in params_ until the end, so its size is that of the whole stream and
  // the limit holds for the sum of all records.
  if (params_.size() + content_.size() > limits.params) {
    *why = "parameters past QEVDRK_MAX_PARAMS (" + std::to_string(limits.params) + " bytes)";
    return Progress::kRefused;
  }
  params_ += content_;
  return ParsePairs(limits, why) ? Progress::kMore : Progress::kRefused;
}

Connection::Progress Connection::Consume(const char* data, size_t n, const RecordLimits& limits,
                                         std::string* why) {
  while (n > 0) {
    if (!in_record_) {
      // A header may come in pieces: with 3 bytes here already, at most 5 are taken, and nothing
      // is decoded before all 8 are in.
      const size_t take = std::min(n, sizeof header_ - header_have_);
      std::memcpy(header_ + header_have_, data, take);
      header_have_ += take;
      data += take;
      n -= take;
      if (header_have_ < sizeof header_) return Progress::kMore;
      header_have_ = 0;
      FCGI_Header raw;
      std::memcpy(&raw, header_, sizeof raw);
      type_ = raw.type;
      id_of_ = static_cast<uint16_t>((raw.requestIdB1 << 8) | raw.requestIdB0);
      content_left_ = (static_cast<size_t>(raw.contentLengthB1) << 8) | raw.contentLengthB0;
      padding_left_ = raw.paddingLength;
      in_record_ = true;
      // Settled once for the whole record, since its content may come over many calls. OnRecord
      // never sees a body record.
      body_record_ = head_done_ && id_of_ == id_ && type_ == FCGI_STDIN;
      content_.clear();
      if (body_record_ && content_left_ == 0) {
        body_ended_ = true;
        // The record's padding, if any; a byte past it belongs to no request yet, as a web
        // server sends the next one only after the reply.
        const size_t skip = std::min(n, padding_left_);
        // Padding still to come stays counted for Reset: of 5 bytes with 2 here, 3 are left, and
        // Reset keeps in_record_ set so that they are not read as the next header.
        padding_left_ -= skip;
        past_end_ = n > skip;
        return Progress::kComplete;
      }
      // A record without content never reaches the content branch below, so it is handled here;
      // the empty FCGI_PARAMS that ends the parameters comes this way.
      if (!body_record_ && content_left_ == 0) {
        const Progress p = OnRecord(limits, why);
        if (p != Progress::kMore) return p;
      }
    }
    if (content_left_ > 0) {
      const size_t take = std::min(n, content_left_);
      if (body_record_) {
        if (!AddBody(data, take, why)) return Progress::kRefused;
      } else {
        content_.append(data, take);  // at most 65535 bytes
      }
      data += take;
      n -= take;
      content_left_ -= take;
      // Enough of an overlong body has been read. body_ended_ stays false, so reusable() answers
      // false: the rest of the body may still be on its way.
      if (body_record_ && body_seen_ >= kBodyDrained) return Progress::kComplete;
      if (content_left_ > 0) return Progress::kMore;
      if (!body_record_) {
        const Progress p = OnRecord(limits, why);
        content_.clear();
        if (p != Progress::kMore) return p;
      }
    }
    const size_t skip = std::min(n, padding_left_);
    data += skip;
    n -= skip;
    padding_left_ -= skip;
    // The next header is looked for only after the last padding byte; with no padding that is at
    // once.
    if (padding_left_ == 0) in_record_ = false;
  }
  return Progress::kMore;
}

Connection::Progress Connection::Take(char* scratch, size_t size, size_t most,
                                      const RecordLimits& limits, std::string* why) {
  size_t taken = 0;
  // Checked before each read, so one call may take up to size - 1 bytes more than `most`. It keeps
  // a peer that never stops sending from holding the worker; kMore can then mean that bytes are
  // still waiting in the socket.
  while (taken < most) {
    const ssize_t n = ::recv(fd_, scratch, size, 0);
    if (n > 0) {
      taken += static_cast<size_t>(n);
      const Progress p = Consume(scratch, static_cast<size_t>(n), limits, why);
      if (p != Progress::kMore) return p;
      continue;
    }
    // The peer has closed its side before the request was whole, so there is nothing to serve.
    if (n == 0) return Progress::kGone;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Progress::kMore;
    return Progress::kGone;
  }
  return Progress::kMore;
}

// Cuts the data into records of at most 32768 bytes: 70000 go out as 32768, 32768 and 4464, all
// under the same deadline. With `n` at 0 nothing is sent, which matters because an empty record
// would end the stream.
bool Connection::Put(int type, const char* data, size_t n, long long deadline_ms) {
  while (n > 0) {
    const size_t take = std::min<size_t>(n, 32768);
    if (!SendRecord(type, id_, data, take, deadline_ms)) return false;
    data += take;
    n -= take;
  }
  return true;
}

bool Connection::End(bool stderr_used, bool closing, long long deadline_ms) {
  std::string records;
  // The closing record is added only when the web server asked to keep the connection; otherwise
  // it expects the close anyway.
  AppendEnd(&records, id_, stderr_used, closing && keep_asked_);
  return Send(records, deadline_ms);
}

}  // namespace qevdrk_fcgi
