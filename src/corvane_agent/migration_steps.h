// The work the state machine hands out, seen from the state machine: the
// destination disk preparation, the transfers of the copy pass and the boot
// repair, and the facts each leaves behind.
//
// MigrationSteps is the one seam through which the agent reaches the
// destination. `main` builds the real steps (DestinationSteps) with what
// they need and hands them to the Agent, which holds the reference for its
// whole life and calls it from the main task only. A step may pause
// (Runtime::sleep) and may send heartbeats through the HeartBeat it is
// handed; of the records the tasks share, the mount step writes only the
// heartbeat request's task status and first sub-task's error messages (its
// error heartbeat); the boot repair sends heartbeats and writes nothing.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_agent/boot.h"
#include "corvane_agent/hooks.h"
#include "corvane_agent/mount_result.h"
#include "corvane_agent/transfer.h"
#include "corvane_agent/utils.h"
#include "corvane_agent/volume_items.h"
#include "norvoqel/json.h"

namespace corvane_agent {

class HeartBeat;

struct MountOrder {
  std::string dest_root_user;
  std::string dest_ip;
  norvoqel::Json disk_to_trans;                // handed on unchanged
  const std::vector<DiskRow>& disk_part_info;  // the source's disk-structure rows
  std::vector<VolumeItem> volumes;             // the destination disks of the task detail
  HeartBeat& heart_beat;
  std::function<bool()> stop_requested;  // a stop of the agent: end the step early
};

class MigrationSteps {
 public:
  virtual ~MigrationSteps() = default;

  // Reads once, at start, the source's tools that reach the destination;
  // why the migration cannot go on with them (the one line that ends the
  // start), or nothing.
  virtual std::optional<std::string> check_source_tools() { return std::nullopt; }

  // Prepares and mounts the destination's disks. Every failure ends the
  // process (ProcessExit); no value means a stop ended the step early.
  virtual std::optional<MountResult> mount(const MountOrder& order) = 0;

  // A transfer of one source path, not started yet.
  virtual std::unique_ptr<Transfer> transfer(const TransferOrder& order) = 0;

  // The used bytes of the source file system on which `dir` lies; none
  // when its statistics cannot be read.
  virtual std::optional<long long> disk_used_size(const std::string& dir) = 0;

  // Makes the copied system disk bootable, then flushes the destination's
  // disks; sets boot.err and boot.err_log.
  virtual void repair_boot(Boot& boot, const SrcToDest& src_to_dest) = 0;

  // Runs the operator's hook `order.name` on this machine, if there is one
  // (hooks.h).
  virtual HookOutcome run_hook(const HookOrder& order) = 0;
};

}  // namespace corvane_agent
