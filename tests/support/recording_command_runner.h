// A CommandRunner for tests: records the argument vector of every command
// it is asked to start, and answers from a script, one entry per command in
// order, so a test compares the whole list of commands in one assertion. A
// command beyond the script fails the test and ends with status 127. Signals
// sent to a started command are recorded beside the commands.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "corvane_agent/command_runner.h"

namespace corvane_test {

struct ScriptedCommand {
  std::string output = {};  // standard output once it has ended
  std::string errors = {};
  int status = 0;
  // Standard output arriving before each check at which the command still
  // runs; empty: it has ended at the first check.
  std::vector<std::string> output_while_running = {};
  // Set: the program cannot be started, with this failure.
  std::optional<std::string> start_failure = std::nullopt;
};

class RecordingCommandRunner : public corvane_agent::CommandRunner {
 public:
  explicit RecordingCommandRunner(std::vector<ScriptedCommand> script = {});

  using corvane_agent::CommandRunner::start;
  norvoqel::Result<std::unique_ptr<corvane_agent::StartedCommand>> start(
      const corvane_agent::Argv& argv, const corvane_agent::StartOptions& options) override;

  const std::vector<corvane_agent::Argv>& commands() const { return commands_; }
  const std::vector<corvane_agent::StartOptions>& options() const { return options_; }
  // "SIGNAL to N": the signal's number and the index of the command.
  const std::vector<std::string>& signals() const { return signals_; }

 private:
  std::vector<ScriptedCommand> script_;
  size_t next_ = 0;
  std::vector<corvane_agent::Argv> commands_;
  std::vector<corvane_agent::StartOptions> options_;
  std::vector<std::string> signals_;
};

}  // namespace corvane_test
