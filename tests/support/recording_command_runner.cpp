/*
 * Stands in for real processes: start() records the call, takes the next script entry and wraps it
 * in a command that plays the entry back as the caller checks, reads and ends it. Started commands
 * write their signals into the runner's own list, so the runner must outlive them.
 */
#include "support/recording_command_runner.h"

#include <gtest/gtest.h>

#include <utility>

#include <fmt/format.h>

#include "norvoqel/log.h"

namespace corvane_test {
namespace {

class ScriptedStartedCommand : public corvane_agent::StartedCommand {
 public:
  ScriptedStartedCommand(ScriptedCommand answer, std::vector<std::string>& signals, size_t index)
      : answer_(std::move(answer)), signals_(signals), index_(index) {}

  // Each check at which the command still runs brings the next piece of
  // output, whether or not the caller takes it.
  bool ended() override {
    // With two pieces scripted, the first two checks return false and bring one piece each; the
    // third returns true.
    if (next_chunk_ >= answer_.output_while_running.size()) return true;
    arrived_ += answer_.output_while_running[next_chunk_++];
    return false;
  }

  std::string take_output() override { return std::exchange(arrived_, ""); }

  corvane_agent::CommandEnd end() override {
    // Pieces that arrived but were not taken come before the final output, so nothing is handed
    // over twice.
    return {std::exchange(arrived_, "") + answer_.output, answer_.errors, answer_.status};
  }

  void signal(int signum) override { signals_.push_back(fmt::format("{} to {}", signum, index_)); }

 private:
  ScriptedCommand answer_;
  std::vector<std::string>& signals_;
  size_t index_;
  size_t next_chunk_ = 0;
  std::string arrived_;
};

}  // namespace

RecordingCommandRunner::RecordingCommandRunner(std::vector<ScriptedCommand> script) : script_(std::move(script)) {}

norvoqel::Result<std::unique_ptr<corvane_agent::StartedCommand>> RecordingCommandRunner::start(
    const corvane_agent::Argv& argv, const corvane_agent::StartOptions& options) {
  commands_.push_back(argv);
  options_.push_back(options);
  ScriptedCommand answer;
  if (next_ < script_.size()) {
    answer = script_[next_++];
  } else {
    ADD_FAILURE() << "unscripted command: " << norvoqel::log_text(argv);
    answer.status = 127;
  }
  // A command that fails to start has already been recorded and has used up its script entry, so
  // later indexes count it too.
  if (answer.start_failure) return norvoqel::fail(*answer.start_failure);
  return std::unique_ptr<corvane_agent::StartedCommand>(
      std::make_unique<ScriptedStartedCommand>(std::move(answer), signals_, commands_.size() - 1));
}

}  // namespace corvane_test
