#include "drk/cgi.h"

#include <nettle/memops.h>
#include <nettle/sha2.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "drk/env.h"
#include "drk/file.h"
#include "drk/log.h"
#include "drk/str.h"

namespace qev_cgi {
namespace {

const drk_log::Module& Log() {
  static const drk_log::Module log("qevcgi", "qevdrk");
  return log;
}

bool HexDigest(const std::string& text, uint8_t out[SHA256_DIGEST_SIZE]) {
  if (text.size() != 2 * SHA256_DIGEST_SIZE) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else {
      return false;
    }
    if (i % 2 == 0) {
      out[i / 2] = static_cast<uint8_t>(v << 4);
    } else {
      out[i / 2] |= static_cast<uint8_t>(v);
    }
  }
  return true;
}

// Splits `line` at runs of blanks (space, tab).
std::vector<std::string> Fields(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  while (at < line.size()) {
    const size_t begin = line.find_first_not_of(" \t", at);
    if (begin == std::string::npos) break;
    size_t end = line.find_first_of(" \t", begin);
    if (end == std::string::npos) end = line.size();
    fields.push_back(line.substr(begin, end - begin));
    at = end;
  }
  return fields;
}

// True for the token68 of RFC 7235 that a bearer token is (RFC 6750's b64token): letters,
// digits, "-._~+/", then any "=", at most kMaxTokenBytes long. The tool's tokens are 43
// base64url characters.
bool WellFormedToken(const std::string& token) {
  if (token.empty() || token.size() > kMaxTokenBytes) return false;
  size_t at = 0;
  for (; at < token.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(token[at]);
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::strchr("-._~+/", c) == nullptr) break;
  }
  if (at == 0) return false;
  for (; at < token.size(); ++at) {
    if (token[at] != '=') return false;
  }
  return true;
}

// The token of a "Bearer <token>" header value; empty for anything else, also for a token
// that is not well formed (see WellFormedToken).
std::string BearerToken(const std::string& header) {
  static const char kScheme[] = "bearer";
  const size_t scheme_len = sizeof kScheme - 1;
  if (header.size() <= scheme_len || strncasecmp(header.c_str(), kScheme, scheme_len) != 0) {
    return std::string();
  }
  if (header[scheme_len] != ' ' && header[scheme_len] != '\t') return std::string();
  const std::string token = str::Trim(header.substr(scheme_len));
  if (!WellFormedToken(token)) return std::string();
  return token;
}

// The token file as last read by this process, for a process that serves many requests (the
// fast mode): read again whenever its inode, size, modification or change time differ from
// what they were when it was read, and also while those times are so recent that a change
// within the file system's timestamp granularity could leave them the same. A process that
// serves one request (CGI) reads the file once, as it always has.
struct ParsedTokenFile {
  bool valid = false;
  drk_file::Stamp stamp;
  std::vector<TokenLine> lines;
  std::vector<size_t> malformed;
  // Made when the parsed file serves a second request: the lines by a keyed hash of their
  // digest (SHA-256 of a random key and the digest, its first 8 bytes), in file order. A
  // request then compares its digest with the few lines of its hash only, and how long the
  // lookup takes tells nothing of the file's digests, which the key hides.
  bool indexed = false;
  uint8_t key[32] = {};
  std::unordered_map<uint64_t, std::vector<size_t>> index;
};

uint64_t KeyedHash(const uint8_t key[32], const uint8_t digest[SHA256_DIGEST_SIZE]) {
  struct sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, 32, key);
  sha256_update(&ctx, SHA256_DIGEST_SIZE, digest);
  uint8_t out[SHA256_DIGEST_SIZE];
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, out);
  uint64_t hash = 0;
  for (int i = 0; i < 8; ++i) hash = hash << 8 | out[i];
  return hash;
}

// Makes the index of `cache`; false (and no index) when no random key can be had.
bool Index(ParsedTokenFile& cache) {
  if (::getrandom(cache.key, sizeof cache.key, 0) != static_cast<ssize_t>(sizeof cache.key)) {
    return false;
  }
  for (size_t i = 0; i < cache.lines.size(); ++i) {
    cache.index[KeyedHash(cache.key, cache.lines[i].digest.data())].push_back(i);
  }
  cache.indexed = true;
  return true;
}

std::mutex& TokenFileMutex() {
  static std::mutex mutex;
  return mutex;
}

ParsedTokenFile& TokenFileCache() {
  static ParsedTokenFile cache;
  return cache;
}

void Sha256(const std::string& text, uint8_t out[SHA256_DIGEST_SIZE]) {
  struct sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  sha256_digest(&ctx, SHA256_DIGEST_SIZE, out);
}

}  // namespace

std::vector<TokenLine> ParseTokenFile(const std::string& text, std::vector<size_t>* malformed) {
  static_assert(std::tuple_size<decltype(TokenLine::digest)>::value == SHA256_DIGEST_SIZE,
                "a token line holds one SHA-256 digest");
  std::vector<TokenLine> lines;
  size_t line_no = 0;
  // Walks the text by offset: cutting lines off the front of a copy would move the rest of
  // the file once per line.
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string trimmed = str::Trim(text.substr(at, end - at));
    at = end + 1;
    ++line_no;
    if (trimmed.empty() || trimmed[0] == '#') continue;
    const std::vector<std::string> fields = Fields(trimmed);
    TokenLine entry;
    int64_t level = 0;
    bool valid =
        (fields.size() == 2 || fields.size() == 3) && HexDigest(fields[0], entry.digest.data());
    if (valid) {
      try {
        level = str::Int64(fields[1]);
        valid = level >= INT32_MIN && level <= INT32_MAX;
      } catch (const std::exception&) {
        valid = false;
      }
    }
    if (!valid) {
      if (malformed) malformed->push_back(line_no);
      continue;
    }
    entry.level = static_cast<int32_t>(level);
    entry.label = fields.size() == 3 ? fields[2] : std::string();
    entry.line_no = line_no;
    lines.push_back(std::move(entry));
  }
  return lines;
}

Cgi::Cgi(const std::string& program, const std::string& product)
    : program_(program), product_(product) {}

void Cgi::SetDrkName(const std::string& product) { product_ = product; }

std::string Cgi::TokenFile(const std::string& product) { return "etc/" + product + "_tokens"; }

std::string DigestHex(const std::array<uint8_t, 32>& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

std::string Cgi::TokenDigest(const std::string& token) {
  std::array<uint8_t, SHA256_DIGEST_SIZE> digest;
  Sha256(token, digest.data());
  return DigestHex(digest);
}

void Cgi::Authorize(AuthInfo::AuthMethod method) {
  auth_ = AuthInfo();
  const drk_log::Module& log = Log();
  const std::string peer = drk_env::GetEnv("REMOTE_ADDR");
  if (method != AuthInfo::kBearerToken) {
    auth_.refusal = "unknown method " + std::to_string(method);
    DRK_LOG(log, drk_log::kDebug, "Access refused for '%s': %s", peer.c_str(),
            auth_.refusal.c_str());
    return;
  }
  const std::string token = BearerToken(drk_env::GetEnv("HTTP_AUTHORIZATION"));
  if (token.empty()) {
    auth_.refusal = "no bearer token";
    DRK_LOG(log, drk_log::kDebug, "Access refused for '%s': no bearer token", peer.c_str());
    return;
  }
  auth_.presented = true;
  const std::string path = TokenFile(product_);
  std::lock_guard<std::mutex> hold(TokenFileMutex());
  ParsedTokenFile& cache = TokenFileCache();
  struct stat now;
  // Only a process that read the file before asks whether it changed: a CGI request reads it
  // as it always has.
  const bool kept = cache.valid && ::stat(path.c_str(), &now) == 0 && cache.stamp.Unchanged(now);
  if (!kept) {
    cache = ParsedTokenFile();
    // Read as it has always been: through a symbolic link, and whatever the file is.
    drk_file::ReadOptions read;
    read.max_bytes = kMaxTokenFileBytes;
    read.follow_link = true;
    read.regular_only = false;
    const drk_file::ReadResult file = drk_file::ReadAll(path, read);
    if (!file.ok()) {
      auth_.refusal = "token file '" + path + "': " + std::strerror(file.err);
      DRK_LOG(log, drk_log::kDebug, "Access refused for '%s': %s", peer.c_str(),
              auth_.refusal.c_str());
      return;
    }
    cache.lines = ParseTokenFile(file.text, &cache.malformed);
    // Kept for the next request only for a regular file, whose times say when it changed;
    // the times are those from before the read, so a change while it was read is seen.
    cache.stamp = drk_file::Stamp::Of(file.st);
    cache.valid = true;
  }
  const std::vector<TokenLine>& lines = cache.lines;
  const std::vector<size_t>& malformed = cache.malformed;

  uint8_t presented[SHA256_DIGEST_SIZE];
  Sha256(token, presented);
  for (size_t line_no : malformed) {
    // Never quote the line: it may hold a digest.
    DRK_LOG(log, drk_log::kWarning, "Token file '%s': line %zu malformed, ignored", path.c_str(),
            line_no);
  }
  bool matched = false;
  if (kept && (cache.indexed || Index(cache))) {
    // The lines of the digest's keyed hash, each compared in constant time, the first in
    // file order winning.
    const auto found = cache.index.find(KeyedHash(cache.key, presented));
    if (found != cache.index.end()) {
      for (size_t i : found->second) {
        const TokenLine& line = lines[i];
        if (nettle_memeql_sec(line.digest.data(), presented, SHA256_DIGEST_SIZE) && !matched) {
          matched = true;
          auth_.level = line.level;
          auth_.label = line.label;
          auth_.digest = line.digest;
        }
      }
    }
  } else {
    for (const TokenLine& line : lines) {
      // Every well-formed line is compared, in constant time, also after a match.
      if (nettle_memeql_sec(line.digest.data(), presented, SHA256_DIGEST_SIZE) && !matched) {
        matched = true;
        auth_.level = line.level;
        auth_.label = line.label;
        auth_.digest = line.digest;
      }
    }
  }
  if (!matched) {
    auth_.refusal = "unknown token";
    DRK_LOG(log, drk_log::kDebug, "Access refused for '%s': unknown token", peer.c_str());
    return;
  }
  auth_.known = true;
  DRK_LOG(log, drk_log::kDebug, "Authorized '%s' by token '%s', level %d", peer.c_str(),
          auth_.label.c_str(), auth_.level);
}

}  // namespace qev_cgi
