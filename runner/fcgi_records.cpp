#include "runner/fcgi_records.h"

#include <fastcgi.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace qevdrk_fcgi {
namespace {

// Management records taken on one connection: a web server asks for the values once, if at
// all; a peer that sends more is not one.
constexpr int kMaxManagement = 16;
// How long a management record's answer may take to go out; past it the connection is dropped.
constexpr long long kManagementMs = 1000;
// The most content one record holds.
constexpr size_t kMaxContent = 65535;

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
  if (left < 4) return 0;
  *value = (static_cast<size_t>(p[0] & 0x7f) << 24) | (static_cast<size_t>(p[1]) << 16) |
           (static_cast<size_t>(p[2]) << 8) | p[3];
  return 4;
}

}  // namespace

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

long long NowMs() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits for `events` on `fd` until `deadline_ms`: false when it passed (`*timed_out` set) or
// poll failed.
static bool Await(int fd, short events, long long deadline_ms, bool* timed_out) {
  for (;;) {
    const long long left = deadline_ms - NowMs();
    if (left <= 0) {
      *timed_out = true;
      return false;
    }
    struct pollfd p = {fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, 60000LL)));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool Connection::Fill(long long deadline_ms) {
  at_ = end_ = 0;
  for (;;) {
    const ssize_t n = ::recv(fd_, in_, sizeof in_, 0);
    if (n > 0) {
      end_ = static_cast<size_t>(n);
      return true;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!Await(fd_, POLLIN, deadline_ms, &timed_out_)) return false;
  }
}

bool Connection::Read(char* out, size_t n, long long deadline_ms) {
  while (n > 0) {
    if (at_ == end_ && !Fill(deadline_ms)) return false;
    const size_t take = std::min(n, end_ - at_);
    std::memcpy(out, in_ + at_, take);
    at_ += take;
    out += take;
    n -= take;
  }
  return true;
}

bool Connection::Skip(size_t n, long long deadline_ms) {
  while (n > 0) {
    if (at_ == end_ && !Fill(deadline_ms)) return false;
    const size_t take = std::min(n, end_ - at_);
    at_ += take;
    n -= take;
  }
  return true;
}

bool Connection::ReadHeader(Header* h, long long deadline_ms) {
  FCGI_Header raw;
  if (!Read(reinterpret_cast<char*>(&raw), sizeof raw, deadline_ms)) return false;
  h->type = raw.type;
  h->id = static_cast<uint16_t>((raw.requestIdB1 << 8) | raw.requestIdB0);
  h->length = (static_cast<size_t>(raw.contentLengthB1) << 8) | raw.contentLengthB0;
  h->padding = raw.paddingLength;
  return true;
}

bool Connection::ReadContent(const Header& h, long long deadline_ms) {
  content_.resize(h.length);  // at most 65535 bytes
  return Read(&content_[0], h.length, deadline_ms) && Skip(h.padding, deadline_ms);
}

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
    if (!Await(fd_, POLLOUT, deadline_ms, &timed_out_)) return false;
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

bool Connection::Manage(const Header& h, long long deadline_ms, std::string* why) {
  if (++management_ > kMaxManagement) {
    *why = "more than " + std::to_string(kMaxManagement) + " management records";
    return false;
  }
  std::string answer;
  int type = FCGI_GET_VALUES_RESULT;
  if (h.type == FCGI_GET_VALUES) {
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
      AppendLength(&answer, key.size());
      AppendLength(&answer, 1);
      answer += key;
      answer += known;
    }
  } else {
    type = FCGI_UNKNOWN_TYPE;
    FCGI_UnknownTypeBody body;
    std::memset(&body, 0, sizeof body);
    body.type = static_cast<unsigned char>(h.type);
    answer.assign(reinterpret_cast<const char*>(&body), sizeof body);
  }
  if (!SendRecord(type, 0, answer.data(), answer.size(),
                  std::min(deadline_ms, NowMs() + kManagementMs))) {
    *why = "the answer to a management record could not be sent";
    return false;
  }
  return true;
}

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
    if (parsed_ + a + b + name + value > limits.params) {
      *why = "parameters past QEVDRK_MAX_PARAMS (" + std::to_string(limits.params) + " bytes)";
      return false;
    }
    if (left - a - b < name + value) return true;  // the pair is not all there yet
    const char* at = params_.data() + parsed_ + a + b;
    std::string pair;
    pair.reserve(name + value + 1);
    pair.append(at, name);
    pair.push_back('=');
    pair.append(at + name, value);
    pairs_.push_back(std::move(pair));
    parsed_ += a + b + name + value;
  }
}

Connection::Head Connection::ReadHead(long long deadline_ms, const RecordLimits& limits,
                                      std::string* why) {
  bool begun = false;
  for (;;) {
    Header h;
    if (!ReadHeader(&h, deadline_ms) || !ReadContent(h, deadline_ms)) {
      return timed_out_ ? Head::kTimedOut : Head::kGone;
    }
    if (h.id == FCGI_NULL_REQUEST_ID) {
      if (!Manage(h, deadline_ms, why)) return timed_out_ ? Head::kTimedOut : Head::kRefused;
      continue;
    }
    if (!begun || h.id != id_) {
      if (h.type != FCGI_BEGIN_REQUEST) continue;  // of no request begun here: ignored
      if (content_.size() < sizeof(FCGI_BeginRequestBody)) {
        *why = "a BEGIN_REQUEST record too short";
        return Head::kRefused;
      }
      FCGI_EndRequestBody end;
      std::memset(&end, 0, sizeof end);
      const auto* body = reinterpret_cast<const FCGI_BeginRequestBody*>(content_.data());
      const int role = (body->roleB1 << 8) | body->roleB0;
      if (begun) {
        end.protocolStatus = FCGI_CANT_MPX_CONN;  // one request per connection
      } else if (role != FCGI_RESPONDER) {
        end.protocolStatus = FCGI_UNKNOWN_ROLE;
      } else {
        begun = true;
        id_ = h.id;
        continue;
      }
      if (!SendRecord(FCGI_END_REQUEST, h.id, reinterpret_cast<const char*>(&end), sizeof end,
                      std::min(deadline_ms, NowMs() + kManagementMs))) {
        return timed_out_ ? Head::kTimedOut : Head::kGone;
      }
      if (!begun) {
        *why = "a request of role " + std::to_string(role) + ", not a responder's";
        return Head::kRefused;
      }
      continue;
    }
    if (h.type == FCGI_ABORT_REQUEST) return Head::kGone;
    if (h.type != FCGI_PARAMS) continue;
    if (h.length == 0) {
      if (parsed_ != params_.size()) {
        *why = "a parameter cut short by the end of the parameters";
        return Head::kRefused;
      }
      envp_.clear();
      for (std::string& pair : pairs_) envp_.push_back(&pair[0]);
      envp_.push_back(nullptr);
      std::string().swap(params_);
      return Head::kRequest;
    }
    if (params_.size() + h.length > limits.params) {
      *why = "parameters past QEVDRK_MAX_PARAMS (" + std::to_string(limits.params) + " bytes)";
      return Head::kRefused;
    }
    params_ += content_;
    if (!ParsePairs(limits, why)) return Head::kRefused;
  }
}

long Connection::ReadBody(char* data, size_t n, long long deadline_ms) {
  while (body_left_ == 0) {
    if (body_ended_) return 0;
    if (body_padding_ > 0 && !Skip(body_padding_, deadline_ms)) return -1;
    body_padding_ = 0;
    Header h;
    if (!ReadHeader(&h, deadline_ms)) return -1;
    if (h.id == id_ && h.type == FCGI_STDIN) {
      body_left_ = h.length;
      body_padding_ = h.padding;
      body_ended_ = h.length == 0;
      continue;
    }
    if (!ReadContent(h, deadline_ms)) return -1;
    std::string why;
    if (h.id == FCGI_NULL_REQUEST_ID && !Manage(h, deadline_ms, &why)) return -1;
    if (h.id == id_ && h.type == FCGI_ABORT_REQUEST) return -1;
  }
  if (body_ended_) return 0;
  if (at_ == end_ && !Fill(deadline_ms)) return -1;
  const size_t take = std::min({n, body_left_, end_ - at_});
  std::memcpy(data, in_ + at_, take);
  at_ += take;
  body_left_ -= take;
  return static_cast<long>(take);
}

bool Connection::Put(int type, const char* data, size_t n, long long deadline_ms) {
  while (n > 0) {
    const size_t take = std::min<size_t>(n, 32768);
    if (!SendRecord(type, id_, data, take, deadline_ms)) return false;
    data += take;
    n -= take;
  }
  return true;
}

bool Connection::End(bool stderr_used, long long deadline_ms) {
  std::string records;
  AppendHeader(&records, FCGI_STDOUT, id_, 0);
  if (stderr_used) AppendHeader(&records, FCGI_STDERR, id_, 0);
  FCGI_EndRequestBody end;
  std::memset(&end, 0, sizeof end);
  end.protocolStatus = FCGI_REQUEST_COMPLETE;
  AppendHeader(&records, FCGI_END_REQUEST, id_, sizeof end);
  records.append(reinterpret_cast<const char*>(&end), sizeof end);
  return Send(records, deadline_ms);
}

}  // namespace qevdrk_fcgi
