// The agent's entry: no options (arguments are ignored); the process status
// is the one the agent ends with.
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "corvane_agent/agent.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/clock.h"
#include "norvoqel/process.h"

int main() {
  norvoqel::RealClock clock;
  corvane_agent::Runtime runtime(clock);
  norvoqel::RealProcessRunner processes;
  const char* home = std::getenv("HOME");
  corvane_agent::AgentEnvironment environment{runtime, processes, std::filesystem::current_path(),
                                              home ? std::optional<std::string>(home) : std::nullopt};
  std::optional<corvane_agent::Agent> agent;
  return runtime.run([&] {
    agent.emplace(environment);
    agent->run();
  });
}
