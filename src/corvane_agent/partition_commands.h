// The remote command lines that partition, format and mount a destination
// disk, and the arithmetic behind them. Pure functions on values; every
// value that comes from the console or the destination is quoted for the
// destination's shell where it needs it.
#pragma once

#include <string>
#include <string_view>

namespace corvane_agent {

// The line that asks for the sector size of a disk: the size of the units
// in which fdisk and gdisk count a partition's length.
std::string sector_size_query(std::string_view device_path);

// The partition device path of the `number`th partition (1, 2, ...):
// "/dev/vdb" gives "/dev/vdb1", "/dev/nvme0n1" gives "/dev/nvme0n1p1".
std::string partition_device_path(std::string_view device_path, int number);

// The bytes a partition is made with: its planned size, or 10 MiB less when
// it is as large as its whole disk, which would leave no room for the
// partition table.
long long partition_bytes(long long part_size, long long disk_size);
inline constexpr long long PARTITION_TABLE_ROOM_B = 10485760;

// Whether a disk of `disk_size` bytes gets gdisk (a GPT table) rather than
// fdisk.
bool uses_gdisk(long long disk_size);

// The line that creates the next partition of `device_path`: the tool's
// dialogue piped into fdisk (disks up to ONE_TB) or gdisk. The partition is
// `sectors` long, or takes all the space left when it is the last one.
std::string get_create_partition_cmd(long long disk_size, long long sectors, std::string_view device_path, bool last);

// The fixed dialogues used on CentOS 6.8 destinations: fdisk with partition
// 1 over the whole disk, or gdisk with every default.
std::string get_centos6_create_partition_cmd(long long disk_size, std::string_view device_path);

// The file-system type that is made for a requested one: "ext4" and "xfs"
// as asked, anything else as "ext4".
std::string_view file_system_to_make(std::string_view requested);

// Erases the file-system signatures an earlier attempt left where a new
// file system goes: mkfs.xfs refuses a device that holds one, and the ext4
// retry would then make the wrong type.
std::string wipe_signatures_cmd(std::string_view device_path);
std::string mkfs_cmd(std::string_view type, std::string_view device_path);
std::string mkdir_cmd(std::string_view directory);
std::string mount_cmd(std::string_view device_path, std::string_view directory);
std::string partition_check_cmd(std::string_view partition_path);

// Hands out the destination directory of each source mount point in
// processing order: "/" gives /mnt/sysdisk, every other mount point the
// next /mnt/datadiskN (N from 1, without gaps), "" none.
class DestinationDirs {
 public:
  std::string next(std::string_view mount_point);

 private:
  int counter_ = 1;
};

}  // namespace corvane_agent
