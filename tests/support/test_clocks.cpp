/*
 * Implements waiting for two test clocks: one jumps to the deadline, the other sleeps or polls for
 * the real time divided by its factor.
 */
#include "support/test_clocks.h"

#include <algorithm>
#include <thread>

namespace corvane_test {

void VirtualClock::wait_until(TimePoint deadline) {
  if (deadline <= now_) return;
  const Duration waited = deadline - now_;
  // Time moves before the hook runs, so a hook that asks now() already gets the deadline.
  now_ = deadline;
  if (hook_) hook_(waited);
}

void VirtualClock::wait_until(TimePoint deadline, const Poll& poll) {
  if (poll(Duration::zero())) return;
  if (deadline == TimePoint::max()) {
    poll(std::nullopt);
    return;
  }
  wait_until(deadline);
}

ScaledClock::ScaledClock(double factor) : factor_(factor), start_(std::chrono::steady_clock::now()) {}

norvoqel::Clock::TimePoint ScaledClock::now() {
  const auto real = std::chrono::steady_clock::now() - start_;
  return TimePoint{} + std::chrono::duration_cast<Duration>(real * factor_);
}

void ScaledClock::wait_until(TimePoint deadline) {
  if (hook_) hook_();
  const auto remaining = deadline - now();
  if (remaining <= Duration::zero()) return;
  // With a factor of 100, 300 s left on this clock become a sleep of 3 s.
  std::this_thread::sleep_for(std::chrono::duration_cast<Duration>(remaining / factor_));
}

void ScaledClock::wait_until(TimePoint deadline, const Poll& poll) {
  if (hook_) hook_();
  if (deadline == TimePoint::max()) {
    poll(std::nullopt);
    return;
  }
  // A deadline already past becomes zero, so the descriptors are still polled once, without
  // waiting.
  const auto remaining = std::max(deadline - now(), Duration::zero());
  poll(std::chrono::duration_cast<Duration>(remaining / factor_));
}

}  // namespace corvane_test
