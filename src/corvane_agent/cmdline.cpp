// The agent's entry: the migration agent, or the mode its command line asks
// for (command_line.h); the process status is the one the mode ends with.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_agent/agent_process.h"
#include "corvane_agent/command_line.h"
#include "corvane_agent/install_dir.h"
#include "corvane_agent/preflight_run.h"
#include "corvane_agent/status_file.h"
#include "norvoqel/clock.h"
#include "norvoqel/host_probe.h"
#include "norvoqel/package.h"
#include "norvoqel/process.h"

namespace {

int run_check() {
  norvoqel::RealProcessRunner processes;
  // An unset HOME reaches the probe as no value, because building a std::string from getenv's null
  // pointer would be undefined behaviour.
  const char* home = std::getenv("HOME");
  norvoqel::RealHostProbe host(processes, home ? std::optional<std::string>(home) : std::nullopt);
  const corvane_agent::PreflightEnvironment environment{
      processes, host, corvane_agent::inspected_work_dir(), norvoqel::curl_exchange,
      [](std::string_view program) { return corvane_agent::find_in_path(program, std::getenv("PATH")); }};
  return corvane_agent::run_preflight(environment, std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  // The program name is skipped only when there is one: with argc 0 both ends of the range are
  // argv, the list is empty and mode_of chooses the normal run. The views point into argv, which
  // lives as long as the process, so nothing is copied.
  const std::vector<std::string_view> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  switch (corvane_agent::mode_of(arguments)) {
    case corvane_agent::Mode::check:
      return run_check();
    case corvane_agent::Mode::version:
      std::cout << "corvane-agent " << norvoqel::AGENT_VERSION << '\n';
      return 0;
    case corvane_agent::Mode::help:
      std::cout << corvane_agent::usage_text();
      return 0;
    case corvane_agent::Mode::status:
      std::cout << corvane_agent::status_report(corvane_agent::inspected_work_dir());
      return 0;
    // The one mode that leaves the switch; the others have returned by now, so neither the clock
    // nor the agent's run is reached for them.
    case corvane_agent::Mode::run:
      break;
  }
  norvoqel::RealClock clock;
  return corvane_agent::run_agent_process(clock);
}
