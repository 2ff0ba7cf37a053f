// qevdrk-spool ship: takes the rotated spool files of a panel root to a store, oldest first,
// one batch per file through a sink (tools/ship_sink.h; the store's URL gives the HTTP sink,
// tools/http_sink.h), and removes a file only once the store has taken it. See
// docs/shipping.md.
#pragma once

#include <string>
#include <vector>

namespace spool_ship {

// The usage lines of ship for the tool's usage text, from "qevdrk-spool ship" on; the lines
// after the first are indented to stand under a first line that starts "Usage: ".
extern const char kUsage[];

// Runs `qevdrk-spool ship ARGS...` (`args` without "ship"). Exit status: 0 when everything
// due has gone (in --follow: stopped by SIGTERM or SIGINT), 1 when a file could not be
// shipped or the shipper could not start, 2 for wrong arguments (after `usage` and the fault
// on standard error).
int Main(const std::vector<std::string>& args, const std::string& usage);

}  // namespace spool_ship
