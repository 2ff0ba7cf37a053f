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
// The most of a query's answer (a table's description) that is kept.
inline constexpr size_t kMaxQueryAnswer = 4 * 1024 * 1024;

// The header that carries a batch's identity to every store.
inline constexpr char kBatchHeader[] = "X-Qevdrk-Batch";
// The URL setting that gives ClickHouse (from 22.2) a batch's identity as its deduplication
// token, with HttpSettings::dedup_token.
inline constexpr char kDedupTokenSetting[] = "insert_deduplication_token";

struct HttpSettings {
  std::string url;
  // Adds the batch's identity to the URL as kDedupTokenSetting (servers that do not know the
  // setting refuse every batch with it).
  bool dedup_token = false;
  std::vector<std::string> headers;  // "Name: value" lines sent with every request
  std::vector<std::string> secrets;  // the header values, blanked out of what the sink answers
  std::string ca_file;               // extra CA certificates (PEM); empty: the system's store
  // The proxy (http:// or https://) for every request; empty: none. The environment's proxy
  // variables are never read.
  std::string proxy;
  long connect_timeout_ms = 10000;  // to set up the connection, TLS included
  long timeout_ms = 60000;          // for the whole request, reply included
};

// Sends every batch with one libcurl handle, so that a connection is kept between them.
// Certificates and host names are always verified (a proxy's too); only http and https are
// spoken, redirects are not followed, both timeouts are always in force, and a proxy is used
// only when the settings name one.
class HttpSink : public Sink {
 public:
  // Throws std::runtime_error when libcurl cannot be set up.
  explicit HttpSink(HttpSettings settings);
  ~HttpSink() override;
  HttpSink(const HttpSink&) = delete;
  HttpSink& operator=(const HttpSink&) = delete;

  // Sends the batch with its identity in the header kBatchHeader. A request that got no
  // reply is kRetryLater with `error`; a reply is judged by VerdictOf (tools/store_answer.h)
  // on its status and ClickHouse code, and a 429 or 503 carries its Retry-After as `delay`.
  // Throws std::runtime_error, naming the option, when libcurl refuses one.
  Answer Deliver(const Batch& batch) override;

  // POSTs `sql` as the body to the URL without its "query" parameter (its other settings and
  // the headers kept), and answers as Deliver does, with the answer's body (4 MiB at most).
  Answer Query(const std::string& sql, std::string* body) override;

 private:
  // One POST of `data` to `url` with `extra_headers` and the settings' own; `*body` gets the
  // first `keep` bytes of the answer's body.
  Answer Post(const std::string& url, const std::string& data,
              const std::vector<std::string>& extra_headers, size_t keep, std::string* body);

  HttpSettings settings_;
  void* curl_ = nullptr;  // the CURL handle
};

}  // namespace spool_ship
