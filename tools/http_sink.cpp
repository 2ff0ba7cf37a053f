#include "tools/http_sink.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>

#include "tools/ship_table.h"
#include "tools/store_answer.h"

namespace spool_ship {
namespace {

// curl_global_init is not thread-safe and must run once before the first handle.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl cannot be initialised");
    }
  });
}

// An option that libcurl refuses (one this libcurl does not know, no memory for it) would
// leave the request without a setting it must have, such as a timeout or the verification of
// certificates: it ends the shipper, named.
void Checked(CURLcode rc, const char* what) {
  if (rc != CURLE_OK) {
    throw std::runtime_error(std::string("libcurl refuses ") + what + ": " +
                             curl_easy_strerror(rc));
  }
}
#define QEVDRK_SETOPT(curl, option, value) Checked(curl_easy_setopt(curl, option, value), #option)

// Where an answer's body goes, and how much of it is kept.
struct Kept {
  std::string* body;
  size_t most;
};

size_t KeepBody(char* data, size_t size, size_t count, void* user) {
  Kept* kept = static_cast<Kept*>(user);
  const size_t n = size * count;
  if (kept->body->size() < kept->most) {
    kept->body->append(data, std::min(n, kept->most - kept->body->size()));
  }
  return n;  // the rest is read and dropped, so that the connection stays usable
}

// The value of the header `name` of the final response, "" when it has none. libcurl keeps
// each response's headers, interim (1xx) ones apart: CURLH_HEADER of the last request is the
// final response's.
std::string ResponseHeader(CURL* curl, const char* name) {
  curl_header* h = nullptr;
  if (curl_easy_header(curl, name, 0, CURLH_HEADER, -1, &h) != CURLHE_OK || !h || !h->value) {
    return "";
  }
  return std::string(h->value).substr(0, 128);
}

// `text` with every byte but the unreserved ones percent-encoded, for a URL's query.
std::string UrlEncoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Frees a header list on every way out of Deliver.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void Add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (!grown) throw std::bad_alloc();
    list = grown;
  }
};

// `text` with every occurrence of each of `secrets` replaced, for a store's answer that might
// echo a header back.
std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "<redacted>");
      at += 10;
    }
  }
  return text;
}

}  // namespace

HttpSink::HttpSink(HttpSettings settings) : settings_(std::move(settings)) {
  GlobalInit();
  curl_ = curl_easy_init();
  if (!curl_) throw std::runtime_error("libcurl cannot make a handle");
}

HttpSink::~HttpSink() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Answer HttpSink::Deliver(const Batch& batch) {
  std::vector<std::string> extra{std::string("Content-Type: ") + kNdjsonType};
  if (!batch.identity.empty()) extra.push_back(std::string(kBatchHeader) + ": " + batch.identity);
  std::string url = settings_.url;
  if (settings_.dedup_token && !batch.identity.empty()) {
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += std::string(kDedupTokenSetting) + "=" + UrlEncoded(batch.identity);
  }
  std::string body;
  return Post(url, batch.lines, extra, kMaxAnswer, &body);
}

Answer HttpSink::Query(const std::string& sql, std::string* body) {
  Answer a = Post(WithoutQuery(settings_.url), sql, {"Content-Type: text/plain; charset=utf-8"},
                  kMaxQueryAnswer, body);
  if (a.verdict != Answer::kDelivered) body->clear();
  return a;
}

Answer HttpSink::Post(const std::string& url, const std::string& data,
                      const std::vector<std::string>& extra_headers, size_t keep,
                      std::string* body) {
  CURL* curl = static_cast<CURL*>(curl_);
  // Every option is set again for every request: nothing of the last one carries over.
  curl_easy_reset(curl);
  body->clear();
  Kept kept{body, keep};
  char error[CURL_ERROR_SIZE] = "";
  HeaderList headers;
  for (const std::string& line : extra_headers) headers.Add(line);
  // No "Expect: 100-continue" wait before large bodies.
  headers.Add("Expect:");
  for (const std::string& line : settings_.headers) headers.Add(line);

  try {
    QEVDRK_SETOPT(curl, CURLOPT_URL, url.c_str());
    QEVDRK_SETOPT(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    QEVDRK_SETOPT(curl, CURLOPT_FOLLOWLOCATION, 0L);
    QEVDRK_SETOPT(curl, CURLOPT_NOSIGNAL, 1L);
    QEVDRK_SETOPT(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    QEVDRK_SETOPT(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings_.ca_file.empty()) {
      QEVDRK_SETOPT(curl, CURLOPT_CAINFO, settings_.ca_file.c_str());
    }
    // libcurl takes a proxy from http_proxy, https_proxy and all_proxy unless told otherwise:
    // a variable in the shipper's environment would send the request, credentials and all,
    // somewhere the URL check never saw. A proxy named in the settings is used for every
    // host, whatever no_proxy says.
    if (settings_.proxy.empty()) {
      QEVDRK_SETOPT(curl, CURLOPT_PROXY, "");
      QEVDRK_SETOPT(curl, CURLOPT_NOPROXY, "*");
    } else {
      QEVDRK_SETOPT(curl, CURLOPT_PROXY, settings_.proxy.c_str());
      QEVDRK_SETOPT(curl, CURLOPT_NOPROXY, "");
      QEVDRK_SETOPT(curl, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
      QEVDRK_SETOPT(curl, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
      if (!settings_.ca_file.empty()) {
        QEVDRK_SETOPT(curl, CURLOPT_PROXY_CAINFO, settings_.ca_file.c_str());
      }
    }
    QEVDRK_SETOPT(curl, CURLOPT_CONNECTTIMEOUT_MS, settings_.connect_timeout_ms);
    QEVDRK_SETOPT(curl, CURLOPT_TIMEOUT_MS, settings_.timeout_ms);
    QEVDRK_SETOPT(curl, CURLOPT_HTTPHEADER, headers.list);
    QEVDRK_SETOPT(curl, CURLOPT_POST, 1L);
    QEVDRK_SETOPT(curl, CURLOPT_POSTFIELDS, data.data());
    QEVDRK_SETOPT(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data.size()));
    QEVDRK_SETOPT(curl, CURLOPT_WRITEFUNCTION, KeepBody);
    QEVDRK_SETOPT(curl, CURLOPT_WRITEDATA, &kept);
    QEVDRK_SETOPT(curl, CURLOPT_ERRORBUFFER, error);
    QEVDRK_SETOPT(curl, CURLOPT_USERAGENT, "qevdrk-spool-ship");
  } catch (...) {
    // The handle must keep no pointer into this call's buffers.
    curl_easy_reset(curl);
    throw;
  }

  Answer answer;
  const CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) {
    answer.error = Redact(error[0] ? error : curl_easy_strerror(rc), settings_.secrets);
    return answer;
  }
  Checked(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status),
          "CURLINFO_RESPONSE_CODE");
  answer.replied = true;
  answer.excerpt = Redact(body->substr(0, kMaxAnswer), settings_.secrets);
  answer.code = ClickHouseCode(ResponseHeader(curl, "X-ClickHouse-Exception-Code"), *body);
  answer.verdict = VerdictOf(answer.status, answer.code, *body);
  if (answer.verdict == Answer::kRetryLater && (answer.status == 429 || answer.status == 503)) {
    answer.delay = ParseRetryAfter(ResponseHeader(curl, "Retry-After"), std::time(nullptr));
  }
  return answer;
}

}  // namespace spool_ship
