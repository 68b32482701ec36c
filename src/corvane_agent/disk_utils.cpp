/*
 * Finds the destination's data disks that carry leftovers and wipes them. It first works out which
 * disks the destination itself stands on, by following the sources of its root, mounts and swap
 * down to whole disks, and leaves those out. The others are probed for mounts, partitions and a
 * bare ext4, and each hit is unmounted, relabelled and zeroed at its start, with a check after
 * each stage. When the disks in use cannot be established, the list of disks to wipe stays empty
 * or the agent ends, so doubt does not lead to a wipe.
 */
#include "corvane_agent/disk_utils.h"

#include <algorithm>
#include <exception>

#include "corvane_agent/disk_listing.h"
#include "corvane_agent/fstab_utils.h"
#include "norvoqel/log.h"
#include "norvoqel/process_exit.h"
#include "norvoqel/shell_words.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

namespace log = norvoqel::log;
using norvoqel::quote_shell_word;
using norvoqel::quoted_path_operand;

namespace {

std::string device_of(const std::string& disk) { return "/dev/" + disk; }

// The disks under `source` (a partition, a whole disk, or a logical
// volume, RAID array or other device-mapper target built on them); none
// when they cannot be found.
std::vector<std::string> disks_under(const Destination& destination, const std::string& source,
                                     const std::vector<std::string>& disks) {
  // A source that is no device path (an overlay, say) has no disks.
  if (!source.starts_with('/')) return {};
  // Plain disks and partitions are settled by name without another ssh connection. For
  // "/dev/mapper/vg-root" the name becomes "mapper/vg-root", which is not among the disks, so
  // lsblk is asked instead.
  const std::string disk = system_disk_name(source);
  if (std::find(disks.begin(), disks.end(), disk) != disks.end()) return {disk};
  // With -s lsblk lists the devices a source is built on, not those built on it, so one volume can
  // lead to several disks.
  const OutputPair under = destination.output(
      destination.remote_words({"lsblk", "-n", "-s", "-r", "-o", "NAME,TYPE", quoted_path_operand(source)}));
  if (under.return_code != 0) return {};
  return parse_disks_under(under.output);
}

[[noreturn]] void no_system_disk() {
  log::error("fail to get system disk, exit now");
  throw norvoqel::ProcessExit{1};
}

}  // namespace

void cleanup_data_disks_without_exception(const Destination& destination) {
  log::info("begin to cleanup all data disks which has mount points or partitions");
  try {
    const std::vector<std::string> disks = _get_active_data_disks(destination);
    if (disks.empty()) {
      log::info("no active data disks to clean, skip it");
      return;
    }
    // The entries go before the disks are wiped, so that fstab does not keep naming file systems
    // that are about to vanish. The result is not looked at: the wipe goes on even if this fails.
    cleanup_data_disks_fstab(destination);
    log::info("active data disks to clean: {}", disks);
    bool all_cleaned = true;
    for (const std::string& disk : disks) {
      // A disk that fails is logged and the loop goes on to the next; the failure shows only in
      // the final log line.
      if (!_cleanup_single_data_disk(destination, disk)) {
        log::error("fail to cleanup one disk: {}", disk);
        all_cleaned = false;
      }
    }
    log::info("succ to cleanup all data disk, cleanup results: {}", all_cleaned);
  } catch (const std::exception& e) {
    log::error("fail to cleanup all data disks, error: {}", e.what());
  }
}

std::vector<std::string> _get_active_data_disks(const Destination& destination) {
  log::info("begin to get all active data disks");
  const OutputPair root = destination.output(destination.remote_words({"findmnt", "-n", "-o", "SOURCE", "/"}));
  // Without the root source nothing can say which disk must be spared, so the agent ends here,
  // before a disk is probed.
  if (root.return_code != 0 || root.output.empty()) no_system_disk();
  const auto [disks, status] = execute_cmd_and_get_disks(destination);
  if (status != 0) {
    log::info("fail to get all active data disks");
    return {};
  }
  const std::optional<std::vector<std::string>> spared = disks_in_use(destination, root.output, disks);
  // No value means the disks in use are unknown, which differs from an empty list. Returning no
  // active disks makes the caller skip the wipe.
  if (!spared) return {};
  std::vector<std::string> active;
  for (const std::string& disk : disks) {
    // Sparing comes before the probes: a system disk has mounts and partitions too and would
    // otherwise count as active.
    if (std::find(spared->begin(), spared->end(), disk) != spared->end()) continue;
    // blkid runs only for a disk with neither mounts nor partitions. It catches a file system made
    // straight on the disk that is not mounted at the moment.
    if (_has_partitions_or_mountpoints(destination, disk) || _has_bara_file_system(destination, device_of(disk))) {
      active.push_back(disk);
    }
  }
  log::info("succ to get all active data disks, result is: {}", active);
  return active;
}

std::optional<std::vector<std::string>> disks_in_use(const Destination& destination, const std::string& root_source,
                                                     const std::vector<std::string>& disks) {
  std::vector<std::string> spared = disks_under(destination, root_source, disks);
  // A running system has a root disk, so an empty answer means the lookup failed and not that
  // there is nothing to spare.
  if (spared.empty()) no_system_disk();
  const OutputPair mounts =
      destination.output(destination.remote_words({"findmnt", "-r", "-n", "-o", "SOURCE,TARGET"}));
  const OutputPair swaps = destination.output(destination.remote_words({"cat", "/proc/swaps"}));
  // Both lists are needed. If either one is missing, a disk in use could pass for a free one.
  if (mounts.return_code != 0 || swaps.return_code != 0) {
    log::error("cannot list the destination's own mounts and swap; no data disk is cleaned");
    return std::nullopt;
  }
  std::vector<std::string> sources = parse_sources_in_use(mounts.output);
  for (const std::string& device : parse_swap_devices(swaps.output)) {
    if (std::find(sources.begin(), sources.end(), device) == sources.end()) sources.push_back(device);
  }
  for (const std::string& source : sources) {
    // The root's disks are already in the list from the first lookup.
    if (source == root_source) continue;
    const std::vector<std::string> under = disks_under(destination, source, disks);
    // One source that cannot be traced is enough to give up on all disks, since it might lie on
    // any of them.
    if (under.empty()) {
      log::error("cannot tell which disks carry {}, which the destination uses; no data disk is cleaned", source);
      return std::nullopt;
    }
    // Several file systems often share a disk: with /boot on vda1 and root on vda2, vda is entered
    // once.
    for (const std::string& disk : under) {
      if (std::find(spared.begin(), spared.end(), disk) == spared.end()) spared.push_back(disk);
    }
  }
  log::info("the destination's own file systems and swap lie on the disks: {}", spared);
  return spared;
}

std::pair<std::vector<std::string>, int> execute_cmd_and_get_disks(const Destination& destination) {
  log::info("begin to execute lsblk to get disks list");
  const OutputPair result = destination.output(destination.remote_words({"lsblk", "--bytes", "-n", "-o", "NAME,TYPE"}));
  // The status travels with the empty list so that the caller can tell a failed listing from a
  // machine without disks.
  if (result.return_code != 0) return {{}, result.return_code};
  std::vector<std::string> disks = parse_whole_disks(result.output);
  log::info("succ to execute lsblk to get disks list: {}", disks);
  return {disks, result.return_code};
}

// The order matters: a partition table cannot be replaced reliably while file systems on the disk
// are mounted. Both stages are followed by a fresh query of the destination, and the first failure
// leaves the remaining stages undone.
bool _cleanup_single_data_disk(const Destination& destination, const std::string& disk) {
  log::info("begin to cleanup one disk: {}", disk);
  if (!_unmount_all_mountpoints(destination, disk)) {
    log::error("fail to unmount disk {}", disk);
    return false;
  }
  if (!_get_all_mountpoints(destination, disk).empty()) {
    log::error("fail to verify unmount for disk {}", disk);
    return false;
  }
  if (!_remove_all_partitions(destination, device_of(disk))) {
    log::error("fail to remove partitions of disk {}", device_of(disk));
    return false;
  }
  if (!_get_all_partitions(destination, disk).empty()) {
    log::error("fail to verify partition removal for disk {}", disk);
    return false;
  }
  log::info("succ to cleanup one disk: {}", disk);
  return true;
}

bool _unmount_all_mountpoints(const Destination& destination, const std::string& disk) {
  log::info("begin to unmount all mountpoints of disk: {}", disk);
  bool all_unmounted = true;
  // Deepest first, so a file system mounted inside another comes off before it.
  const std::set<std::string> points = _get_all_mountpoints(destination, disk);
  // The set is sorted by text, and a path sorts before the paths below it. Walking backwards
  // therefore takes "/mnt/datadisk0/data" before "/mnt/datadisk0", whose unmount would otherwise
  // fail as busy.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    const std::string& point = *it;
    // fuser -k kills every process that uses the file system mounted at the point, because an open
    // file or working directory there keeps it busy. It also ends with a non-zero status when it
    // finds no process, so that status does not count as a failure; the unmount below decides.
    if (destination.output(destination.remote_words({"fuser", "-km", quoted_path_operand(point)})).return_code == 0) {
      log::info("successfully killed processes using {}", point);
    } else {
      log::info("no processes using {} or fuser failed, continue anyway", point);
    }
    // A failed unmount does not stop the loop; the remaining points are still tried, and the disk
    // is reported as failed afterwards.
    if (destination.output(destination.remote_words({"umount", "-f", quoted_path_operand(point)})).return_code != 0) {
      log::warning("failed to unmount {} (disk: {})", point, disk);
      all_unmounted = false;
    } else {
      log::info("succ to unmounted {} of disk {}", point, disk);
    }
  }
  return all_unmounted;
}

bool _remove_all_partitions(const Destination& destination, const std::string& device_path) {
  try {
    log::info("begin to remove all partitions of disk: {}", device_path);
    // ssh joins the words with blanks and the remote shell splits them again, so the path must be
    // quoted to stay one word.
    const std::string device = quoted_path_operand(device_path);
    // Writing an empty msdos label drops all partitions at once, whatever kind of table was there.
    // The -s keeps parted from waiting for an answer to its warning about data loss.
    if (destination.output(destination.remote_words({"parted", "-s", device, "mklabel", "msdos"})).return_code != 0) {
      log::error("failed to create new partition table on {}", device_path);
      return false;
    }
    log::info("succ to created new partition table on {}", device_path);
    // Ten blocks of 1 MiB zero the first 10485760 bytes. That covers the primary ext4 superblock
    // at byte 1024, by which blkid would find a file system made on the whole disk, and also the
    // label written just before. The "of=" is quoted together with the path because dd takes them
    // as one word.
    const Argv wipe =
        destination.remote_words({"dd", "if=/dev/zero", quote_shell_word("of=" + device_path), "bs=1M", "count=10"});
    // Only a warning, because the listing below decides whether the partitions are gone.
    if (destination.output(wipe).return_code != 0) log::warning("failed to wipe first 10MB of disk {}", device_path);
    const OutputPair listing = destination.output(destination.remote_words({"lsblk", device}));
    if (listing.return_code == 0 && !norvoqel::contains(norvoqel::lower_text(listing.output), "part")) {
      log::info("succ to remove all partitions of disk: {}", device_path);
      return true;
    }
    log::warning("failed to remove all partitions of disk: {}, partitions is still exist", device_path);
    return false;
  } catch (const std::exception& e) {
    log::error("error removing partitions on {}: {}", device_path, e.what());
    return false;
  }
}

std::set<std::string> _get_all_mountpoints(const Destination& destination, const std::string& disk) {
  const OutputPair result =
      destination.output(destination.remote_words({"sh", "-c", "findmnt -r | grep /dev/" + quote_shell_word(disk)}));
  // grep ends with status 1 when no line matches, so a disk without mounts leaves here.
  if (result.return_code != 0) return {};
  return parse_mount_points(result.output);
}

std::set<std::string> _get_all_partitions(const Destination& destination, const std::string& disk) {
  const OutputPair result = destination.output(
      destination.remote_words({"lsblk", "-n", "-o", "NAME,TYPE", quoted_path_operand(device_of(disk))}));
  // A failed listing gives the same empty set as a disk without partitions.
  if (result.return_code != 0) return {};
  return parse_partition_names(result.output);
}

bool _has_partitions_or_mountpoints(const Destination& destination, const std::string& disk) {
  // The partition query costs a second ssh connection and is skipped once a mount point was found.
  return !_get_all_mountpoints(destination, disk).empty() || !_get_all_partitions(destination, disk).empty();
}

bool _has_bara_file_system(const Destination& destination, const std::string& device_path) {
  log::info("begin to check if disk has bara file system: {}", device_path);
  const OutputPair result = destination.output(
      destination.remote_words({"sudo", "blkid", "-o", "value", "-s", "TYPE", quoted_path_operand(device_path)}));
  log::info("succ to execute cmd and output is: {}", result.output);
  // blkid also ends with a non-zero status when it recognises nothing on the device, so a blank
  // disk is answered here.
  if (result.return_code != 0) {
    log::info("failed to find bara file system on disk: {}", device_path);
    return false;
  }
  if (norvoqel::lower_text(result.output) == "ext4") {
    log::info("succ to find bara file system on disk: {}", device_path);
    return true;
  }
  log::info("found file system is not bara file system on disk: {}, file system type is: {}", device_path,
            result.output);
  return false;
}

}  // namespace corvane_agent
