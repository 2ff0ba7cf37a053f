// qevdrk-spool: the operator's tool for the metric spool of a panel root.
//   check  reads the spool file and every rotated file and reports whether each is sound.
//   seal   moves the spool file aside when it is due, as the next save would, so that the
//          shippers get the last metrics also when no request comes.
//   ship   takes the rotated files to a store over HTTP(S) (tools/spool_ship.h).
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "drk/file.h"
#include "drk/lock.h"
#include "metric/metric_cgi.h"
#include "tools/spool_check.h"
#include "tools/spool_ship.h"

namespace {

constexpr int kSound = 0;
constexpr int kUnsound = 1;
constexpr int kUsage = 2;

const std::string kUsageText =
    std::string(
        "Usage: qevdrk-spool check [ROOT]\n"
        "       qevdrk-spool seal [ROOT]\n") +
    spool_ship::kUsage +
    "       qevdrk-spool --help\n"
    "\n"
    "ROOT is the panel root, the plug-in's working directory (default: the current\n"
    "directory); the spool is ROOT/var/qevdrk_metric.\n"
    "\n"
    "check  Reads the spool file metric.tmp and every rotated file metric_<seconds>, under\n"
    "       the spool lock, and writes one line per file: its header date and the number of\n"
    "       metric lines. Then one line per problem: a file without a header line, a header\n"
    "       date that cannot be read, a line that is not a whole JSON object with \"ip\", a\n"
    "       torn last line (no newline). Other names in the directory are listed as ignored.\n"
    "       Exit status 0 when every file is sound (also when there is no spool yet), 1\n"
    "       otherwise. When rotated files wait for a shipper, a last line gives their number\n"
    "       and how long ago the oldest was rotated.\n"
    "\n"
    "seal   Takes the spool lock, runs the rotation test of a save (larger than 131072\n"
    "       bytes, or a header date 60 seconds old or older) and, when the spool file is due,\n"
    "       moves it to metric_<seconds> for the shippers. Never creates a spool directory or\n"
    "       file and never moves a spool file that is not due. Exit status 0 when the spool\n"
    "       file was moved, was not due or does not exist; 1 when it was due but could not be\n"
    "       moved or the spool could not be locked.\n"
    "\n"
    "ship   Seals as seal does (with --drain also a spool file that is not due), then POSTs\n"
    "       each rotated file's metric lines, oldest first, as application/x-ndjson to URL\n"
    "       and removes the file after a 2xx reply; a file refused with a 4xx goes to\n"
    "       var/qevdrk_rejected/. Once: exit status 1 at the first failure, leaving that file\n"
    "       and later ones. --follow: every --interval seconds (10), retrying with backoff,\n"
    "       until SIGTERM. Credentials only through --header-file (lines 'Name: value', not\n"
    "       readable by others). Logs to standard error. See docs/shipping.md.\n"
    "\n"
    "Exit status 2: wrong arguments, or ROOT cannot be entered.\n";

bool IsRotatedName(const std::string& name) {
  static const char kPrefix[] = "metric_";
  const size_t n = sizeof kPrefix - 1;
  return name.size() > n && name.compare(0, n, kPrefix) == 0 &&
         name.find_first_not_of("0123456789", n) == std::string::npos;
}

// Reads all of `path`; false with errno set when that fails.
bool ReadAll(const std::string& path, std::string* text) {
  FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  char buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text->append(buffer, n);
  const bool good = !std::ferror(f);
  const int err = errno;
  std::fclose(f);
  errno = err;
  return good;
}

int Check() {
  const std::string dir = SpoolDir();
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0 && errno == ENOENT) {
    std::printf("%s: no spool directory, no metrics\n", dir.c_str());
    return kSound;
  }
  // Under the lock no save is half done: a torn line seen here is one that stays.
  drk_file::Lock lock;
  try {
    LockSpool(lock);
  } catch (const std::exception& e) {
    std::printf("%s: cannot lock: %s\n", dir.c_str(), e.what());
    return kUnsound;
  }
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    std::printf("%s: cannot read: %s\n", dir.c_str(), std::strerror(errno));
    return kUnsound;
  }
  std::vector<std::pair<unsigned long long, std::string>> rotated;
  std::vector<std::string> ignored;
  bool spool_file = false;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    if (name == drk_file::SplitPath(SpoolPath()).second) {
      spool_file = true;
    } else if (IsRotatedName(name)) {
      rotated.emplace_back(std::strtoull(name.c_str() + 7, nullptr, 10), name);
    } else {
      ignored.push_back(name);
    }
  }
  ::closedir(d);
  // Oldest first, as the shippers take them; the live spool file last.
  std::sort(rotated.begin(), rotated.end());
  std::sort(ignored.begin(), ignored.end());
  std::vector<std::string> paths;
  for (const auto& r : rotated) paths.push_back(drk_file::ConcatPath(dir, r.second));
  if (spool_file) paths.push_back(SpoolPath());

  size_t files = 0, metrics = 0, problems = 0;
  for (const std::string& path : paths) {
    ++files;
    std::string text;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      std::printf("%s: not a regular file\n", path.c_str());
      ++problems;
      continue;
    }
    if (!ReadAll(path, &text)) {
      std::printf("%s: cannot read: %s\n", path.c_str(), std::strerror(errno));
      ++problems;
      continue;
    }
    const spool_check::FileReport report = spool_check::CheckText(text);
    std::printf("%s: header %s, %zu metric lines\n", path.c_str(),
                report.has_header ? ("'" + report.header_date + "'").c_str() : "none",
                report.metrics);
    for (const spool_check::Problem& p : report.problems) {
      if (p.line_no == 0) {
        std::printf("%s: %s\n", path.c_str(), p.what.c_str());
      } else {
        std::printf("%s:%zu: %s\n", path.c_str(), p.line_no, p.what.c_str());
      }
    }
    metrics += report.metrics;
    problems += report.problems.size();
  }
  lock.Release();
  for (const std::string& name : ignored) {
    std::printf("%s: ignored, not a spool file\n", drk_file::ConcatPath(dir, name).c_str());
  }
  std::printf("%zu files, %zu metric lines, %zu problems\n", files, metrics, problems);
  // The shippers' backlog, to alert on a shipper that has stopped. The name holds the moment
  // of the rotation.
  if (!rotated.empty()) {
    const long long age =
        static_cast<long long>(::time(nullptr)) - static_cast<long long>(rotated.front().first);
    std::printf("backlog: %zu rotated files, the oldest rotated %lld s ago\n", rotated.size(),
                std::max(0LL, age));
  }
  return problems == 0 ? kSound : kUnsound;
}

int Seal() {
  const std::string dir = SpoolDir();
  const std::string path = SpoolPath();
  // Nothing to hand over, and LockSpool would make the directory: leave the spool as it is.
  if (!drk_file::Exists(dir) || !drk_file::Exists(path)) {
    std::printf("%s: no spool file, nothing to seal\n", path.c_str());
    return kSound;
  }
  drk_file::Lock lock;
  try {
    LockSpool(lock);
    std::string moved_to;
    // The file may have gone meanwhile (a save rotated it); Rotate then finds nothing due.
    if (!Rotate(&moved_to)) {
      std::printf("%s: not due\n", path.c_str());
      return kSound;
    }
    if (moved_to.empty()) {
      std::printf("%s: due, but not moved: %s\n", path.c_str(), std::strerror(errno));
      return kUnsound;
    }
    std::printf("%s: sealed as %s\n", path.c_str(), moved_to.c_str());
    return kSound;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", path.c_str(), e.what());
    return kUnsound;
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(kUsageText.c_str(), stdout);
    return kSound;
  }
  if (!args.empty() && args[0] == "ship") {
    return spool_ship::Main(std::vector<std::string>(args.begin() + 1, args.end()), kUsageText);
  }
  if (args.empty() || args.size() > 2 || (args[0] != "check" && args[0] != "seal")) {
    std::fputs(kUsageText.c_str(), stderr);
    return kUsage;
  }
  if (args.size() == 2 && ::chdir(args[1].c_str()) != 0) {
    std::fprintf(stderr, "qevdrk-spool: cannot enter '%s': %s\n", args[1].c_str(),
                 std::strerror(errno));
    return kUsage;
  }
  const int status = args[0] == "check" ? Check() : Seal();
  std::fflush(stdout);
  return status;
}
