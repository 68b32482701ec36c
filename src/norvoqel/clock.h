// The agent's sense of time: a monotonic reading, a blocking wait, and the
// wall time that records are stamped with.
//
// Production uses RealClock; tests substitute a virtual clock that jumps to
// the next deadline or a scaled one that runs faster than real time, so the
// long pauses of the heartbeat and the state loop take no real time. The
// cooperative scheduler builds its pauses on wait_until; the transport's
// retry waits call it directly (they block every task, by design).
//
// The scheduler's waits for descriptors go through the clock too, as a
// `Poll` the clock calls: the clock alone knows how much real time a wait
// until one of its deadlines takes. The real clock lets the poll wait for
// real until the deadline. A clock whose time is not real time decides for
// itself; the virtual clock of the tests only looks (a poll that does not
// wait) and, when nothing is ready, jumps to the deadline as before, so that
// its time moves from deadline to deadline whatever happens in real time.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

namespace norvoqel {

class Clock {
 public:
  using Duration = std::chrono::steady_clock::duration;
  using TimePoint = std::chrono::steady_clock::time_point;

  using WallTime = std::chrono::system_clock::time_point;

  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // The date and time of day that sub-task records carry. Requests to the
  // console are dated by the real wall clock whatever the clock: the
  // console checks their date against its own.
  virtual WallTime wall_now() { return std::chrono::system_clock::now(); }
  // Blocks until `deadline`. May return early when a signal arrives, so the
  // caller can act on it; callers loop until now() >= deadline.
  virtual void wait_until(TimePoint deadline) = 0;

  // Looks for a ready descriptor, waiting at most `limit` of real time for
  // one (none: no limit); true when one is ready. May return false early
  // when a signal arrives.
  using Poll = std::function<bool(std::optional<Duration> limit)>;
  // Blocks until `deadline` (TimePoint::max(): none) or until `poll` finds
  // a descriptor ready, whichever comes first; may return early when a
  // signal arrives. This implementation, the real clock's, lets `poll` wait
  // for the real time left.
  virtual void wait_until(TimePoint deadline, const Poll& poll);

  void wait_for(Duration duration) {
    const TimePoint deadline = now() + duration;
    while (now() < deadline) wait_until(deadline);
  }
};

class RealClock : public Clock {
 public:
  using Clock::wait_until;
  TimePoint now() override;
  void wait_until(TimePoint deadline) override;
};

inline Clock::Duration seconds_duration(double seconds) {
  return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace norvoqel
