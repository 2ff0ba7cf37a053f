// qevdrk-spool: the operator's tool for the metric spool of a panel root.
//   check  reads the spool file and every rotated file and reports whether each is sound.
//   seal   moves the spool file aside when it is due, as the next save would, so that the
//          shippers get the last metrics also when no request comes.
//   ship   takes the rotated files to a store over HTTP(S) (tools/spool_ship.h).
//   schema  writes the columns of the shipper's table for the plug-in to check metrics against
//          (tools/spool_schema.h).
//   metrics  writes the health of the plug-in, the spool and the shippers for Prometheus
//          (tools/spool_metrics.h).
// check and metrics take their figures from one survey (tools/spool_survey.h).
// Each subcommand is one row of kCommands: its name, its usage, its help and what runs it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "metric/spool.h"
#include "metric/spool_reader.h"
#include "tools/spool_metrics.h"
#include "tools/spool_schema.h"
#include "tools/spool_ship.h"
#include "tools/spool_survey.h"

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
    "       answer, from the shipper's state var/qevdrk_ship/state.json; with\n"
    "       --max-backlog-age, also rotated files waiting longer than that many seconds.\n"
    "       The plug-in's request counters, kept in the spool lock's file metric.lock, are\n"
    "       noted; a lock file that holds something else is a problem. What this user may\n"
    "       not read (a member of the spool's group: metric.lock and the spool lock) gets a\n"
    "       line 'not read' and is no problem; a spool that cannot be listed is. Verdicts on\n"
    "       rotated files are remembered in var/qevdrk_ship/verdicts.json. A schema file\n"
    "       etc/qevdrk_schema.json (from schema) that cannot be read or is no schema is a\n"
    "       problem: the plug-in then checks no metric.\n";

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
    "       its Retry-After, at least 1 s), until SIGTERM. Credentials only through --header-file "
    "(lines\n"
    "       'Name: value', not readable by others). Logs to standard error. See\n"
    "       docs/shipping.md. --textfile DIR: after each pass, writes the shipper's own\n"
    "       series to DIR/qevdrk_ship.prom (a failure is logged, never fatal). --proxy URL: every\n"
    "       POST through that proxy (http:// or https://; with a header file and an http://\n"
    "       URL only the loopback's); without it none, whatever http_proxy, https_proxy or\n"
    "       all_proxy say.\n";

constexpr char kSchemaHelp[] =
    "schema Reads the columns of the table that URL, ship's ClickHouse URL, inserts into\n"
    "       (DESCRIBE TABLE, with ship's connection options and header file) and writes them\n"
    "       to ROOT/etc/qevdrk_schema.json, root's, 0644, replaced atomically. While that file\n"
    "       exists the plug-in refuses, with 400, a metric whose member the table's column\n"
    "       would refuse (\"value\" must be a number (Float64)), by the rules ship applies;\n"
    "       it never changes what it stores. Run it again after the table changes; remove the\n"
    "       file to check nothing. Exit status 0 when written, 1 when the store did not\n"
    "       describe the table or the file could not be written. See docs/shipping.md.\n";

constexpr char kMetricsHelp[] =
    "metrics  Writes the health of the plug-in (its request counters), the spool (the live\n"
    "       file, the backlog, refused lines, free space, check's problems) and the shipper\n"
    "       (its totals, its last success, a stuck file after --stuck-after seconds, default\n"
    "       600) in the Prometheus text format; while the fast mode runs, also its series from\n"
    "       var/qevdrk_fcgi/fcgi.prom. qevdrk_metrics_source_up{source} says which sources\n"
    "       this user could read; the series of the others are left out. --textfile DIR: all\n"
    "       but the shipper's series (ship --textfile writes those) into DIR/qevdrk.prom\n"
    "       instead, replaced atomically, for node_exporter's textfile collector. Exit status 0 "
    "when written,\n"
    "       1 when DIR/qevdrk.prom could not be. See docs/monitoring.md.\n";

// How long a rotated file may fail to ship before check reports it: --stuck-after; how old
// the oldest rotated file may be: --max-backlog-age.
spool_survey::Settings check_settings;

int Check() {
  const spool_survey::Survey survey = spool_survey::Take(check_settings);
  std::fputs(survey.report.c_str(), stdout);
  // A spool this user could not list is one check cannot vouch for.
  return survey.problems.empty() && survey.spool_read ? kSound : kUnsound;
}

// metrics: where to write qevdrk.prom (empty: standard output).
std::string textfile_dir;
double metrics_stuck_after = 600;

int Metrics() {
  if (textfile_dir.empty()) {
    std::fputs(spool_metrics::Exposition(metrics_stuck_after, spool_metrics::Part::kAll).c_str(),
               stdout);
    return kSound;
  }
  std::string fault;
  if (!spool_metrics::WriteTextfile(textfile_dir, metrics_stuck_after, spool_metrics::Part::kSpool,
                                    &fault)) {
    std::fprintf(stderr, "qevdrk-spool metrics: %s\n", fault.c_str());
    return kUnsound;
  }
  return kSound;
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

// check, seal and metrics: [ROOT], entered before `body` runs, and refused when it is no panel
// root.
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

// Takes the options `names` (each with a value) from the front of `args`, in any order, into
// `values`; answers the fault, or "" when all were taken. What stays is the rest.
std::string TakeOptions(std::vector<std::string>* args,
                        const std::vector<std::pair<const char*, std::string*>>& options) {
  while (!args->empty() && args->front().size() > 1 && args->front()[0] == '-') {
    const std::string name = args->front();
    std::string* value = nullptr;
    for (const auto& [option, to] : options) {
      if (name == option) value = to;
    }
    if (!value) return "unknown option " + name;
    if (args->size() < 2 || (*args)[1].empty()) return name + " needs a value";
    *value = (*args)[1];
    args->erase(args->begin(), args->begin() + 2);
  }
  return "";
}

// A number of seconds as an option gives it: 0 to 10^9.
bool ParseSeconds(const std::string& text, double* seconds) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (text.empty() || *end != '\0' || !(v >= 0) || v > 1e9) return false;
  *seconds = v;
  return true;
}

int UsageFault(const char* command, const std::string& fault) {
  std::fprintf(stderr, "%sqevdrk-spool %s: %s\n", UsageText().c_str(), command, fault.c_str());
  return kUsage;
}

// check: [--stuck-after SECONDS] [--max-backlog-age SECONDS] [ROOT].
int CheckCommand(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  std::string stuck_after, max_age;
  const std::string fault =
      TakeOptions(&rest, {{"--stuck-after", &stuck_after}, {"--max-backlog-age", &max_age}});
  if (!fault.empty()) return UsageFault("check", fault);
  if (!stuck_after.empty() && !ParseSeconds(stuck_after, &check_settings.stuck_after)) {
    return UsageFault("check", "--stuck-after needs a number of seconds");
  }
  if (!max_age.empty() && !ParseSeconds(max_age, &check_settings.max_backlog_age)) {
    return UsageFault("check", "--max-backlog-age needs a number of seconds");
  }
  return InPanelRoot(rest, Check);
}

// metrics: [--textfile DIR] [--stuck-after SECONDS] [ROOT].
int MetricsCommand(const std::vector<std::string>& args) {
  std::vector<std::string> rest = args;
  std::string stuck_after;
  const std::string fault =
      TakeOptions(&rest, {{"--textfile", &textfile_dir}, {"--stuck-after", &stuck_after}});
  if (!fault.empty()) return UsageFault("metrics", fault);
  if (!stuck_after.empty() && !ParseSeconds(stuck_after, &metrics_stuck_after)) {
    return UsageFault("metrics", "--stuck-after needs a number of seconds");
  }
  // Named from where the tool was started, not from the panel root it enters.
  textfile_dir = spool_metrics::Absolute(textfile_dir);
  return InPanelRoot(rest, Metrics);
}

const Command kCommands[] = {
    {"check", "qevdrk-spool check [--stuck-after SECONDS] [--max-backlog-age SECONDS] [ROOT]\n",
     kCheckHelp, CheckCommand},
    {"seal", "qevdrk-spool seal [ROOT]\n", kSealHelp,
     [](const std::vector<std::string>& args) { return InPanelRoot(args, Seal); }},
    {"ship", spool_ship::kUsage, kShipHelp,
     [](const std::vector<std::string>& args) { return spool_ship::Main(args, UsageText()); }},
    {"schema", spool_schema::kUsage, kSchemaHelp,
     [](const std::vector<std::string>& args) { return spool_schema::Main(args, UsageText()); }},
    {"metrics", "qevdrk-spool metrics [--textfile DIR] [--stuck-after SECONDS] [ROOT]\n",
     kMetricsHelp, MetricsCommand},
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
