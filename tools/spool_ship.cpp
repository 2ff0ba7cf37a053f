#include "tools/spool_ship.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "drk/err.h"
#include "metric/spool_reader.h"
#include "tools/http_sink.h"
#include "tools/ship_log.h"
#include "tools/ship_loop.h"
#include "tools/ship_options.h"
#include "tools/ship_stop.h"
#include "tools/spool_metrics.h"

namespace spool_ship {

const char kUsage[] =
    "qevdrk-spool ship [--follow] [--interval SECONDS] [--max-delay SECONDS] [--drain]\n"
    "                         [--wait] [--max-post-bytes BYTES] [--dedup-token]\n"
    "                         [--header-file FILE] [--cacert FILE] [--connect-timeout SECONDS]\n"
    "                         [--timeout SECONDS] [--max-backoff SECONDS] [--proxy URL]\n"
    "                         [--plain-http] [--textfile DIR] URL [ROOT]\n";

namespace {

// The HTTP sink of the store's URL, with the header file's headers; false (logged) when the
// header file is refused.
bool HttpSettingsOf(const Options& options, HttpSettings* settings) {
  settings->url = options.url;
  if (!options.header_file.empty()) {
    std::string fault;
    if (!ReadHeaderFile(options.header_file, &settings->headers, &settings->secrets, &fault)) {
      Log("%s", fault.c_str());
      return false;
    }
  }
  settings->ca_file = options.ca_file;
  settings->proxy = options.proxy;
  settings->connect_timeout_ms = std::lround(options.connect_timeout * 1000);
  settings->timeout_ms = std::lround(options.timeout * 1000);
  settings->dedup_token = options.dedup_token;
  return true;
}

int Run(const Options& options) {
  HttpSettings settings;
  if (!HttpSettingsOf(options, &settings)) return kShipUsageError;
  HttpSink sink(std::move(settings));
  return ShipLoop(options, sink);
}

}  // namespace

int Main(const std::vector<std::string>& args, const std::string& usage) {
  Options options;
  std::string root;
  try {
    ParseArgs(args, &options, &root);
  } catch (const drk_err::UsageError& e) {
    std::fprintf(stderr, "%s\n%s\n", usage.c_str(), e.what());
    return kShipUsageError;
  }
  // Named from where the shipper was started, not from the panel root it enters.
  options.textfile_dir = spool_metrics::Absolute(options.textfile_dir);
  if (!root.empty() && ::chdir(root.c_str()) != 0) {
    std::fprintf(stderr, "qevdrk-spool: cannot enter '%s': %s\n", root.c_str(),
                 std::strerror(errno));
    return kShipUsageError;
  }
  const std::string not_root = metric_spool::PanelRootFault(root.empty() ? "." : root);
  if (!not_root.empty()) {
    std::fprintf(stderr, "qevdrk-spool ship: %s\n", not_root.c_str());
    return kShipUsageError;
  }
  // Stop signals wait, blocked, until the shipper looks for them between files; a write to a
  // connection the store closed gives an error, not SIGPIPE.
  BlockStopSignals();
  signal(SIGPIPE, SIG_IGN);
  try {
    return Run(options);
  } catch (const std::exception& e) {
    Log("%s", e.what());
    return kShipFailed;
  }
}

}  // namespace spool_ship
