// The HTTP sink: each batch is one POST of newline-delimited JSON (application/x-ndjson) to
// the store's URL, through libcurl. ClickHouse takes that body as it is
// (INSERT ... FORMAT JSONEachRow in the URL), and so do other collectors of NDJSON. Only the
// operator tool links libcurl; the plug-in never does.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tools/ship_sink.h"

namespace spool_ship {

inline constexpr char kNdjsonType[] = "application/x-ndjson";
// The most of a store's answer that is kept; the rest is read and dropped.
inline constexpr size_t kMaxAnswer = 64 * 1024;

struct HttpSettings {
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines sent with every request
  std::vector<std::string> secrets;  // the header values, blanked out of what the sink answers
  std::string ca_file;               // extra CA certificates (PEM); empty: the system's store
  long connect_timeout_ms = 10000;   // to set up the connection, TLS included
  long timeout_ms = 60000;           // for the whole request, reply included
};

// What an HTTP status as the store's final answer says of a batch: 2xx delivered; a 4xx
// refused, the store will never take this content; retried: 5xx and 429 (the store's
// trouble), 408 (a timeout), 401, 403, 404 and 407 (the credentials or the URL, a setting, not
// the content), and 1xx or 3xx (redirects are not followed).
Answer::Verdict VerdictOfStatus(long status);

// Sends every batch with one libcurl handle, so that a connection is kept between them.
// Certificates and host names are always verified; only http and https are spoken, redirects
// are not followed, and both timeouts are always in force.
class HttpSink : public Sink {
 public:
  // Throws std::runtime_error when libcurl cannot be set up.
  explicit HttpSink(HttpSettings settings);
  ~HttpSink() override;
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  // A request that got no reply is kRetryLater with `error`; a reply is judged by
  // VerdictOfStatus. Throws std::runtime_error, naming the option, when libcurl refuses one.
  Answer Deliver(const Batch& batch) override;

 private:
  HttpSettings settings_;
  void* curl_ = nullptr;  // the CURL handle
};

}  // namespace spool_ship
