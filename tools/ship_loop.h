// ship's loop, with the sink handed in: the shipper's directories and lock, its state, the
// seal, each pass over the rotated files oldest first (one file's delivery is
// tools/ship_file.h), the retries of --follow with the retry policy's waits, the series for
// node_exporter, stopping. The command (tools/spool_ship.h) builds the sink from the URL.
#pragma once

#include "tools/ship_options.h"
#include "tools/ship_sink.h"

namespace spool_ship {

// Exit statuses of ship.
inline constexpr int kShipDone = 0;
inline constexpr int kShipFailed = 1;
inline constexpr int kShipUsageError = 2;

// Ships the rotated files of the panel root that is the working directory through `sink`, as
// `options` say (once, or with --follow until a stop signal). Answers kShipDone when
// everything due has gone (in --follow: when stopped), kShipFailed when a file could not be
// shipped or the shipper could not start.
int ShipLoop(const Options& options, Sink& sink);

}  // namespace spool_ship
