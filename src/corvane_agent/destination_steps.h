// The real destination steps: the mount step over ssh through the command
// runner. The copy pass and the boot repair are not built yet: a console
// that asks for them ends the agent with status 1 and one clear line.
#pragma once

#include "corvane_agent/command_runner.h"
#include "corvane_agent/migration_steps.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/host_probe.h"

namespace corvane_agent {

class DestinationSteps : public MigrationSteps {
 public:
  // Everything given must outlive the steps.
  DestinationSteps(CommandRunner& runner, Runtime& runtime, norvoqel::HostProbe& host)
      : runner_(runner), runtime_(runtime), host_(host) {}

  std::optional<MountResult> mount(const MountOrder& order) override;
  CopyOutcome copy(const CopyOrder& order) override;
  void stop_running_copy() override {}
  StepError repair_boot(const Boot& boot, const SrcToDest& src_to_dest) override;

 private:
  CommandRunner& runner_;
  Runtime& runtime_;
  norvoqel::HostProbe& host_;
};

}  // namespace corvane_agent
