#include "tools/ship_options.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "drk/err.h"
#include "drk/file.h"

namespace spool_ship {
namespace {

// Largest header file read; a few headers are a few hundred bytes.
constexpr size_t kMaxHeaderFile = 64 * 1024;

bool ParseSeconds(const std::string& text, double min, double* out) {
  // For an empty text strtod would stop at the terminator and give 0, which the checks below would
  // take for a number.
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  // The number must fill the whole text: "1e3" is 1000, but "5s" leaves `end` at the s. The
  // isfinite test is needed for "nan", which would pass both range comparisons.
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < min || v > 86400) return false;
  *out = v;
  return true;
}

// A size in bytes: digits with an optional K, M or G (1024, 1024^2, 1024^3), from 1 to 1 GiB.
bool ParseBytes(const std::string& text, uint64_t* out) {
  size_t digits = 0;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  // Ten digits times the largest unit is about 1.07e19, which still fits in 64 bits, so the
  // product below cannot wrap around to a small size that passes.
  if (digits == 0 || digits > 10) return false;
  uint64_t unit = 1;
  const std::string suffix = text.substr(digits);
  if (suffix == "K") {
    unit = 1024;
  } else if (suffix == "M") {
    unit = 1024 * 1024;
  } else if (suffix == "G") {
    unit = 1024 * 1024 * 1024;
  } else if (!suffix.empty()) {
    return false;
  }
  const uint64_t v = std::strtoull(text.substr(0, digits).c_str(), nullptr, 10) * unit;
  // "4M" gives 4194304 and "1G" is just accepted, while "0" and "2G" are refused.
  if (v < 1 || v > (uint64_t{1} << 30)) return false;
  *out = v;
  return true;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// The names of query parameters that carry a secret.
constexpr const char* kSecretParameters[] = {"password", "pass", "key", "token", "secret"};

// True when `host` (the URL's host, an IPv6 literal with its brackets) is this machine's
// loopback for certain: an IPv4 literal in 127.0.0.0/8, [::1], or the name localhost exactly.
// A prefix test would take "127.evil.example" for the loopback.
bool IsLoopbackHost(const std::string& host) {
  if (host == "[::1]" || strcasecmp(host.c_str(), "localhost") == 0) return true;
  struct in_addr address;
  // inet_pton takes only the four dotted decimal parts, nothing before or after them.
  if (::inet_pton(AF_INET, host.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

// True when the query of `url` (from '?' to '#') has a parameter named as a secret.
bool QueryHoldsSecret(const std::string& url) {
  const size_t question = url.find('?');
  if (question == std::string::npos) return false;
  const size_t fragment = url.find('#', question);
  const std::string query =
      url.substr(question + 1, fragment == std::string::npos ? fragment : fragment - question - 1);
  size_t from = 0;
  // An empty query or one that ends in a separator gives one more parameter with an empty name,
  // which matches nothing; `from` then passes the size and the loop ends.
  while (from <= query.size()) {
    size_t to = query.find_first_of("&;", from);
    if (to == std::string::npos) to = query.size();
    const std::string parameter = query.substr(from, to - from);
    // Without a '=' find gives npos and the whole parameter is the name, so a bare "token" counts
    // as well.
    const std::string name = parameter.substr(0, parameter.find('='));
    for (const char* secret : kSecretParameters) {
      if (strcasecmp(name.c_str(), secret) == 0) return true;
    }
    from = to + 1;
  }
  return false;
}

// The authority of `url` (after "//", up to the path, query or fragment).
std::string AuthorityOf(const std::string& url) {
  const size_t start = url.find("//") + 2;
  const size_t end = url.find_first_of("/?#", start);
  return url.substr(start, end == std::string::npos ? end : end - start);
}

// The host of `authority` without its port; an IPv6 literal keeps its brackets.
std::string HostOf(const std::string& authority) {
  if (authority[0] == '[') {
    const size_t close = authority.find(']');
    return close == std::string::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

// Why the proxy `proxy` may not be used; empty when it may. Only an HTTP or HTTPS proxy, and
// no credentials on the command line.
std::string ProxyFault(const std::string& proxy) {
  if (!StartsWithNoCase(proxy, "https://") && !StartsWithNoCase(proxy, "http://")) {
    return "the proxy's URL must start with http:// or https://";
  }
  const std::string authority = AuthorityOf(proxy);
  if (authority.empty()) return "the proxy's URL has no host";
  if (authority.find('@') != std::string::npos) {
    return "the proxy's URL holds credentials; the shipper takes no proxy that needs them";
  }
  return "";
}

// Why `url` may not be used, through `proxy` (empty: none); empty when it may. Credentials
// belong in the header file, where `ps` and the logs never show them. Over http:// they go
// in clear to whatever the connection is made to: the store's host, or the proxy when there
// is one (which sees the whole request, headers and all, even on its way to a loopback
// store), so both must be the loopback.
std::string UrlFault(const std::string& url, const std::string& proxy, bool has_headers,
                     bool plain_http) {
  const bool https = StartsWithNoCase(url, "https://");
  if (!https && !StartsWithNoCase(url, "http://"))
    return "the URL must start with https:// or http://";
  const std::string authority = AuthorityOf(url);
  if (authority.empty()) return "the URL has no host";
  if (authority.find('@') != std::string::npos || QueryHoldsSecret(url)) {
    return "the URL holds credentials; put them in a header file (--header-file FILE, lines "
           "'Name: value')";
  }
  if (!proxy.empty()) {
    const std::string fault = ProxyFault(proxy);
    if (!fault.empty()) return fault;
  }
  if (!https && has_headers && !plain_http) {
    if (!IsLoopbackHost(HostOf(authority))) {
      return "credentials would cross the network in clear over http://; use https:// (or "
             "--plain-http on a network you trust)";
    }
    if (!proxy.empty() && !IsLoopbackHost(HostOf(AuthorityOf(proxy)))) {
      return "credentials would cross the network in clear over http:// to the proxy; use "
             "https:// (or --plain-http on a network you trust)";
    }
  }
  return "";
}

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

}  // namespace

namespace {

// Why ship's arguments are wrong, or an empty text.
std::string ArgsFault(const std::vector<std::string>& args, Options* o, std::string* root) {
  std::vector<std::string> plain;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool has_value = i + 1 < args.size();
    auto seconds = [&](double min, double* out) -> std::string {
      if (!has_value || !ParseSeconds(args[++i], min, out)) {
        return a + " needs a number of seconds (" + (min > 0 ? "more than 0" : "0 or more") +
               ", at most 86400)";
      }
      return "";
    };
    std::string fault;
    if (a == "--follow") {
      o->follow = true;
    } else if (a == "--drain") {
      o->drain = true;
    } else if (a == "--wait") {
      o->wait = true;
    } else if (a == "--plain-http") {
      o->plain_http = true;
    } else if (a == "--dedup-token") {
      o->dedup_token = true;
    } else if (a == "--max-delay") {
      fault = seconds(0, &o->max_delay);
      o->max_delay_given = true;
    } else if (a == "--max-post-bytes") {
      if (!has_value || !ParseBytes(args[++i], &o->max_post_bytes)) {
        return a + " needs a size in bytes (1 to 1G; a K, M or G suffix counts 1024s)";
      }
    } else if (a == "--interval") {
      fault = seconds(0.01, &o->interval);
    } else if (a == "--max-backoff") {
      fault = seconds(0.01, &o->max_backoff);
    } else if (a == "--connect-timeout") {
      fault = seconds(0.01, &o->connect_timeout);
    } else if (a == "--timeout") {
      fault = seconds(0.01, &o->timeout);
    } else if (a == "--textfile") {
      if (!has_value || args[i + 1].empty()) return a + " needs a directory";
      o->textfile_dir = args[++i];
    } else if (a == "--proxy") {
      if (!has_value || args[i + 1].empty()) return a + " needs the proxy's URL";
      o->proxy = args[++i];
    } else if (a == "--header-file" || a == "--cacert") {
      if (!has_value || args[i + 1].empty()) return a + " needs a file";
      (a == "--header-file" ? o->header_file : o->ca_file) = args[++i];
    } else if (a.size() > 1 && a[0] == '-') {
      return "unknown option " + a;
    } else {
      plain.push_back(a);
    }
    if (!fault.empty()) return fault;
  }
  if (plain.empty()) return "ship needs the store's URL";
  if (plain.size() > 2) return "ship takes one URL and at most one ROOT";
  o->url = plain[0];
  *root = plain.size() == 2 ? plain[1] : "";
  return UrlFault(o->url, o->proxy, !o->header_file.empty(), o->plain_http);
}

}  // namespace

void ParseArgs(const std::vector<std::string>& args, Options* options, std::string* root) {
  const std::string fault = ArgsFault(args, options, root);
  if (!fault.empty()) throw drk_err::UsageError("qevdrk-spool ship", fault);
}

// Appends to `headers` and `secrets` without clearing them, and stops at the first bad line, so
// after a false result they may hold the entries of the lines before it.
bool ReadHeaderFile(const std::string& path, std::vector<std::string>* headers,
                    std::vector<std::string>* secrets, std::string* fault) {
  drk_file::ReadOptions options;
  options.max_bytes = kMaxHeaderFile;
  const drk_file::ReadResult read = drk_file::ReadAll(path, options);
  const std::string& text = read.text;
  // The mode is judged before the size, so that a file open to others is named as such.
  switch (read.step) {
    case drk_file::ReadResult::kDone:
    case drk_file::ReadResult::kSize:
      // Only the bits for others count: mode 0640 passes, 0644 does not.
      if ((read.st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
        *fault = path + ": readable or writable by others; make it chmod 600 (or 640 for a group)";
        return false;
      }
      if (read.step == drk_file::ReadResult::kSize) {
        *fault = path + ": larger than 64 KiB";
        return false;
      }
      break;
    case drk_file::ReadResult::kOpen:
      *fault = path + ": cannot open: " + std::strerror(read.err);
      return false;
    case drk_file::ReadResult::kType:
      *fault = path + ": not a regular file";
      return false;
    case drk_file::ReadResult::kStat:
    case drk_file::ReadResult::kRead:
      *fault = path + ": cannot read: " + std::strerror(read.err);
      return false;
  }

  size_t line_no = 0;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    // A last line without a newline is read as well; `begin` then lies past the end and the loop
    // stops.
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    // Skipped lines count too, so that the number in a message matches the file.
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    // `first` serves only this test. A comment may be indented, but a header may not: its leading
    // blank is no token character and fails the name check below.
    if (first == std::string::npos || line[first] == '#') continue;
    const std::string where = path + ":" + std::to_string(line_no) + ": ";
    // Only the first colon splits the line, so a value may hold more of them: "X-A: b:c" has the
    // value "b:c".
    const size_t colon = line.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::all_of(line.begin(), line.begin() + colon,
                     [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); })) {
      *fault = where + "not a header line 'Name: value'";
      return false;
    }
    const std::string name = line.substr(0, colon);
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    // For an empty value find_last_not_of gives npos, and npos + 1 wraps to 0, so this erases
    // nothing and stays valid.
    value.erase(value.find_last_not_of(" \t") + 1);
    // The newline split and the '\r' cut remove line ends only at the end of a line; a carriage
    // return inside the value would reach the request and could end the header early.
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const unsigned char u = c;
          return u < 0x20 && u != '\t';
        })) {
      *fault = where + "control character in the value";
      return false;
    }
    // Compared without regard to case, as header names are; a second copy from the file would
    // contradict the shipper's own.
    for (const char* own : {"Content-Length", "Transfer-Encoding", "Content-Type", "Expect"}) {
      if (strcasecmp(name.c_str(), own) == 0) {
        *fault = where + "the shipper sets " + own + " itself";
        return false;
      }
    }
    headers->push_back(name + ": " + value);
    // An empty value has nothing to hide, and an empty string would be found in any text searched
    // for it.
    if (!value.empty()) secrets->push_back(value);
  }
  return true;
}

}  // namespace spool_ship
