#include "norvoqel/clock.h"

#include <time.h>

namespace norvoqel {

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
