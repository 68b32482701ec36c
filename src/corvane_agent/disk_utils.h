// Wipes what an earlier, interrupted attempt left on the destination's data
// disks (mounts, partitions, fstab entries, a file system made on a whole
// disk), so that the planned disks are free again. It destroys those
// disks' contents, and never touches the disks the destination itself
// uses (its root, /boot, any other file system it mounted, its swap). Nothing here lets a failure out
// except the end of the agent when those disks cannot be determined.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "corvane_agent/destination.h"

namespace corvane_agent {

void cleanup_data_disks_without_exception(const Destination& destination);

// The disks with a mount point or a partition, or with ext4 made directly
// on them, other than the disks the destination itself uses; in listing
// order. Ends the agent (status 1) when the system disk cannot be
// determined; empty when the disks in use cannot be told.
std::vector<std::string> _get_active_data_disks(const Destination& destination);
// The disks the destination itself runs on, which are never cleaned:
// those under its root (`root_source`), under every other file system it
// has mounted anywhere but the agent's own directories (/mnt/sysdisk and
// /mnt/datadiskN: what an earlier attempt left), and under its active swap
// devices, followed through LVM, RAID and device mapper down to the disks
// of `disks`. Ends the agent when no disk is found under the root; none
// when the mounts, the swap or the disks under one of them cannot be read.
std::optional<std::vector<std::string>> disks_in_use(const Destination& destination, const std::string& root_source,
                                                     const std::vector<std::string>& disks);
// (whole-disk names, status of the listing)
std::pair<std::vector<std::string>, int> execute_cmd_and_get_disks(const Destination& destination);

bool _cleanup_single_data_disk(const Destination& destination, const std::string& disk);
bool _unmount_all_mountpoints(const Destination& destination, const std::string& disk);
bool _remove_all_partitions(const Destination& destination, const std::string& device_path);
std::set<std::string> _get_all_mountpoints(const Destination& destination, const std::string& disk);
std::set<std::string> _get_all_partitions(const Destination& destination, const std::string& disk);
bool _has_partitions_or_mountpoints(const Destination& destination, const std::string& disk);
bool _has_bara_file_system(const Destination& destination, const std::string& device_path);

}  // namespace corvane_agent
