// Stopping the shipper: SIGTERM and SIGINT are blocked and only ever taken between files, so
// that a POST in flight ends and the file the store took is removed.
#pragma once

namespace spool_ship {

// Blocks SIGTERM and SIGINT for the whole process; they wait until StopWithin looks.
void BlockStopSignals();

// Waits up to `seconds` for SIGTERM or SIGINT; true once one has come (logged once). With 0
// it only looks.
bool StopWithin(double seconds);

// True once a stop signal has been taken.
bool StopRequested();

}  // namespace spool_ship
