// The agent's entry: no options (arguments are ignored); the process status
// is the one the agent ends with.
#include "corvane_agent/agent_process.h"
#include "norvoqel/clock.h"

int main() {
  norvoqel::RealClock clock;
  return corvane_agent::run_agent_process(clock);
}
