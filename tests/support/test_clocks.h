// Clocks for tests. VirtualClock never waits: a wait moves its time to the
// deadline, so hours of pauses pass at once and tasks interleave in a fixed
// order. A wait that may also end on a ready descriptor first looks whether
// one is ready (without waiting; the virtual time stays) and otherwise
// jumps to the deadline as any wait; only a wait without a deadline waits
// for real, its time standing still. A descriptor made ready before the
// wait or by the on_wait hook thus wakes its task at a virtual time fixed
// by the test, whatever the real time. ScaledClock runs `factor` times
// faster than real time, for tests in which real child processes or
// servers run beside the agent; its waits for descriptors wait for real
// the scaled time left.
#pragma once

#include <functional>

#include "norvoqel/clock.h"

namespace corvane_test {

class VirtualClock : public norvoqel::Clock {
 public:
  // Wall time starts at START_OF_WALL_TIME (2026-01-01 00:00:00 UTC) and
  // moves with the virtual time, so records carry the same times each run.
  static constexpr std::chrono::sys_seconds START_OF_WALL_TIME{std::chrono::seconds(1767225600)};

  using Clock::wait_until;
  TimePoint now() override { return now_; }
  WallTime wall_now() override {
    return START_OF_WALL_TIME + std::chrono::duration_cast<WallTime::duration>(now_ - TimePoint{});
  }
  void wait_until(TimePoint deadline) override;
  void wait_until(TimePoint deadline, const Poll& poll) override;

  // Called with the virtual time before each wait ends; tests use it to act
  // "while the agent waits" (start a server, send a signal).
  void on_wait(std::function<void(Duration waited)> hook) { hook_ = std::move(hook); }
  // Total virtual time waited so far.
  Duration elapsed() const { return now_ - TimePoint{}; }

 private:
  TimePoint now_{};
  std::function<void(Duration)> hook_;
};

class ScaledClock : public norvoqel::Clock {
 public:
  explicit ScaledClock(double factor);
  using Clock::wait_until;
  TimePoint now() override;
  void wait_until(TimePoint deadline) override;
  void wait_until(TimePoint deadline, const Poll& poll) override;

  // Called before each wait, as VirtualClock's hook is.
  void on_wait(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  double factor_;
  std::function<void()> hook_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace corvane_test
