#include "tools/spool_ship.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drk/date.h"
#include "drk/file.h"
#include "metric/metric_cgi.h"
#include "metric/spool.h"
#include "tools/http_post.h"

namespace spool_ship {

const char kUsage[] =
    "       qevdrk-spool ship [--follow] [--interval SECONDS] [--drain] [--wait]\n"
    "                         [--header-file FILE] [--cacert FILE] [--connect-timeout SECONDS]\n"
    "                         [--timeout SECONDS] [--max-backoff SECONDS] [--plain-http]\n"
    "                         URL [ROOT]\n";

namespace {

constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;

constexpr char kRejectedDir[] = "var/qevdrk_rejected";
constexpr char kShipLock[] = "var/qevdrk_ship.lock";
constexpr char kContentType[] = "application/x-ndjson";
// How much of a store's answer a log line quotes.
constexpr size_t kAnswerQuote = 300;
// Largest header file read; a few headers are a few hundred bytes.
constexpr size_t kMaxHeaderFile = 64 * 1024;

struct Options {
  std::string url;
  bool follow = false;
  bool drain = false;
  bool wait = false;
  bool plain_http = false;
  double interval = 10;
  double max_backoff = 60;
  double connect_timeout = 10;
  double timeout = 60;
  std::string header_file;
  std::string ca_file;
};

// ---- log: one line per event on standard error (systemd puts it in the journal) ----

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

void Log(const char* format, ...) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  tm utc;
  gmtime_r(&now.tv_sec, &utc);
  char stamp[64];
  const size_t n = strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(stamp + n, sizeof stamp - n, ".%03ldZ", now.tv_nsec / 1000000);
  char text[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  char line[2200];
  const int len = std::snprintf(line, sizeof line, "%s qevdrk-spool ship[%d]: %s\n", stamp,
                                static_cast<int>(::getpid()), text);
  // One write per line, so that lines of several processes never mix.
  if (len > 0) drk_file::WriteAll(2, std::string(line, std::min<size_t>(len, sizeof line - 1)));
}

// `text` fit for one log line: control characters and other bytes outside printable ASCII
// escaped, cut to `limit` bytes.
std::string Quote(const std::string& text, size_t limit) {
  std::string out;
  for (size_t i = 0; i < text.size() && out.size() < limit; ++i) {
    const unsigned char c = text[i];
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\\' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += static_cast<char>(c);
    }
  }
  if (out.size() >= limit) out += "...";
  return out;
}

// ---- arguments ----

bool ParseSeconds(const std::string& text, double min, double* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = std::strtod(text.c_str(), &end);
  if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < min || v > 86400) return false;
  *out = v;
  return true;
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
  return text.size() >= prefix.size() &&
         strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

// Why `url` may not be used; empty when it may. Credentials belong in the header file, where
// `ps` and the logs never show them.
std::string UrlFault(const std::string& url, bool has_headers, bool plain_http) {
  const bool https = StartsWithNoCase(url, "https://");
  if (!https && !StartsWithNoCase(url, "http://"))
    return "the URL must start with https:// or http://";
  const size_t start = url.find("//") + 2;
  const size_t end = url.find_first_of("/?#", start);
  const std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  if (authority.empty()) return "the URL has no host";
  if (authority.find('@') != std::string::npos) {
    return "the URL holds credentials; put them in --header-file";
  }
  for (const char* name : {"password=", "key="}) {
    for (size_t at = url.find('?'); at != std::string::npos; at = url.find('&', at + 1)) {
      if (StartsWithNoCase(url.substr(at + 1), name)) {
        return "the URL holds credentials; put them in --header-file";
      }
    }
  }
  if (!https && has_headers && !plain_http) {
    std::string host = authority;
    if (host[0] == '[') {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    const bool loopback = host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0;
    if (!loopback) {
      return "credentials would cross the network in clear over http://; use https:// (or "
             "--plain-http on a network you trust)";
    }
  }
  return "";
}

// Parses ship's arguments; an error text, or empty.
std::string ParseArgs(const std::vector<std::string>& args, Options* o, std::string* root) {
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
    } else if (a == "--interval") {
      fault = seconds(0.01, &o->interval);
    } else if (a == "--max-backoff") {
      fault = seconds(0.01, &o->max_backoff);
    } else if (a == "--connect-timeout") {
      fault = seconds(0.01, &o->connect_timeout);
    } else if (a == "--timeout") {
      fault = seconds(0.01, &o->timeout);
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
  return UrlFault(o->url, !o->header_file.empty(), o->plain_http);
}

// ---- the header file ----

bool IsTokenChar(unsigned char c) {
  return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// Reads `path`, lines "Name: value" (blank lines and lines starting with '#' skipped), into
// `headers`, and each value into `secrets`, so that no message ever quotes one. Refuses a
// file that others may read or write. Messages name the line, never its content.
bool ReadHeaderFile(const std::string& path, std::vector<std::string>* headers,
                    std::vector<std::string>* secrets, std::string* fault) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *fault = path + ": cannot open: " + std::strerror(errno);
    return false;
  }
  struct stat st;
  std::string text;
  bool good = ::fstat(fd, &st) == 0;
  if (good && !S_ISREG(st.st_mode)) {
    *fault = path + ": not a regular file";
    good = false;
  } else if (good && (st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    *fault = path + ": readable or writable by others; make it chmod 600 (or 640 for a group)";
    good = false;
  } else if (good && static_cast<size_t>(st.st_size) > kMaxHeaderFile) {
    *fault = path + ": larger than 64 KiB";
    good = false;
  } else if (good) {
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < kMaxHeaderFile) {
      text.append(buffer, n);
    }
    if (n < 0) {
      *fault = path + ": cannot read: " + std::strerror(errno);
      good = false;
    }
  }
  ::close(fd);
  if (!good) return false;

  size_t line_no = 0;
  for (size_t begin = 0; begin < text.size();) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::string where = path + ":" + std::to_string(line_no) + ": ";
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
    value.erase(value.find_last_not_of(" \t") + 1);
    if (std::any_of(value.begin(), value.end(), [](char c) {
          const unsigned char u = c;
          return u < 0x20 && u != '\t';
        })) {
      *fault = where + "control character in the value";
      return false;
    }
    for (const char* own : {"Content-Length", "Transfer-Encoding", "Content-Type", "Expect"}) {
      if (strcasecmp(name.c_str(), own) == 0) {
        *fault = where + "the shipper sets " + own + " itself";
        return false;
      }
    }
    headers->push_back(name + ": " + value);
    if (!value.empty()) secrets->push_back(value);
  }
  return true;
}

// `text` with every occurrence of each of `secrets` replaced, for quoting a store's answer
// that might echo a header back.
std::string Redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& s : secrets) {
    for (size_t at = text.find(s); at != std::string::npos; at = text.find(s, at)) {
      text.replace(at, s.size(), "<redacted>");
      at += 10;
    }
  }
  return text;
}

// ---- stopping: SIGTERM and SIGINT are blocked and only ever taken between files ----

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

bool stop_requested = false;

// Waits up to `seconds` for SIGTERM or SIGINT; true once one has come. With 0 it only looks.
bool StopWithin(double seconds) {
  if (stop_requested) return true;
  const sigset_t set = StopSignals();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(std::max(0.0, seconds));
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
        deadline - std::chrono::steady_clock::now());
    timespec ts{0, 0};
    if (left.count() > 0) {
      ts.tv_sec = left.count() / 1000000000;
      ts.tv_nsec = left.count() % 1000000000;
    }
    const int sig = sigtimedwait(&set, nullptr, &ts);
    if (sig > 0) {
      Log("%s: stopping after the file in flight", sig == SIGTERM ? "SIGTERM" : "SIGINT");
      stop_requested = true;
      return true;
    }
    if (errno == EINTR) continue;
    return false;  // EAGAIN: the time is up
  }
}

// ---- the spool ----

std::string SpoolName(const std::string& name) { return metric_spool::PathOf(name); }

// The rotated files, oldest first: by the number in the name, then by the name.
std::vector<std::string> ListRotated() {
  std::vector<std::pair<unsigned long long, std::string>> found;
  DIR* d = ::opendir(SpoolDir().c_str());
  if (!d) return {};
  const size_t prefix = sizeof metric_spool::kRotatedPrefix - 1;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (!metric_spool::IsRotatedName(name)) continue;
    struct stat st;
    // Only regular files are taken; check reports anything else.
    if (::lstat(SpoolName(name).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.emplace_back(std::strtoull(name.c_str() + prefix, nullptr, 10), name);
  }
  ::closedir(d);
  std::sort(found.begin(), found.end());
  std::vector<std::string> names;
  for (auto& f : found) names.push_back(std::move(f.second));
  return names;
}

enum class Sealed { kNothing, kMoved, kNameTaken, kFailed };

// Moves the spool file aside under the spool lock: when it is due, with the rotation that a
// save runs; with `drain` also when it is not due yet. The lock is held only for the move.
Sealed Seal(bool drain) {
  try {
    metric_spool::Spool spool;
    // No spool directory is made for it; without one there is nothing to hand over.
    if (!LockSpool(spool, false)) return Sealed::kNothing;
    metric_spool::FileState state = spool.Examine();
    RotateReport report;
    if (!Rotate(spool, state, &report, drain)) return Sealed::kNothing;
    if (!report.moved_to.empty()) return Sealed::kMoved;
    // Due, but the rotated name of this second is taken: the next round moves it.
    if (report.move_error == EEXIST) return Sealed::kNameTaken;
    Log("%s: due, but not moved: %s", SpoolPath().c_str(), std::strerror(report.move_error));
    return Sealed::kFailed;
  } catch (const std::exception& e) {
    Log("%s: cannot seal: %s", SpoolPath().c_str(), e.what());
    return Sealed::kFailed;
  }
}

// Seals; with `drain`, waits (at most a few seconds) for a free rotated name, so that the
// spool file is moved aside also when a rotation took this second's name.
bool SealSpool(bool drain) {
  for (int attempt = 0;; ++attempt) {
    const Sealed s = Seal(drain);
    if (s == Sealed::kNothing || s == Sealed::kMoved) return true;
    if (s == Sealed::kFailed) return false;
    if (!drain || attempt == 6) return true;  // a due file stays for the next round
    if (StopWithin(0.35)) return true;
  }
}

// ---- one file ----

enum class Outcome { kShipped, kRejected, kFailed };

struct Shipper {
  Options options;
  std::vector<std::string> secrets;
  http_post::Client* client = nullptr;
  // Files the store accepted that could not be removed: never sent again, only removed.
  std::set<std::string> delivered;
  std::mt19937_64 random{std::random_device{}()};

  Outcome Reject(const std::string& name, const std::string& why);
  Outcome ShipFile(const std::string& name);
  double Backoff(int failures);
};

// The metric lines of a rotated file: everything after its header line. `lines` counts them.
bool ReadMetrics(const std::string& path, std::string* body, size_t* lines, std::string* fault) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *fault = std::string("cannot open: ") + std::strerror(errno);
    return false;
  }
  std::string text;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
  const int err = errno;
  ::close(fd);
  if (n < 0) {
    *fault = std::string("cannot read: ") + std::strerror(err);
    return false;
  }
  size_t start = 0;
  if (text.compare(0, sizeof metric_spool::kHeaderPrefix - 1, metric_spool::kHeaderPrefix) == 0) {
    const size_t nl = text.find('\n');
    start = nl == std::string::npos ? text.size() : nl + 1;
  }
  body->assign(text, start, std::string::npos);
  *lines = std::count(body->begin(), body->end(), '\n');
  if (!body->empty() && body->back() != '\n') ++*lines;
  return true;
}

Outcome Shipper::Reject(const std::string& name, const std::string& why) {
  const std::string from = SpoolName(name);
  if (::mkdir(kRejectedDir, 0750) != 0 && errno != EEXIST) {
    Log("%s: refused by the store (%s), but %s cannot be made: %s; left in place", from.c_str(),
        why.c_str(), kRejectedDir, std::strerror(errno));
    return Outcome::kFailed;
  }
  struct stat st;
  if (::lstat(kRejectedDir, &st) != 0 || !S_ISDIR(st.st_mode)) {
    Log("%s: refused by the store (%s), but %s is no directory; left in place", from.c_str(),
        why.c_str(), kRejectedDir);
    return Outcome::kFailed;
  }
  // Never over an earlier rejected file of the same name.
  for (int n = 0; n < 100; ++n) {
    const std::string to =
        drk_file::ConcatPath(kRejectedDir, n == 0 ? name : name + "." + std::to_string(n));
    if (drk_file::Move(from, to)) {
      Log("rejected %s: %s; moved to %s", from.c_str(), why.c_str(), to.c_str());
      return Outcome::kRejected;
    }
    if (errno != EEXIST) {
      Log("%s: refused by the store (%s), but not moved to %s: %s; left in place", from.c_str(),
          why.c_str(), to.c_str(), std::strerror(errno));
      return Outcome::kFailed;
    }
  }
  Log("%s: refused by the store (%s), but no free name in %s; left in place", from.c_str(),
      why.c_str(), kRejectedDir);
  return Outcome::kFailed;
}

Outcome Shipper::ShipFile(const std::string& name) {
  const std::string path = SpoolName(name);
  if (delivered.count(name) == 0) {
    std::string body, fault;
    size_t lines = 0;
    if (!ReadMetrics(path, &body, &lines, &fault)) {
      if (errno == ENOENT) return Outcome::kShipped;  // gone meanwhile
      Log("failed %s: %s", path.c_str(), fault.c_str());
      return Outcome::kFailed;
    }
    if (lines > 0) {
      const auto start = std::chrono::steady_clock::now();
      const http_post::Result r = client->Post(options.url, kContentType, body);
      const long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start)
                          .count();
      if (!r.transport_ok) {
        Log("failed %s lines=%zu bytes=%zu ms=%ld: no reply: %s", path.c_str(), lines, body.size(),
            ms, Quote(Redact(r.error, secrets), kAnswerQuote).c_str());
        return Outcome::kFailed;
      }
      const std::string answer = Quote(Redact(r.body, secrets), kAnswerQuote);
      if (r.status < 200 || r.status > 299) {
        // A 4xx says the store will never take this content: set the file aside. Retried
        // instead: 5xx and 429 (the store's trouble), 408 (a timeout), and 401, 403, 404 and
        // 407, which are about the credentials or the URL, not about the file.
        const bool retried = r.status >= 500 || r.status < 400 || r.status == 401 ||
                             r.status == 403 || r.status == 404 || r.status == 407 ||
                             r.status == 408 || r.status == 429;
        if (!retried) {
          return Reject(name, "status " + std::to_string(r.status) + ", answer '" + answer + "'");
        }
        Log("failed %s lines=%zu bytes=%zu ms=%ld: status %ld, answer '%s'", path.c_str(), lines,
            body.size(), ms, r.status, answer.c_str());
        return Outcome::kFailed;
      }
      Log("shipped %s lines=%zu bytes=%zu ms=%ld status=%ld", path.c_str(), lines, body.size(), ms,
          r.status);
    } else {
      Log("shipped %s lines=0 bytes=0 ms=0 (no metric lines, nothing sent)", path.c_str());
    }
    delivered.insert(name);
  }
  // The store has the lines; a shipper that dies before this removal sends them again.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    Log("%s: delivered, but cannot be removed: %s; it is removed, not sent again, on the next "
        "try",
        path.c_str(), std::strerror(errno));
    return Outcome::kFailed;
  }
  delivered.erase(name);
  return Outcome::kShipped;
}

// Seconds to wait after the `failures`-th failure in a row: doubling from one second (or the
// cap, when it is smaller) up to the cap, the second half of each step drawn at random, so
// that many shippers that failed together do not come back together.
double Shipper::Backoff(int failures) {
  const double base = std::min(1.0, options.max_backoff);
  const double step =
      std::min(options.max_backoff, base * std::ldexp(1.0, std::min(failures - 1, 30)));
  std::uniform_real_distribution<double> half(0, step / 2);
  return step / 2 + half(random);
}

// ---- the shipper's own lock ----

// Takes var/qevdrk_ship.lock, the shippers' lock (never the spool lock, which saves wait
// for). Returns the descriptor that holds it, or -1 after a log line.
int LockShipper(bool wait) {
  const int fd = ::open(kShipLock, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) {
    Log("cannot open %s: %s", kShipLock, std::strerror(errno));
    return -1;
  }
  bool said = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      Log("cannot lock %s: %s", kShipLock, std::strerror(errno));
      ::close(fd);
      return -1;
    }
    if (!wait) {
      Log("another shipper is running on this spool (it holds %s); exiting", kShipLock);
      ::close(fd);
      return -1;
    }
    if (!said) Log("another shipper holds %s; waiting for it", kShipLock);
    said = true;
    if (StopWithin(0.2)) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

int Run(const Options& options) {
  Shipper shipper;
  shipper.options = options;
  std::vector<std::string> headers;
  if (!options.header_file.empty()) {
    std::string fault;
    if (!ReadHeaderFile(options.header_file, &headers, &shipper.secrets, &fault)) {
      Log("%s", fault.c_str());
      return kUsageError;
    }
  }
  if (!drk_file::Exists("var")) {
    Log("no var/ below the panel root yet, nothing to ship");
    return options.follow ? kFailed : kDone;
  }
  const int lock_fd = LockShipper(options.wait);
  if (lock_fd < 0) return stop_requested ? kDone : kFailed;

  http_post::Settings settings;
  settings.headers = headers;
  settings.ca_file = options.ca_file;
  settings.connect_timeout_ms = std::lround(options.connect_timeout * 1000);
  settings.timeout_ms = std::lround(options.timeout * 1000);
  http_post::Client client(settings);
  shipper.client = &client;

  if (options.follow) {
    Log("shipping %s to %s every %g s", SpoolDir().c_str(), options.url.c_str(), options.interval);
  }
  int status = kDone;
  int failures = 0;
  while (true) {
    if (!SealSpool(options.drain)) status = kFailed;
    for (const std::string& name : ListRotated()) {
      if (StopWithin(0)) {
        if (!options.follow) status = kFailed;  // files are left behind
        break;
      }
      Outcome outcome;
      while ((outcome = shipper.ShipFile(name)) == Outcome::kFailed && options.follow) {
        const double wait = shipper.Backoff(++failures);
        Log("retry %d of %s in %.1f s", failures, SpoolName(name).c_str(), wait);
        if (StopWithin(wait)) break;
      }
      if (outcome == Outcome::kFailed) {
        status = kFailed;
        break;  // once: this file and every later one stay; --follow: stopping
      }
      failures = 0;
    }
    if (!options.follow || StopWithin(options.interval)) break;
  }
  if (stop_requested && options.follow) {
    Log("stopped");
    status = kDone;
  }
  ::close(lock_fd);
  return status;
}

}  // namespace

int Main(const std::vector<std::string>& args, const std::string& usage) {
  Options options;
  std::string root;
  const std::string fault = ParseArgs(args, &options, &root);
  if (!fault.empty()) {
    std::fprintf(stderr, "%s\nqevdrk-spool ship: %s\n", usage.c_str(), fault.c_str());
    return kUsageError;
  }
  if (!root.empty() && ::chdir(root.c_str()) != 0) {
    std::fprintf(stderr, "qevdrk-spool: cannot enter '%s': %s\n", root.c_str(),
                 std::strerror(errno));
    return kUsageError;
  }
  if (!drk_file::Exists(SpoolDir()) && !drk_file::Exists("etc/qevdrk_tokens")) {
    std::fprintf(stderr,
                 "qevdrk-spool ship: '%s' is no panel root: it has neither %s nor "
                 "etc/qevdrk_tokens\n",
                 root.empty() ? "." : root.c_str(), SpoolDir().c_str());
    return kUsageError;
  }
  // Stop signals wait, blocked, until the shipper looks for them between files; a write to a
  // connection the store closed gives an error, not SIGPIPE.
  const sigset_t stop = StopSignals();
  sigprocmask(SIG_BLOCK, &stop, nullptr);
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    Log("%s", e.what());
    return kFailed;
  }
}

}  // namespace spool_ship
