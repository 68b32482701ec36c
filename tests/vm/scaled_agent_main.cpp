// The agent on a clock that runs FACTOR times faster than real time, for
// tests that drive a whole agent process against a console simulator and a
// destination VM without waiting out its fixed pauses (the 300 seconds
// before the disk work, above all). Commands still run in real time. Not
// installed: only the test bed builds it.
//
// Usage: corvane-agent-scaled FACTOR
#include <cstdio>
#include <cstdlib>

#include "corvane_agent/agent_process.h"
#include "support/test_clocks.h"

int main(int argc, char** argv) {
  const double factor = argc == 2 ? std::atof(argv[1]) : 0;
  if (factor < 1) {
    std::fprintf(stderr, "usage: corvane-agent-scaled FACTOR (at least 1)\n");
    return 2;
  }
  corvane_test::ScaledClock clock(factor);
  return corvane_agent::run_agent_process(clock);
}
