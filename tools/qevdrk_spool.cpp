// qevdrk-spool: the operator's tool for the metric spool of a panel root.
//   check  reads the spool file and every rotated file and reports whether each is sound.
//   seal   moves the spool file aside when it is due, as the next save would, so that the
//          shippers get the last metrics also when no request comes.
//   ship   takes the rotated files to a store over HTTP(S) (tools/spool_ship.h).
// Each subcommand is one row of kCommands: its name, its usage, its help and what runs it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "drk/date.h"
#include "drk/file.h"
#include "metric/spool.h"
#include "metric/spool_reader.h"
#include "metric/spool_rotation.h"
#include "tools/ship_state.h"
#include "tools/spool_check.h"
#include "tools/spool_ship.h"

namespace {

constexpr int kSound = 0;
constexpr int kUnsound = 1;
constexpr int kUsage = 2;

constexpr char kCheckHelp[] =
    "check  Reads every rotated file metric_<seconds> (without the spool lock: they never\n"
    "       change) and the spool file metric.tmp (under the lock, waiting 10 s at most), and\n"
    "       writes one line per file: its header date and the number of metric lines. Then\n"
    "       one line per problem: a file without a header line, a header date that cannot\n"
    "       be read, a line that is not a whole JSON object with \"ip\", a torn last line of a\n"
    "       rotated file, a spool file that is due for rotation but was not moved, a spool\n"
    "       below or within 10 % of its free-space floor (QEVDRK_SPOOL_MIN_FREE as the\n"
    "       plug-in has it, default 5%) or a malformed floor setting. An\n"
    "       unfinished last line of the spool file (cut off by the next save), metric.new\n"
    "       (a spool file being made) and metric.lock (the spool lock) are noted, not\n"
    "       problems. Other names in the directory are listed as ignored. Exit status 0 when every "
    "file is sound (also when there is\n"
    "       no spool yet), 1 otherwise. When rotated files wait for a shipper, a last line\n"
    "       gives their number and how long ago the oldest was rotated.\n"
    "       Problems of the shippers too: each file in var/qevdrk_rejected/ (lines the store\n"
    "       refused) with its number of lines, and a rotated file that a shipper has failed to\n"
    "       ship for longer than --stuck-after seconds (default 600), with the store's last\n"
    "       answer, from the shipper's state var/qevdrk_ship/state.json.\n";

constexpr char kSealHelp[] =
    "seal   Takes the spool lock, cuts off an unfinished last line, runs the rotation test\n"
    "       of a save (larger than 131072 bytes, or a header date 60 seconds old or older)\n"
    "       and, when the spool file is due, moves it to metric_<seconds> for the shippers.\n"
    "       Never creates a spool directory or file and never moves a spool file that is not\n"
    "       due. Exit status 0 when the spool file was moved, was not due or does not exist;\n"
    "       1 when it was due but could not be moved or the spool could not be locked.\n";

constexpr char kShipHelp[] =
    "ship   Seals as seal does (with --drain also a spool file that is not due; with\n"
    "       --follow also one that holds metrics and is --max-delay seconds old, default 10),\n"
    "       then POSTs each rotated file's metric lines, oldest first, as application/x-ndjson\n"
    "       to URL, in parts of at most --max-post-bytes (default 4M) cut at line ends, each\n"
    "       with its identity in the header X-Qevdrk-Batch (--dedup-token: also as\n"
    "       ClickHouse's insert_deduplication_token, servers from 22.2), and removes the file\n"
    "       once every line is stored or set aside. A part the store refuses for its content\n"
    "       (400, 413, 422, or a ClickHouse parse error) is split in halves down to single\n"
    "       lines; a line refused alone goes to var/qevdrk_rejected/ with the store's answer\n"
    "       beside it (NAME.why). Delivered parts are remembered in var/qevdrk_ship/state.json.\n"
    "       Once: exit status 1 at the first failure, leaving that file and later ones.\n"
    "       --follow: every --interval seconds (5), retrying with backoff (a 429 or 503 after\n"
    "       its Retry-After), until SIGTERM. Credentials only through --header-file (lines\n"
    "       'Name: value', not readable by others). Logs to standard error. See\n"
    "       docs/shipping.md.\n";

std::string LocalTime(time_t t) {
  char text[64];
  struct tm tm;
  ::localtime_r(&t, &tm);
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S %z", &tm);
  return text;
}

// Prints what one spool file holds; answers the number of problems found.
size_t Report(const std::string& path, const spool_check::FileReport& report,
              const std::vector<std::string>& notes, size_t* metrics) {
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
  for (const std::string& note : notes) std::printf("%s: %s\n", path.c_str(), note.c_str());
  *metrics += report.metrics;
  return report.problems.size();
}

// What check says of the live spool file beyond its lines: an unfinished last line (the
// remains of an append whose process died, cut off by the next save) is no fault; a file
// that is due but still here, or has no header, is one.
void JudgeLiveFile(const std::string& text, const struct stat& st, spool_check::FileReport* report,
                   std::vector<std::string>* notes) {
  auto& problems = report->problems;
  const size_t tail = text.size() - (text.rfind('\n') + 1);
  if (tail > 0) {
    problems.erase(
        std::remove_if(problems.begin(), problems.end(),
                       [](const spool_check::Problem& p) { return p.what == "torn last line"; }),
        problems.end());
    notes->push_back("an unfinished last line of " + std::to_string(tail) +
                     " bytes, left by a process that died while appending; the next save "
                     "cuts it off");
  }
  const drk_date::DateTime now;
  std::string due;
  if (MatchSize(st.st_size)) {
    due = std::to_string(st.st_size) + " bytes, more than " +
          std::to_string(metric_spool::kSizeLimit);
  } else if (report->has_header) {
    const int64_t age_ms =
        now.Milliseconds() - drk_date::DateTime(report->header_date).Milliseconds();
    if (age_ms >= metric_spool::kAgeLimitSeconds * 1000) {
      due = std::to_string(st.st_size) + " bytes, header " + std::to_string(age_ms / 1000) +
            " s old, " + std::to_string(metric_spool::kAgeLimitSeconds) + " s or more";
    } else if (-age_ms > metric_spool::kAheadLimitSeconds * 1000) {
      due = std::to_string(st.st_size) + " bytes, header dated " + std::to_string(-age_ms / 1000) +
            " s ahead of the clock, more than " + std::to_string(metric_spool::kAheadLimitSeconds) +
            " s";
    }
  }
  if (!due.empty()) {
    problems.push_back({0, "due for rotation but not moved (" + due +
                               "): the next save or seal moves it; if it stays, moves fail "
                               "(see the plug-in's log)"});
  }
  if (!report->has_header && !text.empty()) {
    for (spool_check::Problem& p : problems) {
      if (p.what == "no header line") p.what += ", last modified " + LocalTime(st.st_mtime);
    }
  }
}

// Saves are refused below the free-space floor; within 10 % of it they soon will be. Reports
// either as a problem, and a malformed floor setting too (the plug-in refuses to save with it).
size_t JudgeFreeSpace(const metric_spool::Spool& spool) {
  const std::string dir = metric_spool::kDir;
  try {
    const metric_spool::MinFree& floor = metric_spool::ProcessMinFree();
    if (!floor.percent_of && floor.bytes == 0) return 0;
    const metric_spool::FreeSpace space = spool.Space();
    const uint64_t limit = floor.FloorOf(space.total);
    const char* what = nullptr;
    if (space.free < limit) {
      what = "below its free-space floor: saves are refused";
    } else if (space.free - limit < limit / 10) {
      what = "within 10 % of its free-space floor";
    }
    if (!what) return 0;
    std::printf("%s: %s (%llu bytes free, the floor is %llu bytes, %s=%s)\n", dir.c_str(), what,
                static_cast<unsigned long long>(space.free), static_cast<unsigned long long>(limit),
                metric_spool::kMinFreeSetting, floor.text.c_str());
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", dir.c_str(), e.what());
  }
  return 1;
}

// What check says of a file it could not read.
std::string ReadFault() {
  return errno == ELOOP || errno == EINVAL ? "not a regular file"
                                           : "cannot read: " + std::string(std::strerror(errno));
}

// What check says of the shippers: every file of lines the store refused (kept until an
// operator sends them again or removes them), and a rotated file that a shipper has tried
// and failed to ship for longer than `stuck_after` seconds, with the store's last answer
// (from the shipper's state). Answers the number of problems.
size_t JudgeShippers(double stuck_after) {
  size_t problems = 0;
  std::vector<std::string> rejected;
  if (DIR* d = ::opendir(spool_ship::kRejectedDir)) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      const std::string why = spool_ship::kWhySuffix;
      if (name[0] == '.') continue;
      if (name.size() > why.size() && name.compare(name.size() - why.size(), why.size(), why) == 0)
        continue;
      rejected.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(rejected.begin(), rejected.end());
  for (const std::string& name : rejected) {
    const std::string path = drk_file::ConcatPath(spool_ship::kRejectedDir, name);
    std::string text;
    ++problems;
    if (!metric_spool::ReadFileAt(AT_FDCWD, path, &text)) {
      std::printf("%s: %s\n", path.c_str(), ReadFault().c_str());
      continue;
    }
    size_t lines = 0;
    metric_spool::MetricLines(text, &lines);
    std::printf(
        "%s: %zu %s the store refused (its answers in %s%s); fix the cause and move the file "
        "back into %s/ as metric_<digits>, or remove both\n",
        path.c_str(), lines, lines == 1 ? "line" : "lines", path.c_str(), spool_ship::kWhySuffix,
        metric_spool::kDir);
  }

  spool_ship::ShipState state;
  std::string fault;
  if (!spool_ship::LoadState(spool_ship::kStateFile, &state, &fault)) {
    if (fault.empty()) return problems;  // no shipper has run here
    std::printf("%s\n", fault.c_str());
    return problems + 1;
  }
  if (state.stuck && drk_file::Exists(state.stuck->file)) {
    const double stuck_for = spool_ship::Now() - state.stuck->since;
    if (stuck_for > stuck_after) {
      std::printf(
          "%s: not shipped for %.0f s (%llu tries since %s, the shipper's state of %s); the "
          "store's last answer: %s\n",
          state.stuck->file.c_str(), stuck_for,
          static_cast<unsigned long long>(state.stuck->attempts),
          spool_ship::UtcText(state.stuck->since).c_str(),
          spool_ship::UtcText(state.updated).c_str(), state.stuck->last_answer.c_str());
      ++problems;
    }
  }
  return problems;
}

// How long a rotated file may fail to ship before check reports it: --stuck-after.
double stuck_after_seconds = 600;

int Check() {
  metric_spool::Spool spool;
  try {
    if (!spool.Open(false)) {
      std::printf("%s: no spool directory, no metrics\n", metric_spool::kDir);
      return kSound;
    }
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", metric_spool::kDir, e.what());
    return kUnsound;
  }
  const std::string dir = metric_spool::kDir;
  metric_spool::Listing listing;
  if (!metric_spool::List(spool.dir_fd(), &listing)) {
    std::printf("%s: cannot read: %s\n", dir.c_str(), std::strerror(errno));
    return kUnsound;
  }

  size_t files = 0, metrics = 0, problems = 0;
  // Oldest first, as the shippers take them; the live spool file last. Rotated files never
  // change again, so they are read without the lock: saves go on meanwhile. A shipper may
  // take one between the listing and the read.
  for (const metric_spool::RotatedFile& r : listing.rotated) {
    const std::string path = metric_spool::PathOf(r.name);
    std::string text;
    if (!metric_spool::ReadFileAt(spool.dir_fd(), r.name, &text)) {
      if (errno == ENOENT) continue;
      std::printf("%s: %s\n", path.c_str(), ReadFault().c_str());
      ++files;
      ++problems;
      continue;
    }
    ++files;
    problems += Report(path, spool_check::CheckText(text), {}, &metrics);
  }
  if (listing.spool_file) {
    const std::string path = SpoolPath();
    std::string text;
    struct stat st;
    bool read = false;
    // Under the lock no save is half done.
    try {
      spool.Lock();
      read = metric_spool::ReadFileAt(spool.dir_fd(), metric_spool::kFile, &text, &st);
      const int err = errno;
      spool.Unlock();
      errno = err;
    } catch (const std::exception& e) {
      std::printf("%s: cannot lock: %s\n", dir.c_str(), e.what());
      return kUnsound;
    }
    if (read) {
      ++files;
      spool_check::FileReport report = spool_check::CheckText(text);
      std::vector<std::string> notes;
      JudgeLiveFile(text, st, &report, &notes);
      problems += Report(path, report, notes, &metrics);
    } else if (errno != ENOENT) {
      ++files;
      ++problems;
      std::printf("%s: %s\n", path.c_str(), ReadFault().c_str());
    }
  }
  if (listing.new_file) {
    std::printf(
        "%s: a spool file being made, or left by a process that died making one; the "
        "next save that makes a spool file removes it\n",
        metric_spool::PathOf(metric_spool::kNewFile).c_str());
  }
  if (listing.lock_file) {
    std::printf("%s: the spool lock\n", metric_spool::PathOf(metric_spool::kLockFile).c_str());
  }
  for (const std::string& name : listing.others) {
    std::printf("%s: ignored, not a spool file\n", drk_file::ConcatPath(dir, name).c_str());
  }
  problems += JudgeFreeSpace(spool);
  problems += JudgeShippers(stuck_after_seconds);
  std::printf("%zu files, %zu metric lines, %zu problems\n", files, metrics, problems);
  // The shippers' backlog, to alert on a shipper that has stopped. The name holds the moment
  // of the rotation.
  if (!listing.rotated.empty()) {
    const long long age = static_cast<long long>(::time(nullptr)) -
                          static_cast<long long>(listing.rotated.front().seconds);
    std::printf("backlog: %zu rotated files, the oldest rotated %lld s ago\n",
                listing.rotated.size(), std::max(0LL, age));
  }
  return problems == 0 ? kSound : kUnsound;
}

int Seal() {
  const std::string path = SpoolPath();
  try {
    const metric_spool::SealReport report = metric_spool::Seal(false);
    if (report.cut_bytes > 0) {
      std::printf("%s: cut off an unfinished last line of %llu bytes\n", path.c_str(),
                  static_cast<unsigned long long>(report.cut_bytes));
    }
    switch (report.result) {
      case metric_spool::SealReport::kNoSpoolFile:
        std::printf("%s: no spool file, nothing to seal\n", path.c_str());
        return kSound;
      case metric_spool::SealReport::kNotDue:
        std::printf("%s: not due\n", path.c_str());
        return kSound;
      case metric_spool::SealReport::kNotMoved:
        std::printf("%s: due, but not moved: %s\n", path.c_str(),
                    std::strerror(report.rotation.move_error));
        return kUnsound;
      case metric_spool::SealReport::kMoved:
        break;
    }
    std::printf("%s: sealed as %s\n", path.c_str(), report.rotation.moved_to.c_str());
    return kSound;
  } catch (const std::exception& e) {
    std::printf("%s: %s\n", path.c_str(), e.what());
    return kUnsound;
  }
}

// ---- the subcommands ----

struct Command {
  const char* name;
  const char* usage;  // its usage lines, from "qevdrk-spool NAME" on
  const char* help;   // its paragraph of the help text
  // Runs it with the arguments after its name; answers the exit status.
  int (*run)(const std::vector<std::string>& args);
};

std::string UsageText();

// check and seal: [ROOT], entered before `body` runs, and refused when it is no panel root.
int InPanelRoot(const std::vector<std::string>& args, int (*body)()) {
  if (args.size() > 1) {
    std::fputs(UsageText().c_str(), stderr);
    return kUsage;
  }
  if (args.size() == 1 && ::chdir(args[0].c_str()) != 0) {
    std::fprintf(stderr, "qevdrk-spool: cannot enter '%s': %s\n", args[0].c_str(),
                 std::strerror(errno));
    return kUsage;
  }
  const std::string fault = metric_spool::PanelRootFault(args.empty() ? "." : args[0]);
  if (!fault.empty()) {
    std::fprintf(stderr, "qevdrk-spool: %s\n", fault.c_str());
    return kUsage;
  }
  return body();
}

// check: [--stuck-after SECONDS] [ROOT].
int CheckCommand(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  if (!rest.empty() && rest[0] == "--stuck-after") {
    char* end = nullptr;
    const double v = rest.size() > 1 ? std::strtod(rest[1].c_str(), &end) : -1;
    if (rest.size() < 2 || rest[1].empty() || *end != '\0' || !(v >= 0) || v > 1e9) {
      std::fprintf(stderr, "%sqevdrk-spool check: --stuck-after needs a number of seconds\n",
                   UsageText().c_str());
      return kUsage;
    }
    stuck_after_seconds = v;
    rest.erase(rest.begin(), rest.begin() + 2);
  }
  if (!rest.empty() && rest[0].size() > 1 && rest[0][0] == '-') {
    std::fputs(UsageText().c_str(), stderr);
    return kUsage;
  }
  return InPanelRoot(rest, Check);
}

const Command kCommands[] = {
    {"check", "qevdrk-spool check [--stuck-after SECONDS] [ROOT]\n", kCheckHelp, CheckCommand},
    {"seal", "qevdrk-spool seal [ROOT]\n", kSealHelp,
     [](const std::vector<std::string>& args) { return InPanelRoot(args, Seal); }},
    {"ship", spool_ship::kUsage, kShipHelp,
     [](const std::vector<std::string>& args) { return spool_ship::Main(args, UsageText()); }},
};

std::string UsageText() {
  std::string text;
  for (const Command& command : kCommands) {
    text += (text.empty() ? "Usage: " : "       ") + std::string(command.usage);
  }
  text +=
      "       qevdrk-spool --help\n"
      "\n"
      "ROOT is the panel root, the plug-in's working directory (default: the current\n"
      "directory); the spool is ROOT/var/qevdrk_metric.\n";
  for (const Command& command : kCommands) text += "\n" + std::string(command.help);
  text +=
      "\n"
      "Exit status 2: wrong arguments, ROOT cannot be entered, or ROOT is no panel root (it\n"
      "has neither var/qevdrk_metric nor etc/qevdrk_tokens).\n";
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    std::fputs(UsageText().c_str(), stdout);
    return kSound;
  }
  for (const Command& command : kCommands) {
    if (args.empty() || args[0] != command.name) continue;
    const int status = command.run(std::vector<std::string>(args.begin() + 1, args.end()));
    std::fflush(stdout);
    return status;
  }
  std::fputs(UsageText().c_str(), stderr);
  return kUsage;
}
