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

// The line that creates the first partition of a disk of `disk_size`
// without a BIOS boot partition: `sectors` long, or taking all the space
// when it is the last one (see create_partition_cmd).
std::string get_create_partition_cmd(long long disk_size, long long sectors, std::string_view device_path, bool last);

// The partition table one disk gets for its planned partitions. A disk up
// to ONE_TB gets an MBR (fdisk): with more than four planned partitions the
// first three are primary, partition 4 is an extended partition over the
// rest of the disk and the others are logical partitions 5, 6, ...; a
// larger disk gets GPT (gdisk), and when it is the system disk a 1 MiB
// BIOS boot partition 1 goes in front of the planned ones, so that grub
// can embed itself there for a BIOS boot.
struct PartitionTable {
  long long disk_size = 0;
  size_t planned = 0;        // the planned partitions of the disk
  bool system_disk = false;  // it holds "/"
};

// Whether the table of `table` has a BIOS boot partition 1.
bool has_bios_boot_partition(const PartitionTable& table);

// The number the `index`th planned partition (from 0) gets.
int planned_partition_number(const PartitionTable& table, size_t index);

// The line that makes the `index`th planned partition, `sectors` long (the
// last one takes the rest): the keystrokes the tool asks for at that
// point, which depend on what the table already holds (fdisk selects
// partition 4 by itself when it is the last primary slot, and adds logical
// partitions without asking once every primary slot is used). The first
// partition's line also makes the BIOS boot partition, and the fourth's
// the extended partition, where the table has one.
std::string create_partition_cmd(const PartitionTable& table, size_t index, long long sectors,
                                 std::string_view device_path);

// Whether a planned partition is the row of an extended partition (a
// container of logical partitions, which lsblk shows as a partition of
// 1 KiB at most without a file system): it is not made, since the table
// makes its own.
bool is_extended_partition_row(long long part_size, std::string_view file_system, std::string_view mount_point);

// The fixed dialogues used on CentOS 6.8 destinations: fdisk with partition
// 1 over the whole disk, or gdisk with every default.
std::string get_centos6_create_partition_cmd(long long disk_size, std::string_view device_path);

// The file-system type that is made for a requested one: "ext4", "xfs" and
// "swap" as asked, anything else as "ext4".
std::string_view file_system_to_make(std::string_view requested);

// Erases the file-system signatures an earlier attempt left where a new
// file system goes: mkfs.xfs refuses a device that holds one, and the ext4
// retry would then make the wrong type.
std::string wipe_signatures_cmd(std::string_view device_path);
// "mkfs -t TYPE DEVICE", or "mkswap DEVICE" for swap.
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
