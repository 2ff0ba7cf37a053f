// The fast mode's HTTP listener (runner/http_listener.h): a worker's loop around
// libmicrohttpd, and the master's listening socket.
#include "runner/http_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <unordered_set>
#include <vector>

#include "runner/body_limits.h"
#include "runner/cgi_env.h"
#include "runner/fcgi_channel.h"
#include "runner/fcgi_log.h"
#include "runner/fcgi_records.h"
#include "runner/fcgi_shared.h"
#include "runner/http_reply.h"

namespace qevdrk_http {
namespace {

using qevdrk_fcgi::Board;
using qevdrk_fcgi::NowMs;
using qevdrk_fcgi::Report;

// Connections one worker holds at most: each is a descriptor above Handover::kScanned and up
// to kConnectionMemory of the library's, plus the body it keeps. Clients beyond it wait in the
// listening socket's backlog for a worker with room.
constexpr unsigned kMaxConnections = 512;
static_assert(kMaxConnections <= qevdrk_fcgi::kMostConnections,
              "the master has room for a copy of each");
// The library's memory for one connection: the request line and the headers must fit in it
// with its read buffer (nginx's large_client_header_buffers, 4 x 8 KiB, is of this order); a
// request with more gets 431 (or 414 for its line) from the library.
constexpr size_t kConnectionMemory = 64 * 1024;
// The body bytes one worker keeps for its connections together: a connection whose body would
// take it past this is closed.
constexpr size_t kMaxHeld = 8 * qevdrk_host::kBodyKept;
// Connections taken from the listening socket at one wake-up, at most.
constexpr int kAcceptsAtOnce = 16;
// How often the deadlines are looked at, in milliseconds.
constexpr int kExpiryMs = 250;
constexpr uint64_t kListenTag = 1;
constexpr uint64_t kControlTag = 2;
constexpr uint64_t kLibraryTag = 3;
// The origins a worker reads, below the panel root (its working directory).
constexpr char kOriginsFile[] = "etc/cors-origins.conf";

// The allowed origins of the CORS preflight and the replies of /metric: the lines of
// deploy/nginx-fast.conf's map, `"https://www.example.com" $http_origin;` (an exact origin,
// compared without regard to case, as nginx's map does) or `~REGEX $http_origin;` (`~*` for
// one without regard to case), quoted or not.
class Origins {
 public:
  void Read(const char* path) {
    std::ifstream in(path);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      const size_t first = line.find_first_not_of(" \t\r");
      if (first == std::string::npos || line[first] == '#') continue;
      line.erase(0, first);
      std::string key;
      size_t at = 0;
      if (line[0] == '"' || line[0] == '\'') {
        const size_t close = line.find(line[0], 1);
        if (close == std::string::npos) {
          Skip(path, number, line);
          continue;
        }
        key = line.substr(1, close - 1);
        at = close + 1;
      } else {
        at = line.find_first_of(" \t");
        key = line.substr(0, at);
      }
      const size_t value = at == std::string::npos ? at : line.find_first_not_of(" \t", at);
      if (key.empty() || value == std::string::npos ||
          line.compare(value, std::string::npos, "$http_origin;") != 0) {
        Skip(path, number, line);
        continue;
      }
      try {
        if (key.compare(0, 2, "~*") == 0) {
          patterns_.emplace_back(key.substr(2), std::regex::ECMAScript | std::regex::icase);
        } else if (key[0] == '~') {
          patterns_.emplace_back(key.substr(1), std::regex::ECMAScript);
        } else {
          exact_.push_back(key);
        }
      } catch (const std::regex_error&) {
        Skip(path, number, line);
      }
    }
  }

  bool Allows(const char* origin) const {
    if (origin == nullptr || *origin == '\0') return false;
    for (const std::string& each : exact_) {
      if (::strcasecmp(each.c_str(), origin) == 0) return true;
    }
    for (const std::regex& each : patterns_) {
      if (std::regex_search(origin, each)) return true;
    }
    return false;
  }

 private:
  static void Skip(const char* path, int number, const std::string& line) {
    Report(std::string(path) + ":" + std::to_string(number) +
           ": not an origin line (\"https://host\" $http_origin; or ~REGEX $http_origin;), "
           "left out: " +
           line);
  }

  std::vector<std::string> exact_;
  std::vector<std::regex> patterns_;
};

enum class Route { kMetric, kHealth };

// One request on a connection, from its request line to its reply.
struct Request {
  std::string uri;  // as the request line gives it: path and query, undecoded
  long long started_ms = 0;
  bool begun = false;     // the access handler has seen its head
  bool answered = false;  // its reply is queued
  unsigned own = 0;       // the status of a reply of the listener's own, or 0: the plug-in's
  Route route = Route::kMetric;
  std::string body;  // its first qevdrk_host::kBodyKept bytes
  size_t body_size = 0;
};

// One connection: its addresses as the CGI variables give them, and its request.
struct Peer {
  std::string remote_addr, remote_port, server_addr, server_port;
  int fd = -1;
  uint32_t shared = 0;    // the id the master holds its copy by, once a request came on it
  long long idle_ms = 0;  // since its accept, or the end of its request before
  bool cut = false;       // shut down for its deadline
  bool busy = false;      // a request is in progress: from its request line to its reply's end
  Request request;
};

void Numeric(const struct sockaddr* address, socklen_t size, std::string* host, std::string* port) {
  char h[NI_MAXHOST], p[NI_MAXSERV];
  if (address != nullptr && ::getnameinfo(address, size, h, sizeof h, p, sizeof p,
                                          NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    *host = h;
    *port = p;
  }
}

class HttpWorker {
 public:
  HttpWorker(const qevdrk_fcgi::WorkerStart& start, qevdrk_fcgi::Handover* handover,
             qevdrk_host::Entry entry)
      : start_(start),
        s_(*start.settings),
        handover_(handover),
        entry_(entry),
        master_(start.channel.messages) {}
  [[noreturn]] void Run();

 private:
  // The library's callbacks.
  static MHD_Result OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method,
                             const char* version, const char* data, size_t* size, void** context);
  static void* OnRequestLine(void* cls, const char* uri, MHD_Connection* c);
  static void OnCompleted(void* cls, MHD_Connection* c, void** context,
                          MHD_RequestTerminationCode why);
  static void OnConnection(void* cls, MHD_Connection* c, void** context,
                           MHD_ConnectionNotificationCode what);

  // The head of a request is in: answers it at once (preflight, refusals) or waits for its body.
  MHD_Result Begin(MHD_Connection* c, Peer* peer, const char* url, const char* method);
  // The listener's own reply (the preflight, 403, 404, 413) to the request of `peer`.
  MHD_Result Answer(MHD_Connection* c, const Peer& peer);
  MHD_Result TakeBody(Peer* peer, const char* data, size_t* size);
  // The body is whole: the plug-in's turn.
  MHD_Result Serve(MHD_Connection* c, Peer* peer, const char* method, const char* version);
  // The request's CGI environment, in env_: valid until the next request's.
  char** Environment(MHD_Connection* c, const Peer& peer, const char* method, const char* version);
  MHD_Result Reply(MHD_Connection* c, const Peer& peer, unsigned status, const char* type,
                   const std::string& body,
                   const std::vector<std::pair<std::string, std::string>>& headers);
  void Forget(Request* r);
  // Cuts the connections past their deadlines: a request's head within QEVDRK_HEAD_TIMEOUT of
  // the accept (or of the request before), its body within QEVDRK_TIMEOUT of its head. The
  // library's own timeout is for silence; this one also holds for a peer that sends a byte at
  // a time. A cut connection is shut down, and the library closes it as it reads its end.
  void Expire();

  void TellMaster(qevdrk_fcgi::Kind kind, uint32_t serial = 0, uint32_t reason = 0);
  // Leaves when the master is gone (`told` false): nobody would supervise this worker.
  void Heard(bool told);
  void Heed();
  void Take();
  // Whether the listening socket is in the epoll set: while the worker takes connections and
  // has room for another.
  void Listen();
  // From now on every reply closes its connection; the worker leaves once it holds none.
  void StartLeaving();
  [[noreturn]] void Leave();

  const qevdrk_fcgi::WorkerStart& start_;
  const qevdrk_fcgi::Settings& s_;
  qevdrk_fcgi::Handover* handover_;
  qevdrk_host::Entry entry_;
  qevdrk_fcgi::MasterLink master_;
  MHD_Daemon* daemon_ = nullptr;
  int epoll_ = -1;
  Origins origins_;
  bool taking_ = true;
  bool listening_ = false;
  bool leaving_ = false;
  long long leave_by_ms_ = 0;
  bool leave_now_ = false;
  const Request* abandon_after_ = nullptr;  // a request that left the worker unfit: its reply
  std::unordered_set<Peer*> peers_;
  long long next_expiry_ms_ = 0;
  size_t connections_ = 0;
  size_t held_ = 0;
  uint32_t serial_ = 0;
  long served_ = 0;
  std::string name_ = "worker " + std::to_string(::getpid());
  const std::string document_root_ = s_.root + "/www";
  qevdrk_env::CgiEnvironment env_;
};

void HttpWorker::TellMaster(qevdrk_fcgi::Kind kind, uint32_t serial, uint32_t reason) {
  Heard(master_.Tell(kind, serial, reason));
}

void HttpWorker::Heard(bool told) {
  if (told) return;
  Report(name_ + ": cannot reach the master (sendmsg: " + std::strerror(errno) + "); leaving");
  ::_exit(0);
}

void HttpWorker::Leave() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);  // shuts the connections it holds down
  ::_exit(0);
}

void HttpWorker::StartLeaving() {
  if (leaving_) return;
  leaving_ = true;
  taking_ = false;
  // No connection is closed under a client that may be sending its next request on it: each
  // gets its next reply (the request already on its way, or the next one), with "Connection:
  // close", and a kept connection that stays idle is closed at its deadline for a head. A
  // worker that still holds one after a request's time leaves all the same.
  leave_by_ms_ = NowMs() + s_.timeout_seconds * 1000LL;
  Listen();
}

void HttpWorker::Listen() {
  const long left = s_.max_requests - served_;
  const bool room = taking_ && left > 0 &&
                    connections_ < std::min<size_t>(kMaxConnections, static_cast<size_t>(left));
  if (room == listening_) return;
  struct epoll_event ev = {EPOLLIN | EPOLLEXCLUSIVE, {}};
  ev.data.u64 = kListenTag;
  // EPOLLEXCLUSIVE cannot be modified, only added and deleted.
  if (::epoll_ctl(epoll_, room ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, start_.listen, &ev) != 0) {
    Report(name_ + ": epoll_ctl for the listening socket: " + std::strerror(errno));
    Leave();
  }
  listening_ = room;
}

void HttpWorker::Heed() {
  char words[64];
  const ssize_t n = ::read(start_.channel.control, words, sizeof words);
  if (n < 0 && errno == EINTR) return;
  if (n <= 0) {  // the master is gone
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, start_.channel.control, nullptr);
    StartLeaving();
    return;
  }
  if (std::memchr(words, qevdrk_fcgi::kGo, static_cast<size_t>(n)) != nullptr) {
    StartLeaving();
    return;
  }
  TellMaster(qevdrk_fcgi::kAlive);
}

void HttpWorker::Take() {
  for (int i = 0; i < kAcceptsAtOnce && listening_; ++i) {
    struct sockaddr_storage peer;
    socklen_t size = sizeof peer;
    const int accepted = ::accept4(start_.listen, reinterpret_cast<struct sockaddr*>(&peer), &size,
                                   SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) return;  // none waits, or another worker took it
    // Out of the range that the check after each request counts (runner/fcgi_handover.h).
    const int fd = qevdrk_fcgi::SetAside(accepted);
    // The library closes the connection itself when it cannot take it.
    if (MHD_add_connection(daemon_, fd, reinterpret_cast<struct sockaddr*>(&peer), size) !=
        MHD_YES) {
      Report(name_ + ": the HTTP library refused a connection: " + std::strerror(errno));
    }
    Listen();
  }
}

void HttpWorker::OnConnection(void* cls, MHD_Connection* c, void** context,
                              MHD_ConnectionNotificationCode what) {
  auto* w = static_cast<HttpWorker*>(cls);
  if (what == MHD_CONNECTION_NOTIFY_STARTED) {
    auto* peer = new Peer;
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS)) {
      const struct sockaddr* address = info->client_addr;
      Numeric(
          address,
          address->sa_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in),
          &peer->remote_addr, &peer->remote_port);
    }
    if (const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD)) {
      peer->fd = info->connect_fd;
      struct sockaddr_storage local;
      socklen_t size = sizeof local;
      if (::getsockname(peer->fd, reinterpret_cast<struct sockaddr*>(&local), &size) == 0) {
        Numeric(reinterpret_cast<struct sockaddr*>(&local), size, &peer->server_addr,
                &peer->server_port);
      }
    }
    peer->idle_ms = NowMs();
    *context = peer;
    w->peers_.insert(peer);
    ++w->connections_;
    return;
  }
  auto* peer = static_cast<Peer*>(*context);
  if (peer == nullptr) return;
  // The library shuts down only its writing end before it closes the connection, and the
  // master may hold a copy of it: shut down for reading too, so that a request the peer sends
  // after all is refused at once (a reset: the peer connects again) rather than left unread.
  // The library closes the descriptor after this call; the master's copy goes with the
  // worker's next message.
  ::shutdown(peer->fd, SHUT_RDWR);
  w->Heard(w->master_.Gone(peer->shared));
  if (&peer->request == w->abandon_after_) w->leave_now_ = true;
  w->Forget(&peer->request);
  w->peers_.erase(peer);
  delete peer;
  *context = nullptr;
  --w->connections_;
  w->Listen();
}

void* HttpWorker::OnRequestLine(void* cls, const char* uri, MHD_Connection* c) {
  auto* w = static_cast<HttpWorker*>(cls);
  const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  auto* peer = info != nullptr ? static_cast<Peer*>(info->socket_context) : nullptr;
  if (peer == nullptr) return nullptr;
  w->Forget(&peer->request);
  peer->request.uri = uri;
  peer->request.started_ms = NowMs();
  peer->busy = true;
  return peer;
}

void HttpWorker::OnCompleted(void* cls, MHD_Connection*, void** context,
                             MHD_RequestTerminationCode) {
  auto* w = static_cast<HttpWorker*>(cls);
  auto* peer = static_cast<Peer*>(*context);
  if (peer == nullptr) return;
  if (&peer->request == w->abandon_after_) w->leave_now_ = true;
  w->Forget(&peer->request);
  peer->busy = false;
  peer->idle_ms = NowMs();
  *context = nullptr;
}

void HttpWorker::Forget(Request* r) {
  held_ -= r->body.size();
  std::string().swap(r->body);
  r->body_size = 0;
  r->begun = r->answered = false;
  r->own = 0;
}

MHD_Result HttpWorker::OnAccess(void* cls, MHD_Connection* c, const char* url, const char* method,
                                const char* version, const char* data, size_t* size,
                                void** context) {
  auto* w = static_cast<HttpWorker*>(cls);
  auto* peer = static_cast<Peer*>(*context);
  if (peer == nullptr) return MHD_NO;
  Request& r = peer->request;
  if (!r.begun) {
    r.begun = true;
    return w->Begin(c, peer, url, method);
  }
  if (r.answered) {  // the body of a request refused already is not kept
    *size = 0;
    return MHD_YES;
  }
  if (*size > 0) return w->TakeBody(peer, data, size);
  if (r.own != 0) {
    r.answered = true;
    return w->Answer(c, *peer);
  }
  return w->Serve(c, peer, method, version);
}

MHD_Result HttpWorker::Answer(MHD_Connection* c, const Peer& peer) {
  const std::vector<std::pair<std::string, std::string>> none;
  switch (peer.request.own) {
    case 204: {
      // The preflight, answered as deploy/nginx-fast.conf answers it: only these headers.
      std::vector<std::pair<std::string, std::string>> cors;
      const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
      if (origins_.Allows(origin)) cors.emplace_back("Access-Control-Allow-Origin", origin);
      cors.emplace_back("Access-Control-Allow-Methods", "POST");
      cors.emplace_back("Access-Control-Allow-Headers",
                        "Authorization, Content-Type, Content-Encoding");
      cors.emplace_back("Access-Control-Max-Age", "600");
      cors.emplace_back("Vary", "Origin");
      return Reply(c, peer, 204, nullptr, "", cors);
    }
    case 403:
      return Reply(c, peer, 403, "text/plain", "Forbidden\n", none);
    case 404:
      return Reply(c, peer, 404, "text/plain", "Not Found\n", none);
    default:
      return Reply(c, peer, 413, "text/plain", "Request Entity Too Large\n", none);
  }
}

MHD_Result HttpWorker::Begin(MHD_Connection* c, Peer* peer, const char* url, const char* method) {
  Request& r = peer->request;
  if (std::strcmp(url, "/metric/health") == 0) {
    r.route = Route::kHealth;
  } else if (std::strcmp(url, "/metric") == 0) {
    r.route = Route::kMetric;
    if (std::strcmp(method, "OPTIONS") == 0) {
      r.own = 204;
    } else if (std::strcmp(method, "POST") != 0) {
      r.own = 403;
    }
  } else {
    r.own = 404;
  }
  // A reply of the listener's own goes out at once when the request has a body, which is then
  // not read (no 100 Continue goes out for it) and the connection is closed after the reply;
  // without a body, once the library has seen the request's end, so that the connection is
  // kept.
  const bool has_body = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Transfer-Encoding") ||
                        MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
  if (r.own != 0 && has_body) {
    r.answered = true;
    return Answer(c, *peer);
  }
  // A body declared past what the runners read is refused before it is read (no 100
  // Continue goes out for it), as the web-server configurations refuse it.
  if (const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length")) {
    char* end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(length, &end, 10);
    if (errno != 0 || n > qevdrk_host::kBodyDrained) {
      r.own = 413;
      r.answered = true;
      return Answer(c, *peer);
    }
  }
  return MHD_YES;
}

MHD_Result HttpWorker::TakeBody(Peer* peer, const char* data, size_t* size) {
  Request& r = peer->request;
  const size_t n = *size;
  *size = 0;
  r.body_size += n;
  if (r.body_size > qevdrk_host::kBodyDrained) {
    // Only a chunked body gets here (a declared one was refused at its head): too late for a
    // reply, the library has begun to read it.
    Report(name_ + ": a chunked body grew past " + std::to_string(qevdrk_host::kBodyDrained) +
           " bytes; the connection is closed");
    return MHD_NO;
  }
  if (NowMs() - r.started_ms > s_.timeout_seconds * 1000LL) {
    Report(name_ + ": a request's body was not in within " + std::to_string(s_.timeout_seconds) +
           " s; the connection is closed");
    return MHD_NO;
  }
  const size_t keep =
      std::min(n, qevdrk_host::kBodyKept - std::min(qevdrk_host::kBodyKept, r.body.size()));
  if (keep > 0) {
    if (held_ + keep > kMaxHeld) {
      Report(name_ + ": its connections' bodies would hold more than " + std::to_string(kMaxHeld) +
             " bytes; a connection is closed");
      return MHD_NO;
    }
    r.body.append(data, keep);
    held_ += keep;
  }
  return MHD_YES;
}

char** HttpWorker::Environment(MHD_Connection* c, const Peer& peer, const char* method,
                               const char* version) {
  const Request& r = peer.request;
  env_.Clear();
  const auto header = [c](const char* name) -> std::string_view {
    const char* v = MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
    return v != nullptr ? v : "";
  };
  const size_t query = r.uri.find('?');
  const std::string_view uri = r.uri;
  char length[24] = "";
  if (r.body_size > 0 || !header("Content-Length").empty()) {
    *std::to_chars(length, length + sizeof length - 1, r.body_size).ptr = '\0';
  }
  // The variables of /etc/nginx/fastcgi_params, in its order, as deploy/nginx-fast.conf passes
  // them; the body's length is the length read (a chunked body's too, as nginx gives it).
  env_.Add("QUERY_STRING", query == std::string::npos ? "" : uri.substr(query + 1));
  env_.Add("REQUEST_METHOD", method);
  env_.Add("CONTENT_TYPE", header("Content-Type"));
  env_.Add("CONTENT_LENGTH", length);
  env_.Add("SCRIPT_NAME", "/metric");
  env_.Add("REQUEST_URI", uri);
  env_.Add("DOCUMENT_URI", r.route == Route::kHealth ? "/metric/health" : "/metric");
  env_.Add("DOCUMENT_ROOT", document_root_);
  env_.Add("SERVER_PROTOCOL", version);
  env_.Add("REQUEST_SCHEME", "http");
  env_.Add("GATEWAY_INTERFACE", "CGI/1.1");
  env_.Add("SERVER_SOFTWARE", "qevdrk-fcgi");
  env_.Add("REMOTE_ADDR", peer.remote_addr);
  env_.Add("REMOTE_PORT", peer.remote_port);
  env_.Add("REMOTE_USER", "");
  env_.Add("SERVER_ADDR", peer.server_addr);
  env_.Add("SERVER_PORT", peer.server_port);
  env_.Add("SERVER_NAME", "");
  env_.Add("REDIRECT_STATUS", "200");
  // nginx's $host: the Host header's name, lower case, without its port.
  std::string_view host = header("Host");
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  env_.Begin();
  env_.Append("HTTP_HOST=");
  for (const char ch : host) {
    env_.Append(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  env_.End();
  if (r.route == Route::kHealth) env_.Add("PATH_INFO", "/health");
  // The other request headers as HTTP_*, as nginx passes them: one variable for each header
  // line, and a header whose name has any but letters, digits and '-' left out (nginx's
  // ignore_invalid_headers).
  MHD_get_connection_values(
      c, MHD_HEADER_KIND,
      [](void* cls, MHD_ValueKind, const char* key, const char* value) -> MHD_Result {
        auto* out = static_cast<qevdrk_env::CgiEnvironment*>(cls);
        if (*key == '\0' || strcasecmp(key, "Host") == 0) return MHD_YES;
        out->Begin();
        out->Append("HTTP_");
        for (const char* k = key; *k != '\0'; ++k) {
          const unsigned char ch = static_cast<unsigned char>(*k);
          if (ch == '-') {
            out->Append('_');
          } else if (std::isalnum(ch)) {
            out->Append(static_cast<char>(std::toupper(ch)));
          } else {
            out->Drop();
            return MHD_YES;
          }
        }
        out->Append('=');
        out->Append(value != nullptr ? value : "");
        out->End();
        return MHD_YES;
      },
      &env_);
  return env_.Finish();
}

MHD_Result HttpWorker::Reply(MHD_Connection* c, const Peer& peer, unsigned status, const char* type,
                             const std::string& body,
                             const std::vector<std::pair<std::string, std::string>>& headers) {
  MHD_Response* response = MHD_create_response_from_buffer(
      body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
  if (response == nullptr) return MHD_NO;
  if (type != nullptr) MHD_add_response_header(response, "Content-Type", type);
  for (const auto& [name, value] : headers) {
    MHD_add_response_header(response, name.c_str(), value.c_str());
  }
  const Request& r = peer.request;
  if (r.route == Route::kMetric && status != 204) {
    // deploy/nginx-fast.conf's headers on every reply of /metric, refusals included.
    const char* origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
    // Nothing of CORS beside an origin that is not allowed, or none.
    if (origins_.Allows(origin)) {
      MHD_add_response_header(response, "Access-Control-Allow-Origin", origin);
      MHD_add_response_header(response, "Access-Control-Expose-Headers",
                              "Retry-After, WWW-Authenticate");
    }
    MHD_add_response_header(response, "Vary", "Origin");
  }
  if (leaving_ || abandon_after_ != nullptr) {
    MHD_add_response_header(response, "Connection", "close");
  }
  const MHD_Result queued = MHD_queue_response(c, status, response);
  MHD_destroy_response(response);
  return queued;
}

MHD_Result HttpWorker::Serve(MHD_Connection* c, Peer* peer, const char* method,
                             const char* version) {
  // A request that left the worker unfit for another has its reply on its way: the others go.
  if (abandon_after_ != nullptr) return MHD_NO;
  Request& r = peer->request;
  r.answered = true;
  char** envp = Environment(c, *peer, method, version);
  const bool body_ok = handover_->UseBody(r.body.data(), r.body.size());
  const int body_errno = errno;
  held_ -= r.body.size();
  std::string().swap(r.body);

  // The master holds a copy of the connection, sent with its first request, to answer the
  // client with a 500 should the worker die in a request on it; its clock runs from here.
  if (peer->shared == 0) Heard(master_.Share(peer->fd, &peer->shared));
  Board& board = *start_.board;
  board.Take(++serial_, 0, peer->shared, NowMs());
  if (++served_ >= s_.max_requests) {
    // The last request is announced as it starts, so that the replacement loads meanwhile.
    TellMaster(qevdrk_fcgi::kRetiring, serial_, qevdrk_fcgi::kMaxRequests);
    StartLeaving();
  }

  uint32_t reason = 0;
  qevdrk_fcgi::Handover::Output out, err;
  std::string reply;
  if (!body_ok) {
    board.phase.store(qevdrk_fcgi::kReplying, std::memory_order_release);
    Report(name_ + ": cannot make the body standard input: " + std::strerror(body_errno));
  } else {
    const qevdrk_fcgi::Handover::Outcome outcome =
        handover_->Call(entry_, static_cast<int>(start_.argv.size()) - 1,
                        const_cast<char**>(start_.argv.data()), envp);
    board.phase.store(qevdrk_fcgi::kReplying, std::memory_order_release);
    if (!handover_->Written(&out, &err)) {
      Report(name_ + ": the request closed or replaced its standard input, output or error");
      reason = qevdrk_fcgi::kStdio;
    } else {
      if (err.size > 0) {
        // What the plug-in wrote to its standard error goes to the runner's log, where a web
        // server in front would have put it into its error log.
        std::string text(static_cast<size_t>(std::min<off_t>(err.size, 65536)), '\0');
        const ssize_t n = ::pread(err.fd, &text[0], text.size(), err.at);
        text.resize(n > 0 ? static_cast<size_t>(n) : 0);
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (!text.empty()) Report(name_ + ": the plug-in's standard error: " + text);
      }
      if (!outcome.threw.empty()) {
        Report(name_ + ": " + outcome.threw);
        reason = qevdrk_fcgi::kException;
      } else if (out.size == 0) {
        Report(name_ + " gave no reply (qevmain returned " + std::to_string(outcome.status) + ")");
      } else {
        reply.resize(static_cast<size_t>(out.size));
        size_t at = 0;
        while (at < reply.size()) {
          const ssize_t n =
              ::pread(out.fd, &reply[at], reply.size() - at, out.at + static_cast<off_t>(at));
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          at += static_cast<size_t>(n);
        }
        reply.resize(at);
      }
    }
  }
  if (reason == 0) reason = handover_->Check();
  if (!handover_->Clean()) {
    Report(name_ + ": cannot empty the request's files: " + std::strerror(errno));
    if (reason == 0) reason = qevdrk_fcgi::kStdio;
  }
  if (reason != 0) {
    TellMaster(qevdrk_fcgi::kRetiring, serial_, reason);
    // What the request left behind is not for another one: the worker leaves once this reply
    // is out, and its other connections go with it.
    abandon_after_ = &r;
    StartLeaving();
  }
  CgiReply parsed;
  if (!reply.empty() && !ParseCgiReply(reply.data(), reply.size(), &parsed)) {
    Report(name_ + ": the plug-in's reply has no valid CGI head; the client gets a 500");
    reply.clear();
  }
  if (reply.empty()) {
    reply.assign(qevdrk_host::kFailReply, qevdrk_host::kFailReplySize);
    parsed = CgiReply();
    ParseCgiReply(reply.data(), reply.size(), &parsed);
  }
  const MHD_Result queued = Reply(c, *peer, static_cast<unsigned>(parsed.status), nullptr,
                                  reply.substr(parsed.body_at), parsed.headers);
  board.phase.store(qevdrk_fcgi::kIdle, std::memory_order_release);
  return queued;
}

void HttpWorker::Expire() {
  const long long now = NowMs();
  if (now < next_expiry_ms_) return;
  next_expiry_ms_ = now + kExpiryMs;
  const long long head_ms = s_.head_timeout_seconds * 1000LL;
  const long long whole_ms = s_.timeout_seconds * 1000LL;
  for (Peer* peer : peers_) {
    if (peer->cut) continue;
    const Request& r = peer->request;
    const bool head_late = !r.begun && now - peer->idle_ms > head_ms;
    const bool body_late = r.begun && !r.answered && now - r.started_ms > whole_ms;
    if (!head_late && !body_late) continue;
    // An idle kept connection is closed without a word, as the library does for silence.
    if (peer->busy) {
      Report(name_ + (head_late ? ": a connection sent no whole request head within " +
                                      std::to_string(s_.head_timeout_seconds) + " s; closed"
                                : ": a request's body was not in within " +
                                      std::to_string(s_.timeout_seconds) + " s; closed"));
    }
    ::shutdown(peer->fd, SHUT_RDWR);
    peer->cut = true;
  }
}

void HttpWorker::Run() {
  origins_.Read(kOriginsFile);
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  // The library's own epoll set, and its timeouts, run inside this worker's loop: no thread.
  daemon_ = MHD_start_daemon(
      MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr, &HttpWorker::OnAccess, this,
      MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
      static_cast<unsigned>(s_.head_timeout_seconds), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
      kConnectionMemory, MHD_OPTION_NOTIFY_COMPLETED, &HttpWorker::OnCompleted, this,
      MHD_OPTION_NOTIFY_CONNECTION, &HttpWorker::OnConnection, this, MHD_OPTION_URI_LOG_CALLBACK,
      &HttpWorker::OnRequestLine, this, MHD_OPTION_END);
  const MHD_DaemonInfo* info =
      daemon_ != nullptr ? MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
  struct epoll_event ev = {EPOLLIN, {}};
  ev.data.u64 = kLibraryTag;
  bool ready = epoll_ >= 0 && info != nullptr &&
               ::epoll_ctl(epoll_, EPOLL_CTL_ADD, info->epoll_fd, &ev) == 0;
  ev.data.u64 = kControlTag;
  ready = ready && ::epoll_ctl(epoll_, EPOLL_CTL_ADD, start_.channel.control, &ev) == 0;
  if (!ready) {
    Report(name_ + ": cannot set up the HTTP library and its epoll set: " + std::strerror(errno));
    ::_exit(qevdrk_fcgi::kExitSetupFailed);
  }
  // Its sockets are written by the library, which suppresses SIGPIPE (MSG_NOSIGNAL): the
  // worker leaves SIGPIPE at its default for the requests (runner/fcgi_worker.cpp).
  if (MHD_is_feature_supported(MHD_FEATURE_AUTOSUPPRESS_SIGPIPE) != MHD_YES) {
    Report(name_ + ": the HTTP library does not suppress SIGPIPE on its own");
    ::_exit(qevdrk_fcgi::kExitSetupFailed);
  }
  Listen();
  TellMaster(qevdrk_fcgi::kReady);
  for (;;) {
    int timeout = -1;
    MHD_UNSIGNED_LONG_LONG due = 0;
    if (MHD_get_timeout(daemon_, &due) == MHD_YES) {
      timeout = static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(due, 60000));
    }
    if (!peers_.empty()) timeout = timeout < 0 ? kExpiryMs : std::min(timeout, kExpiryMs);
    if (leaving_) {
      const int left = static_cast<int>(std::max(0LL, leave_by_ms_ - NowMs()));
      timeout = timeout < 0 ? left : std::min(timeout, left);
    }
    struct epoll_event events[16];
    const int n = ::epoll_wait(epoll_, events, 16, timeout);
    if (n < 0 && errno != EINTR) {
      Report(name_ + ": epoll_wait: " + std::strerror(errno));
      ::_exit(qevdrk_fcgi::kExitSetupFailed);
    }
    bool waiting = false;
    for (int i = 0; i < n; ++i) {
      if (events[i].data.u64 == kControlTag) Heed();
      if (events[i].data.u64 == kListenTag) waiting = true;
    }
    if (waiting) Take();
    MHD_run(daemon_);
    Expire();
    if (leave_now_ || (leaving_ && (connections_ == 0 || NowMs() >= leave_by_ms_))) Leave();
  }
}

}  // namespace

bool ParseListen(const std::string& text, struct sockaddr_storage* address, socklen_t* size,
                 std::string* error) {
  std::memset(address, 0, sizeof *address);
  const size_t colon = text.rfind(':');
  std::string host = colon == std::string::npos ? "" : text.substr(0, colon);
  const std::string port = colon == std::string::npos ? "" : text.substr(colon + 1);
  char* end = nullptr;
  const long number = std::strtol(port.c_str(), &end, 10);
  const bool port_ok = !port.empty() && *end == '\0' && number >= 1 && number <= 65535 &&
                       port.find_first_not_of("0123456789") == std::string::npos;
  if (port_ok && host.size() > 2 && host.front() == '[' && host.back() == ']') {
    auto* in6 = reinterpret_cast<struct sockaddr_in6*>(address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(number));
    if (::inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(), &in6->sin6_addr) == 1) {
      *size = sizeof *in6;
      return true;
    }
  } else if (port_ok) {
    auto* in = reinterpret_cast<struct sockaddr_in*>(address);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(number));
    if (::inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
      *size = sizeof *in;
      return true;
    }
  }
  *error = "QEVDRK_LISTEN '" + text +
           "' is neither IPV4:PORT nor [IPV6]:PORT (an address, not a name; a port from 1 to "
           "65535)";
  return false;
}

int OpenListen(const std::string& text, std::string* error) {
  struct sockaddr_storage address;
  socklen_t size = 0;
  if (!ParseListen(text, &address, &size, error)) return -1;
  const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  const int on = 1;
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (address.ss_family == AF_INET6 &&
       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) ||
      ::bind(fd, reinterpret_cast<struct sockaddr*>(&address), size) != 0 ||
      ::listen(fd, 4096) != 0) {
    *error = "cannot listen on " + text + ": " + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void ServeHttp(const qevdrk_fcgi::WorkerStart& start, qevdrk_fcgi::Handover* handover,
               qevdrk_host::Entry entry) {
  static HttpWorker* worker = new HttpWorker(start, handover, entry);  // lives as the process
  worker->Run();
}

}  // namespace qevdrk_http
