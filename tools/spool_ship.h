// qevdrk-spool ship: takes the rotated spool files of a panel root to a store over HTTP(S),
// oldest first, one POST of newline-delimited JSON per file, and removes a file only once the
// store has accepted it. See docs/shipping.md.
#pragma once

#include <string>
#include <vector>

namespace spool_ship {

// The usage lines of ship, for the tool's usage text.
extern const char kUsage[];

// Runs `qevdrk-spool ship ARGS...` (`args` without "ship"). Exit status: 0 when everything
// due has gone (in --follow: stopped by SIGTERM or SIGINT), 1 when a file could not be
// shipped or the shipper could not start, 2 for wrong arguments (after `usage` and the fault
// on standard error).
int Main(const std::vector<std::string>& args, const std::string& usage);

}  // namespace spool_ship
