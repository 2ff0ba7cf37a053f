// One HTTP POST through libcurl, for the shipper. Only the operator tool links libcurl; the
// plug-in never does.
#pragma once

#include <string>
#include <vector>

namespace http_post {

// How every request of a client is made.
struct Settings {
  std::vector<std::string> headers;  // "Name: value" lines sent with every request
  std::string ca_file;               // extra CA certificates (PEM); empty: the system's store
  long connect_timeout_ms = 10000;   // to set up the connection, TLS included
  long timeout_ms = 60000;           // for the whole request, reply included
};

// What became of one request.
struct Result {
  bool transport_ok = false;  // an HTTP reply came back; false: no reply (see `error`)
  long status = 0;            // the reply's HTTP status when transport_ok
  std::string error;          // libcurl's words for a request that got no reply
  std::string body;           // the start of the reply's body (at most kMaxBody bytes)
};

inline constexpr size_t kMaxBody = 64 * 1024;

// Sends POST requests with one libcurl handle, so that a connection is kept between them.
// Certificates and host names are always verified; only http and https are spoken, redirects
// are not followed, and both timeouts are always in force.
class Client {
 public:
  explicit Client(Settings settings);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // POSTs `body` as `content_type` to `url`. Never throws for a failed request: the result
  // says what happened.
  Result Post(const std::string& url, const std::string& content_type, const std::string& body);

 private:
  Settings settings_;
  void* curl_ = nullptr;
};

}  // namespace http_post
