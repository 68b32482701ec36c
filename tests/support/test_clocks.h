// Clocks for tests. VirtualClock never waits: a wait moves its time to the
// deadline, so hours of pauses pass at once and tasks interleave in a fixed
// order. ScaledClock runs `factor` times faster than real time, for tests in
// which real child processes or servers run beside the agent.
#pragma once

#include <functional>

#include "norvoqel/clock.h"

namespace corvane_test {

class VirtualClock : public norvoqel::Clock {
 public:
  TimePoint now() override { return now_; }
  void wait_until(TimePoint deadline) override;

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
  TimePoint now() override;
  void wait_until(TimePoint deadline) override;

  // Called before each wait, as VirtualClock's hook is.
  void on_wait(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  double factor_;
  std::function<void()> hook_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace corvane_test
