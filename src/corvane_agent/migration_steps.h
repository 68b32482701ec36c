// The work the state machine hands out, seen from the state machine: the
// destination disk preparation, the copy pass and the boot repair, and the
// facts each leaves behind.
//
// MigrationSteps is the one seam through which the agent reaches the
// destination. `main` builds the real steps (DestinationSteps) with what
// they need and hands them to the Agent, which holds the reference for its
// whole life and calls it from the main task only. A step may pause
// (Runtime::sleep) and may send heartbeats through the HeartBeat it is
// handed; of the records the tasks share, the mount step writes only the
// heartbeat request's task status and first sub-task's error messages (its
// error heartbeat), and the copy pass only the task record's transfer
// figures.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvane_agent/mount_result.h"
#include "corvane_agent/utils.h"
#include "corvane_agent/volume_items.h"
#include "norvoqel/json.h"

namespace corvane_agent {

class HeartBeat;

// One boot repair of the destination, kept so an incremental copy can
// repeat it on the same destination. `finished` is set by the state
// machine once a repair succeeded.
struct Boot {
  std::string dest_root_user;
  std::string dest_ip;
  std::string platform;  // the source's lower-case platform description
  HeartBeat* heart_beat = nullptr;
  bool finished = false;
};

struct MountOrder {
  std::string dest_root_user;
  std::string dest_ip;
  norvoqel::Json disk_to_trans;                // handed on unchanged
  const std::vector<DiskRow>& disk_part_info;  // the source's disk-structure rows
  std::vector<VolumeItem> volumes;             // the destination disks of the task detail
  HeartBeat& heart_beat;
  std::function<bool()> stop_requested;  // a stop of the agent: end the step early
};

struct CopyOrder {
  const MountResult& mount_res;  // paths and their order
  std::string dest_ip;
  std::string dest_root_user;
  long long bwlimit;  // 0: no limit
};

// How a copy pass ended: whether a path failed after all its attempts, and
// the error text of the last transfer ("" when none ran).
struct CopyOutcome {
  bool rsync_error = false;
  std::string err_msg;
};

// A failed step that the console may retry: (err, err_log).
struct StepError {
  bool err = false;
  std::string err_log;
};

class MigrationSteps {
 public:
  virtual ~MigrationSteps() = default;

  // Prepares and mounts the destination's disks. Every failure ends the
  // process (ProcessExit); no value means a stop ended the step early.
  virtual std::optional<MountResult> mount(const MountOrder& order) = 0;

  // Copies every source path of the mount result, one transfer per path,
  // with retries; keeps the task record's transfer figures current.
  virtual CopyOutcome copy(const CopyOrder& order) = 0;

  // Stops the transfer of the last copy pass if its process still runs.
  virtual void stop_running_copy() = 0;

  // Makes the copied system disk bootable, then flushes the destination's
  // disks.
  virtual StepError repair_boot(const Boot& boot, const SrcToDest& src_to_dest) = 0;
};

}  // namespace corvane_agent
