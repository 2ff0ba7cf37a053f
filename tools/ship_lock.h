// One shipper per spool: var/qevdrk_ship/ship.lock, the shippers' own lock, never the spool
// lock that saves wait for, so that requests never wait for the store.
#pragma once

#include "tools/retry_policy.h"

namespace spool_ship {

inline constexpr char kShipLock[] = "var/qevdrk_ship/ship.lock";

// Takes the shippers' lock of the working directory's spool. When another shipper holds it:
// with `wait`, tries again as often as `policy` says until it is free or a stop signal comes;
// without, gives up. Answers the descriptor that holds the lock, or -1 after a log line.
int LockShipper(bool wait, const RetryPolicy& policy);

}  // namespace spool_ship
