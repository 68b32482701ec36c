/*
 * Prepares the destination's disks through remote commands: waits for the machine to boot, matches
 * each planned volume to a real disk, partitions, formats and mounts it, then works out which
 * source paths the copy of "/" leaves out. Mount::mount fixes the order, and later steps live on
 * what earlier ones stored: the device of each volume, then the source-to-destination pairs in
 * result_. A stop makes it return false. A failure that cannot be passed over throws ProcessExit,
 * either with an error heartbeat for the operator or, through end_mount_step, with a log line
 * alone.
 */
#include "corvane_agent/mount.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "corvane_agent/const_storage.h"
#include "corvane_agent/disk_listing.h"
#include "corvane_agent/disk_utils.h"
#include "corvane_agent/fstab_utils.h"
#include "corvane_agent/heart_beat.h"
#include "corvane_agent/host_key_trust.h"
#include "corvane_agent/operator_advice.h"
#include "corvane_agent/partition_commands.h"
#include "corvane_agent/runtime.h"
#include "corvane_agent/source_paths.h"
#include "corvane_agent/task_status.h"
#include "norvoqel/host_inventory.h"
#include "norvoqel/log.h"
#include "norvoqel/mounted_file_systems.h"
#include "norvoqel/process_exit.h"
#include "norvoqel/shell_words.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

namespace log = norvoqel::log;
using norvoqel::quote_shell_word;

namespace {

constexpr std::string_view kCentOS6Image = "centos#6.8";
constexpr std::string_view kUbuntuImage = "ubuntu";

// Callers log the reason first. Unlike send_error_heartbeat_and_exit, this leaves the task status
// and messages in the heartbeat request as they are.
[[noreturn]] void end_mount_step() { throw norvoqel::ProcessExit{1}; }

// Where the kernel shows a disk's serial number: an NVMe namespace has it
// on its controller.
std::string serial_path(const std::string& disk) {
  // For example, "vdb" gives /sys/class/block/vdb/serial and "nvme0n1" gives
  // /sys/class/block/nvme0n1/device/serial.
  return "/sys/class/block/" + disk + (disk.starts_with("nvme") ? "/device/serial" : "/serial");
}

}  // namespace

Mount::Mount(Destination destination, norvoqel::HostProbe& host, std::vector<VolumeItem> remdisk_detail,
             HeartBeat& heart_beat, std::function<bool()> stop_requested)
    : destination_(std::move(destination)),
      host_(host),
      remdisk_detail_(std::move(remdisk_detail)),
      heart_beat_(heart_beat),
      stop_requested_(std::move(stop_requested)) {}

void Mount::send_heartbeat() { heart_beat_.heart_beat(); }

// Sleeps one second at a time so that a stop is noticed between sleeps and not only after the
// whole wait. The check after the loop catches a stop that came during the last sleep. False means
// stopped, and the caller must then return without touching the disks.
bool Mount::wait_for_boot() {
  for (int i = 0; i < TRANSIT_VM_BOOT_WAIT_SECONDS; ++i) {
    if (stop_requested_()) return false;
    destination_.runtime.sleep(1);
  }
  return !stop_requested_();
}

bool Mount::mount() {
  log::info("begin mount,sleep 300s to wait for transit VM boot done");
  if (!wait_for_boot()) return false;
  log::info("begin mount,sleep done");

  const auto image = norvoqel::get_transvm_img(host_);
  if (!image) log::warning("the destination image is not known ({}); no image-specific handling", image.error());
  // An unknown image becomes the empty string, which contains neither image name, so every
  // image-specific branch in this class is skipped.
  image_ = image ? norvoqel::lower_text(*image) : "";
  // Has to come before the first remote command, which on CentOS 6 is the reboot just below.
  prepare_first_contact();
  if (norvoqel::contains(image_, kCentOS6Image)) {
    log::info("transit vm is centos 6,warm reboot it to avoid data disk lost");
    destination_.run(destination_.remote("reboot"));
    log::info("warm rebooted,sleep 300s to wait for transit VM reboot done");
    if (!wait_for_boot()) return false;
    log::info("300s sleep done");
  }
  // The reboot's own connection may end with ssh's failure status: the
  // watch starts after it.
  destination_.first_contact = std::make_shared<FirstContact>(
      FirstContact{true, [this](const std::string& ssh_line) { report_unreachable(ssh_line); }});
  protect_private_key();

  if (stop_requested_()) return false;
  // The cleanup comes before the matching of disks, because the matching works from what lsblk
  // reports at that moment, mount points included.
  cleanup_data_disks_without_exception(destination_);
  if (stop_requested_()) return false;
  set_remdisk_detail_by_serial_or_lsblk();

  DestinationDirs dirs;
  for (VolumeItem& item : remdisk_detail_) {
    // A stop takes effect between volumes. mount_volume does not ask for it, so a volume once
    // begun is carried through unless a step of it fails.
    if (stop_requested_()) return false;
    mount_volume(item, dirs);
  }

  persist_temp_mountpoints_to_fstab(destination_);
  // Must follow the loop: it plans from the src_to_dest pairs that mount_volume recorded.
  get_source_data_disk_mount_path();
  // Reached only when neither a stop nor a failure cut the step short.
  finished_ = true;
  log::info("end mount");
  return true;
}

void Mount::prepare_first_contact() {
  if (destination_.trust == nullptr) return;
  if (auto trusted = destination_.trust->trust(destination_.user, destination_.ip); !trusted) {
    // Does not return: report_unreachable ends in send_error_heartbeat_and_exit, so no remote
    // command follows a key that could not be trusted.
    report_unreachable(trusted.error());
  }
}

void Mount::report_unreachable(const std::string& ssh_line) {
  const UnreachableMessages messages = unreachable_messages(destination_.ip, ssh_line);
  log::error("{}", messages.english);
  send_error_heartbeat_and_exit(messages.english, messages.chinese);
}

// ssh refuses a private key that others can read.
void Mount::protect_private_key() {
  // Runs on this machine, not through destination_.remote: the key is the one the local ssh uses.
  // A chmod that cannot be started is only a warning, and the migration goes on.
  auto started = destination_.runner.start({"chmod", "0600", "/root/.ssh/id_rsa"});
  if (!started) {
    log::warning("cannot protect the private key: {}", started.error());
    return;
  }
  // Polled, so that heartbeats keep going out while the command runs.
  while (!(*started)->ended()) {
    send_heartbeat();
    destination_.runtime.sleep(1);
  }
  (*started)->end();
}

// Handles one volume whose device is already set. Without partitions the file system goes on the
// whole disk; otherwise each partition is created, formatted and mounted before the next is begun.
// An empty file system name skips the formatting. An empty directory from dirs.next skips the
// mount and also keeps the path out of src_to_dest, so later planning does not count it as having
// a destination.
void Mount::mount_volume(VolumeItem& item, DestinationDirs& dirs) {
  log::info("disk={},disk_size={},disk_fstype={},disk_mntpoint={},part_num={}", item.device, item.size,
            item.file_system, item.mount_point, item.partitions.size());
  if (item.partitions.empty()) {
    if (!item.file_system.empty()) create_file_system(item.device, item.file_system);
    const std::string directory = dirs.next(item.mount_point);
    if (!directory.empty()) {
      mount_partition(item.device, directory);
      result_.src_to_dest.set(item.mount_point, directory);
      log::info("disk src_to_dest[{}]={}", item.mount_point, directory);
    }
    return;
  }
  // An extended partition's row is no partition to make: the table makes
  // its own where it needs one.
  std::vector<PartitionItem*> planned;
  // planned holds pointers into item.partitions, so the device path assigned further down lands in
  // the item itself. The vector must not grow or shrink while they are in use.
  for (PartitionItem& part : item.partitions) {
    if (is_extended_partition_row(part.part_size, part.file_system, part.mount_point)) {
      log::info("disk={},part_size={}: an extended partition's row, not made", item.device, part.part_size);
      continue;
    }
    planned.push_back(&part);
  }
  const bool system_disk =
      std::any_of(planned.begin(), planned.end(), [](const PartitionItem* part) { return part->mount_point == "/"; });
  const PartitionTable table{item.size, planned.size(), system_disk};
  for (size_t j = 0; j < planned.size(); ++j) {
    PartitionItem& part = *planned[j];
    // j counts the planned partitions only: with rows for "/", an extended partition and "/data",
    // the last has j = 1. planned_partition_number turns that into the number on the disk, which
    // the device path needs.
    part.partition = partition_device_path(item.device, planned_partition_number(table, j));
    long long bytes = partition_bytes(part.part_size, item.size);
    if (bytes != part.part_size) {
      log::info("partsize:{} same as disk_size,decrease 10MB to avoid creat part fail", part.part_size);
    }
    // The division rounds down, so the partition never grows past its bytes: 10737418240 bytes
    // make 20971520 sectors of 512 bytes. The sector size is asked of the destination for each
    // partition, since a count in the wrong unit would give a partition of the wrong size.
    const long long sectors = bytes / get_sector_size_of_disk(item.device);
    log::info("disk={},part_name={},sector_num={},part_fstype={},part_mntpoint={}", item.device, part.partition,
              sectors, part.file_system, part.mount_point);
    create_partition(item.device, sectors, table, j, part.partition);
    if (!part.file_system.empty()) create_file_system(part.partition, part.file_system);
    const std::string directory = dirs.next(part.mount_point);
    if (!directory.empty()) {
      mount_partition(part.partition, directory);
      result_.src_to_dest.set(part.mount_point, directory);
      log::info("part src_to_dest[{}]={}", part.mount_point, directory);
    }
  }
}

// Gives every volume its device on the destination. A volume with an id must be found by serial
// number, and a missing one ends the step; a volume without an id takes a disk by size from those
// whose serial matched no id. Devices have to be set here before mount_volume runs.
void Mount::set_remdisk_detail_by_serial_or_lsblk() {
  std::set<std::string> ids;
  for (const VolumeItem& item : remdisk_detail_) {
    if (item.has_volume_id()) ids.insert(*item.volume_id);
  }
  auto [serial_map, size_map] = generate_remdisk_map({ids.begin(), ids.end()});
  // Taken while size_map is still whole: entries are removed as disks are handed out below, and
  // the advice for a missing volume would otherwise list fewer disks.
  const std::string dest_disks = destination_disks_text(serial_map, size_map);
  for (size_t i = 0; i < remdisk_detail_.size(); ++i) {
    VolumeItem& item = remdisk_detail_[i];
    if (item.has_volume_id()) {
      const auto found = std::find_if(serial_map.begin(), serial_map.end(),
                                      [&](const auto& entry) { return entry.first == *item.volume_id; });
      if (found == serial_map.end()) {
        log::error("the disk of dest vm in partition format state");
        log::error("{}", missing_volume_advice(*item.volume_id, dest_disks));
        send_error_heartbeat_and_exit(PartitionErrorMsgEnglish, PartitionErrorMsgChinese);
      }
      item.device = found->second;
    } else {
      // The chosen disk is erased from size_map, so two volumes never receive the same one.
      item.device = get_remote_local_disk_by_size(size_map, item.size);
    }
    log::info("after set remdisk result is: i={}, ['volume_id']={}, ['device']={}", i, item.volume_id, item.device);
  }
}

// Splits the destination's free disks into two lists: volume id with device where the disk's
// serial is one of volume_ids, and device with size for the rest. A disk whose serial cannot be
// read goes to the second list, so it stays usable for a volume without an id. A failed lsblk ends
// the step, since nothing can be matched without it.
std::pair<std::vector<std::pair<std::string, std::string>>, std::vector<std::pair<std::string, long long>>>
Mount::generate_remdisk_map(const std::vector<std::string>& volume_ids) {
  const OutputPair listing =
      destination_.output(destination_.remote_words({"lsblk", "--bytes", "-o", "NAME,TYPE,SIZE,MOUNTPOINT"}));
  if (listing.return_code != 0) {
    log::error("execute lsblk cmd to get disk error");
    end_mount_step();
  }
  std::vector<std::pair<std::string, std::string>> serial_map;
  std::vector<std::pair<std::string, long long>> size_map;
  for (const FreeDisk& disk : parse_free_disks(listing.output)) {
    const std::string device = "/dev/" + disk.name;
    const OutputPair serial =
        destination_.output(destination_.remote("cat " + quote_shell_word(serial_path(disk.name))));
    const bool is_volume =
        serial.return_code == 0 && std::find(volume_ids.begin(), volume_ids.end(), serial.output) != volume_ids.end();
    if (is_volume) {
      const auto known = std::find_if(serial_map.begin(), serial_map.end(),
                                      [&](const auto& entry) { return entry.first == serial.output; });
      // A serial met twice keeps one entry, with the device listed later.
      if (known != serial_map.end()) {
        known->second = device;
      } else {
        serial_map.emplace_back(serial.output, device);
      }
      log::info("disk:{}, remdisk_serial_map[{}] = {}", disk.name, serial.output, device);
    } else {
      size_map.emplace_back(device, disk.size);
      log::info("disk:{}, remdisk_size_map[{}]={}", disk.name, device, disk.size);
    }
  }
  // Only the total is compared here: three volumes need at least three free disks. Whether they
  // are the right ones shows later, when the caller looks up each id and size.
  if (serial_map.size() + size_map.size() < remdisk_detail_.size()) {
    log::error("the destination vm does not have enough disk, please attach rvd volume or unmount some disk!");
    send_error_heartbeat_and_exit(PartitionErrorMsgEnglish, PartitionErrorMsgChinese);
  }
  // Ascending order is what makes the first fit in get_remote_local_disk_by_size the smallest fit;
  // disks of equal size stay in the order of the listing.
  std::stable_sort(size_map.begin(), size_map.end(), [](const auto& a, const auto& b) { return a.second < b.second; });
  return {serial_map, size_map};
}

// Takes the smallest disk that is large enough and removes it from the map, which must be sorted
// by size. With disks of 50, 100 and 200 GB, a volume of 80 GB takes the 100 GB disk, and a
// following one of 100 GB then takes the 200 GB disk. An exact size fits.
std::string Mount::get_remote_local_disk_by_size(std::vector<std::pair<std::string, long long>>& remdisk_size_map,
                                                 long long size) {
  const auto fits = std::find_if(remdisk_size_map.begin(), remdisk_size_map.end(),
                                 [&](const auto& entry) { return entry.second >= size; });
  if (fits == remdisk_size_map.end()) {
    log::error(
        "the destination vm does not have sufficient-size disk for require: {} Byte, please attach sufficient-size "
        "rvd volume or unmount some sufficient-size disk!",
        size);
    send_error_heartbeat_and_exit(DiskSpaceErrorMsgEnglish, DiskSpaceErrorMsgChinese);
  }
  // Copied out before the erase, which invalidates the iterator.
  std::string device = fits->first;
  remdisk_size_map.erase(fits);
  return device;
}

// Puts the error status and both messages into the heartbeat request and sends it before throwing,
// because the exception ends the process and the report would be lost. Without a sub-task there is
// no place for the messages, and only the status is set.
void Mount::send_error_heartbeat_and_exit(std::string_view english, std::string_view chinese) {
  norvoqel::TaskInfo& task_info = heart_beat_.heart_beat_request.task_info;
  task_info.set_status(std::string(Error));
  if (!task_info.sub_task.empty()) {
    task_info.sub_task.front()->err_msg_english = english;
    task_info.sub_task.front()->err_msg_chinese = chinese;
  }
  send_heartbeat();
  throw norvoqel::ProcessExit{1};
}

// Does not fail the step by its own checks: a failed command, an answer that cannot be parsed, a
// size other than the two known ones or a std::exception all give DEFAULT_SECTOR_SIZE_B.
long long Mount::get_sector_size_of_disk(const std::string& device_path) {
  const Argv command = destination_.remote(sector_size_query(device_path));
  log::info("get sector size cmd: {}", command);
  try {
    const OutputPair result = destination_.output(command);
    const auto size = parse_sector_size(result.output);
    if (result.return_code != 0 || !size) {
      log::error("get sector size error, using default 512");
      return DEFAULT_SECTOR_SIZE_B;
    }
    if (*size != DEFAULT_SECTOR_SIZE_B && *size != ADVANCED_SECTOR_SIZE_B) {
      log::warning("unexpected sector size: {}, using default 512", *size);
      return DEFAULT_SECTOR_SIZE_B;
    }
    log::info("get sector size: {}", *size);
    return *size;
  } catch (const std::exception&) {
    log::error("get sector size error, using default 512");
    return DEFAULT_SECTOR_SIZE_B;
  }
}

// Creates the partition, lets partprobe announce the new table to the destination's kernel, and
// then, except on CentOS 6, checks that the partition's device is there. An error from the
// partitioning command is only logged and returned; it is the check that ends the step. The order
// matters, as the new device may not be visible before partprobe has run.
ErrorPair Mount::create_partition(const std::string& device, long long sectors, const PartitionTable& table,
                                  size_t index, const std::string& partition) {
  send_heartbeat();
  const bool centos6 = norvoqel::contains(image_, kCentOS6Image);
  std::string line;
  if (centos6) {
    log::info("transit vm is centos 6");
    if (uses_gdisk(table.disk_size)) destination_.run(destination_.remote("yum install -y gdisk"));
    line = get_centos6_create_partition_cmd(table.disk_size, device);
  } else {
    line = create_partition_cmd(table, index, sectors, device);
  }
  const Argv command = destination_.remote(line);
  log::info("create partition cmd: {}", command);
  const ErrorPair result = destination_.run(command);
  if (result.err) log::error("create partition error,error log: {}", result.err_log);
  const Argv partprobe = destination_.remote("partprobe");
  log::info("partprobe cmd: {}", partprobe);
  destination_.run(partprobe);
  if (!centos6) {
    const Argv check = destination_.remote(partition_check_cmd(partition));
    log::info("lsblk cmd: {}", check);
    if (destination_.run(check).err) {
      log::error("partition:{} not exist,create partition failed", partition);
      end_mount_step();
    }
  }
  send_heartbeat();
  return result;
}

// Wipes old signatures, makes the planned file system and, if that fails, tries once more with
// ext4, so the result may be ext4 where another type was planned. Only a failed retry ends the
// step. A failed package install or wipe is logged and passed over, as mkfs itself then shows
// whether it mattered. The returned pair belongs to the last mkfs run.
ErrorPair Mount::create_file_system(const std::string& device_path, const std::string& file_system) {
  if (norvoqel::contains(image_, kUbuntuImage)) {
    const Argv install = destination_.remote("apt-get install -y xfsprogs");
    log::info("install xfsprogs for ubuntu cmd: {}", install);
    const ErrorPair installed = destination_.run(install);
    if (installed.err) log::error("install xfsprogs for ubuntu failed, error log: {}", installed.err_log);
  }
  send_heartbeat();
  // The device is ours to format: a file system left by an earlier attempt
  // would make mkfs refuse it.
  const Argv wipe = destination_.remote(wipe_signatures_cmd(device_path));
  log::info("wipe old signatures cmd: {}", wipe);
  const ErrorPair wiped = destination_.run(wipe);
  if (wiped.err) log::warning("wipe old signatures error,error log: {}", wiped.err_log);
  const Argv command = destination_.remote(mkfs_cmd(file_system_to_make(file_system), device_path));
  log::info("create file system cmd: {}", command);
  ErrorPair result = destination_.run(command);
  if (result.err) {
    log::error("create file system error,retry ext4,error log: {}", result.err_log);
    const Argv retry = destination_.remote(mkfs_cmd("ext4", device_path));
    log::info("retry create file system cmd: {}", retry);
    result = destination_.run(retry);
    if (result.err) {
      log::error("retry create file system error,error log: {}", result.err_log);
      end_mount_step();
    }
  }
  send_heartbeat();
  return result;
}

void Mount::create_dest_dir(const std::string& directory) {
  send_heartbeat();
  const Argv command = destination_.remote(mkdir_cmd(directory));
  log::info("create dest dir cmd: {}", command);
  const ErrorPair result = destination_.run(command);
  if (result.err) {
    log::error("create dest dir error,error log: {}", result.err_log);
    end_mount_step();
  }
  send_heartbeat();
}

// Makes the directory first, because mount needs an existing mount point; a failure of either
// command ends the step. The check for an empty directory keeps both from running without a
// target.
void Mount::mount_partition(const std::string& device_path, const std::string& directory) {
  if (directory.empty()) return;
  send_heartbeat();
  create_dest_dir(directory);
  const Argv command = destination_.remote(mount_cmd(device_path, directory));
  log::info("mount partition cmd: {}", command);
  const ErrorPair result = destination_.run(command);
  if (result.err) {
    log::error("mount partition error,error log: {}", result.err_log);
    end_mount_step();
  }
  send_heartbeat();
}

// Works out the source paths that the copy of "/" must skip: those plan_root_copy leaves out,
// given the mapped paths and the source's mounts, and then the NFS mounts. File systems that no
// copy would carry end the step with their names. The returned reference points into result_, so
// it lives no longer than this object.
const std::vector<std::string>& Mount::get_source_data_disk_mount_path() {
  send_heartbeat();
  const norvoqel::MountPoints mounted = norvoqel::source_mount_points(host_);
  for (const std::string& mount_point : mounted.own) log::info("[mount]partition_info: {}", mount_point);
  const RootCopyPlan plan = plan_root_copy(result_.src_to_dest, mounted.own, mounted.others);
  std::vector<std::string>& paths = result_.data_disk_mount_point;
  paths = plan.left_out;
  log::info("[mount]data_disk_mount_point: {}", paths);
  // Runs on the source, with no remote wrapper. In the output of df -T the second column is the
  // type and the seventh the mount point, so "srv:/share nfs4 100 40 60 40% /mnt/share" yields
  // /mnt/share; the pattern matches both nfs and nfs4.
  const OutputPair nfs = destination_.output({"sh", "-c", "df -T | awk '$2~/nfs/{print $7}'"});
  for (const std::string& line : norvoqel::split_lines(nfs.output)) {
    const std::string path = norvoqel::trim_text(line);
    // An NFS mount that the plan already left out is not listed twice.
    if (path.empty() || std::find(paths.begin(), paths.end(), path) != paths.end()) continue;
    paths.push_back(path);
    log::info("[mount]data_disk_mount_point: {}", paths);
  }
  if (!plan.left_behind.empty()) {
    // Its contents would be left out of the copy of "/" and nothing else
    // copies it: the task would end "finished" without it.
    const std::string names = fmt::format("{}", fmt::join(plan.left_behind, ", "));
    log::error("no copy carries the file systems mounted at {}: plan a destination disk for each, or unmount them",
               names);
    send_error_heartbeat_and_exit("No copy would carry the file systems mounted at " + names +
                                      "; plan a destination disk for each or unmount them, then retry",
                                  "挂载于 " + names + " 的文件系统不会被迁移；请为其规划目的端磁盘或将其卸载后重试");
  }
  send_heartbeat();
  return paths;
}

}  // namespace corvane_agent
