// The CGI request object with authorization.
//
// Authorization by bearer token: the client sends "Authorization: Bearer <token>", which the
// web server passes as HTTP_AUTHORIZATION. The accepted tokens are listed in the token file
// "etc/<product>_tokens" below the working directory, one per line:
//   <sha256 of the token, 64 lower-case hex digits> <level> [label]
// Blank lines and lines starting with '#' are ignored. The file holds digests only, never a
// token. A matching line gives its level; everything else (no header, another scheme, an
// empty or unknown token, a missing or unreadable file, a malformed line) gives level 0.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace qev_cgi {

// One well-formed line of a token file.
struct TokenLine {
  std::array<uint8_t, 32> digest;  // the SHA-256 digest of the token
  int32_t level = 0;
  std::string label;   // empty when the line has none
  size_t line_no = 0;  // counted from 1
};

// The well-formed lines of the token file text `text`, in file order. The numbers of the
// lines that are neither well formed, blank nor comments go to `malformed`. Pure: reads no
// file and logs nothing, whatever `text` holds.
std::vector<TokenLine> ParseTokenFile(const std::string& text, std::vector<size_t>* malformed);

// The largest token file that is read, in bytes: a larger one is refused as a whole (every
// caller gets level 0). The token tool never writes a larger one.
constexpr size_t kMaxTokenFileBytes = 1 << 20;

// The longest bearer token taken; a longer one is refused before the token file is read.
constexpr size_t kMaxTokenBytes = 512;

// A digest as the token file writes it: 64 lower-case hex digits.
std::string DigestHex(const std::array<uint8_t, 32>& digest);

class Cgi {
 public:
  struct AuthInfo {
    enum AuthMethod { kBearerToken = 0 };
    // What the caller may do; 0 when the request was not authorized.
    int32_t level = 0;
    // The label of the token file line that matched, for log lines; empty without a match.
    std::string label;
    // True when the request presented a well-formed bearer token, known or not: a refusal
    // then tells the client that its token is not valid, rather than that one is needed.
    bool presented = false;
    // True when the token matched a line of the token file, whatever its level.
    bool known = false;
    // The matched line's digest (SHA-256 of the token), when known: what identifies the
    // token, for per-token state such as rate limits.
    std::array<uint8_t, 32> digest = {};
    // Why the request was not authorized, in a few words for a log line ("no bearer token",
    // "unknown token", the token file's fault). Authorize logs it at debug level only: the
    // caller decides how often a refusal is worth a line of its own.
    std::string refusal;
  };

  // `program` is the name the runner started the request under, `product` the product whose
  // settings (token file, log channels) the request uses.
  Cgi(const std::string& program, const std::string& product);

  void SetDrkName(const std::string& product);
  const std::string& program() const { return program_; }
  const std::string& product() const { return product_; }

  // Authorizes the request's caller by `method`; auth() tells the outcome. Never throws for
  // anything the request or the token file holds. A header that is no well-formed bearer
  // token (RFC 6750's b64token, at most kMaxTokenBytes) is refused before the token file is
  // read. A process that authorizes many requests keeps the parsed file and reads it again
  // as soon as its inode, size, modification or change time differ (and while those are at
  // most 2 s old), so a changed or revoked token counts from the next request on.
  void Authorize(AuthInfo::AuthMethod method);
  const AuthInfo& auth() const { return auth_; }

  // The token file of `product`, relative to the working directory.
  static std::string TokenFile(const std::string& product);

  // The token file line's digest of `token`: SHA-256, 64 lower-case hex digits.
  static std::string TokenDigest(const std::string& token);

 private:
  std::string program_;
  std::string product_;
  AuthInfo auth_;
};

}  // namespace qev_cgi
