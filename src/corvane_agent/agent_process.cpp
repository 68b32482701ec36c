#include "corvane_agent/agent_process.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "corvane_agent/agent.h"
#include "corvane_agent/command_runner.h"
#include "corvane_agent/destination_steps.h"
#include "corvane_agent/instance_lock.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/agent_client.h"
#include "norvoqel/host_probe.h"
#include "norvoqel/log.h"
#include "norvoqel/log_settings.h"
#include "norvoqel/process.h"

namespace corvane_agent {

namespace {

void on_broken_pipe(int) {}

// A reader of standard error that goes away (a closed pipe, a restarted
// journal) must not end the agent: writes to it fail with EPIPE instead,
// and the log drops the line. A handler rather than SIG_IGN, because exec
// resets handlers but keeps SIG_IGN: the commands the agent starts get the
// default SIGPIPE they expect.
void survive_broken_pipes() {
  struct sigaction action {};
  action.sa_handler = on_broken_pipe;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace

int run_agent_process(norvoqel::Clock& clock) {
  survive_broken_pipes();
  norvoqel::log::set_journal_priorities(norvoqel::log::journal_priorities_wanted(std::getenv("JOURNAL_STREAM")));
  // Before anything else of the run: a second agent in this directory
  // would register again and copy into the same destination.
  auto lock = InstanceLock::take(std::filesystem::current_path());
  if (!lock) {
    norvoqel::log::error("{}", lock.error());
    return 1;
  }
  Runtime runtime(clock);
  norvoqel::RealProcessRunner processes;
  const char* home_variable = std::getenv("HOME");
  const auto home = home_variable ? std::optional<std::string>(home_variable) : std::nullopt;
  norvoqel::RealHostProbe host(processes, home);
  RealCommandRunner commands;
  const std::filesystem::path work_dir = std::filesystem::current_path();
  DestinationSteps steps(commands, runtime, host, work_dir);
  AgentEnvironment environment{
      runtime, processes, work_dir, home, host, steps, [&clock](const norvoqel::QelClientConfiguration& config) {
        return std::make_unique<norvoqel::AgentClient>(config, clock);
      }};
  Runtime::catch_termination_signals();
  std::optional<Agent> agent;
  return runtime.run([&] {
    agent.emplace(environment);
    agent->run();
  });
}

}  // namespace corvane_agent
