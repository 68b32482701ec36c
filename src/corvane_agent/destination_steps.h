// The real destination steps: the mount step and the boot repair over ssh
// through the command runner, and rsync transfers of this machine's trees.
#pragma once

#include <filesystem>

#include "corvane_agent/command_runner.h"
#include "corvane_agent/migration_steps.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/host_probe.h"

namespace corvane_agent {

class DestinationSteps : public MigrationSteps {
 public:
  // Everything given must outlive the steps; `work_dir` holds the shipped
  // files (the exclude lists, the boot scripts and archives).
  DestinationSteps(CommandRunner& runner, Runtime& runtime, norvoqel::HostProbe& host, std::filesystem::path work_dir)
      : runner_(runner), runtime_(runtime), host_(host), work_dir_(std::move(work_dir)) {}

  std::optional<MountResult> mount(const MountOrder& order) override;
  std::unique_ptr<Transfer> transfer(const TransferOrder& order) override;
  std::optional<long long> disk_used_size(const std::string& dir) override;
  void repair_boot(Boot& boot, const SrcToDest& src_to_dest) override;
  HookOutcome run_hook(const HookOrder& order) override;

 private:
  CommandRunner& runner_;
  Runtime& runtime_;
  norvoqel::HostProbe& host_;
  std::filesystem::path work_dir_;
};

}  // namespace corvane_agent
