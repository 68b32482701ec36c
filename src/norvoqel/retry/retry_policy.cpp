/*
 * Decides whether a failed attempt is repeated and how long to wait first. Both policies ignore
 * the failure itself and keep no count, so the caller must pass the number of retries already
 * made.
 */
#include "norvoqel/retry/retry_policy.h"

#include <cmath>
#include <stdexcept>

namespace norvoqel {

BackOffRetryPolicy::BackOffRetryPolicy(int max_error_retry_value, long max_delay_in_millis_value,
                                       long base_interval_in_millis_value)
    : max_error_retry(max_error_retry_value),
      max_delay_in_millis(max_delay_in_millis_value),
      base_interval_in_millis(base_interval_in_millis_value) {
  if (max_error_retry < 0) throw std::invalid_argument("max_error_retry should be a non-negative integer.");
  if (max_delay_in_millis < 0) throw std::invalid_argument("max_delay_in_millis should be a non-negative integer.");
}

bool BackOffRetryPolicy::should_retry(const AttemptFailure&, int retries_attempted) const {
  // With a limit of 3, retries 0, 1 and 2 pass, which allows four attempts in all.
  return retries_attempted < max_error_retry;
}

long BackOffRetryPolicy::get_delay_before_next_retry_in_millis(const AttemptFailure&, int retries_attempted) const {
  if (retries_attempted < 0) return 0;
  // A negative base interval is not rejected at construction; it means no wait.
  const long double delay = std::ldexp(static_cast<long double>(base_interval_in_millis), retries_attempted);
  if (delay <= 0) return 0;
  // The defaults give 300, 600 and 1200 ms; at 7 retries 38400 is cut to 20000. Comparing in
  // floating point before the cast keeps a large retry count from overflowing long.
  return delay > static_cast<long double>(max_delay_in_millis) ? max_delay_in_millis : static_cast<long>(delay);
}

bool NoRetryPolicy::should_retry(const AttemptFailure&, int) const { return false; }

long NoRetryPolicy::get_delay_before_next_retry_in_millis(const AttemptFailure&, int) const { return 0; }

}  // namespace norvoqel
