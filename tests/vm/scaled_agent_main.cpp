// The agent on a clock that runs FACTOR times faster than real time, for
// tests that drive a whole agent process against a console simulator and a
// destination VM without waiting out its fixed pauses (the 300 seconds
// before the disk work, above all). Commands still run in real time. Not
// installed: only the test bed builds it.
//
// Usage: corvane-agent-scaled FACTOR
//        CORVANE_TEST_CLOCK_FACTOR=FACTOR corvane-agent-scaled
// The second form lets the packaged service unit start it unchanged, with
// the factor in a drop-in's Environment= line.
#include <cstdio>
#include <cstdlib>

#include "corvane_agent/agent_process.h"
#include "support/test_clocks.h"

int main(int argc, char** argv) {
  const char* from_environment = std::getenv("CORVANE_TEST_CLOCK_FACTOR");
  const char* text = argc == 2 ? argv[1] : argc == 1 ? from_environment : nullptr;
  const double factor = text != nullptr ? std::atof(text) : 0;
  if (factor < 1) {
    std::fprintf(stderr,
                 "usage: corvane-agent-scaled FACTOR, or CORVANE_TEST_CLOCK_FACTOR=FACTOR in the "
                 "environment (at least 1)\n");
    return 2;
  }
  corvane_test::ScaledClock clock(factor);
  return corvane_agent::run_agent_process(clock);
}
