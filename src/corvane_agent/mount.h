// The mount step: turns the console's planned disks into partitions and
// file systems on the destination, mounted under /mnt/sysdisk (the source's
// root file system) and /mnt/datadiskN (every other one).
//
// One Mount is made per run of the agent, by the state machine when the
// step begins. mount() runs in the main task: it waits for the destination
// to boot, wipes leftover data disks, matches every volume item to a free
// device, partitions, formats and mounts, keeps the mounts in the
// destination's fstab, and lists the source paths the system-disk copy
// leaves out. It has no failure result: every failure ends the agent with
// status 1, after an error heartbeat when the disks do not match the plan.
// A stop of the agent (`stop_requested`, asked during the waits and before
// each stage) ends the step early, before its next destination command.
// Of the shared records it writes only the heartbeat request's task status
// and first sub-task's error messages (the error heartbeat).
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "corvane_agent/destination.h"
#include "corvane_agent/mount_result.h"
#include "corvane_agent/partition_commands.h"
#include "corvane_agent/utils.h"
#include "corvane_agent/volume_items.h"
#include "norvoqel/host_probe.h"
#include "norvoqel/json.h"

namespace corvane_agent {

class HeartBeat;

// Seconds the step waits for the destination to boot (and again after the
// reboot a CentOS 6.8 destination needs), one cooperative pause a second.
inline constexpr int TRANSIT_VM_BOOT_WAIT_SECONDS = 300;

class Mount {
 public:
  // `destination` carries the runner, the runtime and the destination's
  // user and address; `host` is the source machine.
  Mount(
      Destination destination, norvoqel::HostProbe& host, std::vector<VolumeItem> remdisk_detail, HeartBeat& heart_beat,
      std::function<bool()> stop_requested = [] { return false; });

  // True when the step ran to its end; false when a stop ended it early.
  bool mount();
  const MountResult& result() const { return result_; }
  const std::vector<VolumeItem>& remdisk_detail() const { return remdisk_detail_; }
  bool finished() const { return finished_; }

  // Parts of the step, in the order mount() runs them.
  void set_remdisk_detail_by_serial_or_lsblk();
  std::pair<std::vector<std::pair<std::string, std::string>>, std::vector<std::pair<std::string, long long>>>
  generate_remdisk_map(const std::vector<std::string>& volume_ids);
  std::string get_remote_local_disk_by_size(std::vector<std::pair<std::string, long long>>& remdisk_size_map,
                                            long long size);
  long long get_sector_size_of_disk(const std::string& device_path);
  // Makes the `index`th planned partition of `table` on `device`, which
  // must then appear as `partition`.
  ErrorPair create_partition(const std::string& device, long long sectors, const PartitionTable& table, size_t index,
                             const std::string& partition);
  ErrorPair create_file_system(const std::string& device_path, const std::string& file_system);
  void create_dest_dir(const std::string& directory);
  void mount_partition(const std::string& device_path, const std::string& directory);
  const std::vector<std::string>& get_source_data_disk_mount_path();

  [[noreturn]] void send_error_heartbeat_and_exit(std::string_view english, std::string_view chinese);
  // ssh cannot reach the destination (`ssh_line`: what ssh said): the
  // error line, the error heartbeat with what to do, and the end.
  [[noreturn]] void report_unreachable(const std::string& ssh_line);

 private:
  // False when a stop came during the wait.
  bool wait_for_boot();
  // Before the first remote command: the host key trusted, and the watch
  // over that command's ssh failure.
  void prepare_first_contact();
  void protect_private_key();
  void mount_volume(VolumeItem& item, class DestinationDirs& dirs);
  void send_heartbeat();

  Destination destination_;
  norvoqel::HostProbe& host_;
  std::vector<VolumeItem> remdisk_detail_;
  HeartBeat& heart_beat_;
  std::function<bool()> stop_requested_;
  std::string image_;  // the destination image's description, lower case
  MountResult result_;
  bool finished_ = false;
};

}  // namespace corvane_agent
