// How the transport retries a failed attempt: whether to try again, and how
// long to wait first. Policies are immutable once built and may be shared by
// any number of configurations and requests.
#pragma once

#include <string>

namespace norvoqel {

// What one failed attempt reports: its kind and message, one or more lines.
struct AttemptFailure {
  std::string report;
};

class RetryPolicy {
 public:
  virtual ~RetryPolicy() = default;
  // `retries_attempted` counts the retries already made: 0 after the first
  // attempt failed.
  virtual bool should_retry(const AttemptFailure& error, int retries_attempted) const = 0;
  virtual long get_delay_before_next_retry_in_millis(const AttemptFailure& error, int retries_attempted) const = 0;
};

// Exponential back-off: base * 2^retries, at most max_delay. Every kind of
// failure is retried alike.
class BackOffRetryPolicy : public RetryPolicy {
 public:
  // Throws std::invalid_argument for a negative max_error_retry or
  // max_delay_in_millis.
  explicit BackOffRetryPolicy(int max_error_retry = 3, long max_delay_in_millis = 20000,
                              long base_interval_in_millis = 300);

  bool should_retry(const AttemptFailure& error, int retries_attempted) const override;
  long get_delay_before_next_retry_in_millis(const AttemptFailure& error, int retries_attempted) const override;

  const int max_error_retry;
  const long max_delay_in_millis;
  const long base_interval_in_millis;
};

class NoRetryPolicy : public RetryPolicy {
 public:
  bool should_retry(const AttemptFailure& error, int retries_attempted) const override;
  long get_delay_before_next_retry_in_millis(const AttemptFailure& error, int retries_attempted) const override;
};

}  // namespace norvoqel
