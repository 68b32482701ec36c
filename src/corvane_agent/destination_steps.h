// The real destination steps: the mount step and the boot repair over ssh
// through the command runner, and rsync transfers of this machine's trees.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "corvane_agent/command_runner.h"
#include "corvane_agent/destination.h"
#include "corvane_agent/host_key_trust.h"
#include "corvane_agent/migration_steps.h"
#include "corvane_agent/rsync/copy_features.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/host_probe.h"

namespace corvane_agent {

class DestinationSteps : public MigrationSteps {
 public:
  // Everything given must outlive the steps; `work_dir` holds the shipped
  // files (the exclude lists, the boot scripts and archives).
  DestinationSteps(CommandRunner& runner, Runtime& runtime, norvoqel::HostProbe& host, std::filesystem::path work_dir)
      : runner_(runner), runtime_(runtime), host_(host), work_dir_(std::move(work_dir)) {}

  // Also settles how the destination's host key is trusted; until then
  // ssh records it itself.
  std::optional<std::string> check_source_tools() override;
  std::optional<MountResult> mount(const MountOrder& order) override;
  std::unique_ptr<Transfer> transfer(const TransferOrder& order) override;
  std::optional<long long> disk_used_size(const std::string& dir) override;
  void repair_boot(Boot& boot, const SrcToDest& src_to_dest) override;
  HookOutcome run_hook(const HookOrder& order) override;

  // The destination as the mount step reaches it: the host-key option of
  // its commands and the trust to make before the first one.
  Destination destination(const std::string& user, const std::string& ip);

 private:
  CommandRunner& runner_;
  Runtime& runtime_;
  norvoqel::HostProbe& host_;
  std::filesystem::path work_dir_;
  std::optional<HostKeyTrust> trust_;
  // What each destination directory's copy can keep (copy_probe.h), learnt
  // at its first copy since the agent started.
  std::map<std::string, CopyFeatures> copy_features_;
};

}  // namespace corvane_agent
