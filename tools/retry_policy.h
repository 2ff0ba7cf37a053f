// When the shipper tries again: after a batch the sink could not deliver (in --follow), when
// this second's rotated name is taken while it seals with --drain, and while it waits for
// another shipper's lock (--wait). The loops ask here; every wait they make comes from here.
#pragma once

#include <chrono>
#include <optional>
#include <random>

namespace spool_ship {

class RetryPolicy {
 public:
  // `max_backoff`: the longest wait between two tries of a batch, in seconds.
  explicit RetryPolicy(double max_backoff);

  // Seconds to wait after the `failures`-th failure of a delivery in a row: doubling from
  // one second (or the cap, when it is smaller) up to the cap, the second half of each step
  // drawn at random, so that many shippers that failed together do not come back together.
  double Backoff(int failures);

  // Seconds to wait after the `failures`-th failure in a row: what the store asked for
  // (`store_delay`, its Retry-After), at least kMinStoreWait and at most the longest wait (the
  // cap wins when it is smaller), or else Backoff. A store that asks for no wait at all
  // ("Retry-After: 0", a date in the past) would otherwise be sent the part again at once,
  // hundreds of times a second, each try replacing the state and the textfile.
  double RetryWait(int failures, std::optional<std::chrono::milliseconds> store_delay);

  // How many answers of Answer::kUnknownError (an error that may be about the lines or not)
  // one file gets before each is taken as a content error: the part is split, and a single
  // line set aside, so that such an answer holds the files behind it for a few tries only.
  static constexpr uint64_t kUnknownErrorTries = 3;

  // The least wait a store's Retry-After gets, in seconds.
  static constexpr double kMinStoreWait = 1.0;

  // Whether a seal whose rotated name was taken tries again after `attempt` tries (counted
  // from 0), and after how many seconds (`*wait`). A rotated name is free again within a
  // second, so a few short waits move the spool file; after that it stays for the next round.
  bool SealRetry(int attempt, double* wait) const;

  // How often a shipper that waits for another one's lock tries again, in seconds.
  double LockPoll() const { return kLockPoll; }

 private:
  static constexpr int kSealRetries = 6;
  static constexpr double kSealWait = 0.35;
  static constexpr double kLockPoll = 0.2;

  double max_backoff_;
  std::mt19937_64 random_{std::random_device{}()};
};

}  // namespace spool_ship
