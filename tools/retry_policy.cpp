/*
 * Turns failure counts, store delays and seal attempts into waits in seconds; only Backoff changes
 * state, by advancing the random generator.
 */
#include "tools/retry_policy.h"

#include <algorithm>
#include <cmath>

namespace spool_ship {

RetryPolicy::RetryPolicy(double max_backoff) : max_backoff_(max_backoff) {}

double RetryPolicy::Backoff(int failures) {
  const double base = std::min(1.0, max_backoff_);
  // With a cap of 60, the 4th failure gives a step of 8, so a wait of 4 to 8 seconds.
  const double step = std::min(max_backoff_, base * std::ldexp(1.0, std::min(failures - 1, 30)));
  std::uniform_real_distribution<double> half(0, step / 2);
  return step / 2 + half(random_);
}

double RetryPolicy::RetryWait(int failures, std::optional<std::chrono::milliseconds> store_delay) {
  if (!store_delay) return Backoff(failures);
  const double asked = static_cast<double>(store_delay->count()) / 1000;
  return std::min(max_backoff_, std::max(kMinStoreWait, asked));
}

bool RetryPolicy::SealRetry(int attempt, double* wait) const {
  // Attempts 0 to 5 each get a wait, 2.1 seconds in all; on false `*wait` is left untouched.
  if (attempt >= kSealRetries) return false;
  *wait = kSealWait;
  return true;
}

}  // namespace spool_ship
