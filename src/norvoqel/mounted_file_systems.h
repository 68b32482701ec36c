// The source's mounted file systems: the mount-table entries that name a
// device and whose type the kernel lists as device-backed (pseudo, memory
// and network file systems are left out), in mount-table order. A device
// mounted twice is listed twice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "norvoqel/host_probe.h"
#include "norvoqel/json.h"
#include "norvoqel/result.h"

namespace norvoqel {

struct MountEntry {
  std::string device;
  std::string mount_point;
  std::string file_system;

  bool operator==(const MountEntry&) const = default;
};

// From the texts of the mount table and of /proc/filesystems; octal escapes
// of the mount table (\040 for a space) are decoded.
std::vector<MountEntry> device_backed_mounts(std::string_view mount_table, std::string_view file_system_types);

// The entries device_backed_mounts leaves out: network, memory and pseudo
// file systems, in mount-table order.
std::vector<MountEntry> other_mounts(std::string_view mount_table, std::string_view file_system_types);

// The mount points of the source's device-backed file systems (`own`) and
// of the others, in mount-table order; both empty, with a warning logged,
// when the mount table or the kernel's list of types cannot be read.
struct MountPoints {
  std::vector<std::string> own;
  std::vector<std::string> others;
};
MountPoints source_mount_points(HostProbe& host);

struct DiskSizes {
  long long system_disk_size = 0;          // total bytes of the file system at "/", 0 if none
  std::vector<long long> data_disks_size;  // total bytes of every other one, in order
};

Result<DiskSizes> get_disk_size(HostProbe& host);

// One record per mounted file system: device, size, partition, part_size,
// file_system, mount_point (sizes in bytes, as numbers).
Result<Json> get_partition_info(HostProbe& host);

}  // namespace norvoqel
