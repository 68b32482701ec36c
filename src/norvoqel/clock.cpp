/*
 * Waits against absolute deadlines on the steady clock, so a change of the system date does not
 * alter a wait, and a wait that ended early can be repeated with the same deadline.
 */
#include "norvoqel/clock.h"

#include <time.h>

#include <algorithm>

namespace norvoqel {

void Clock::wait_until(TimePoint deadline, const Poll& poll) {
  if (deadline == TimePoint::max()) {
    poll(std::nullopt);
    return;
  }
  // A deadline already past gives a limit of zero: the poll still looks once.
  poll(std::max(deadline - now(), Duration::zero()));
}

Clock::TimePoint RealClock::now() { return std::chrono::steady_clock::now(); }

void RealClock::wait_until(TimePoint deadline) {
  const auto remaining = deadline - now();
  if (remaining <= Duration::zero()) return;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count();
  timespec request{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // Interrupted by a signal: return so the scheduler can log it promptly.
  nanosleep(&request, nullptr);
}

}  // namespace norvoqel
