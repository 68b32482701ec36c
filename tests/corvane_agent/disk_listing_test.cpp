// The readers of the destination's lsblk and findmnt output, on listings in
// the exact form the tools print.
#include "corvane_agent/disk_listing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace corvane_agent {
namespace {

// One line of `lsblk --bytes -o NAME,TYPE,SIZE,MOUNTPOINT`, in its columns.
std::string listing_row(std::string_view name, std::string_view type, long long size,
                        std::string_view mount_point = "") {
  return fmt::format("{:<11} {:<4} {:>11} {}\n", name, type, size, mount_point);
}

TEST(FreeDisks, OnlyDisksWithNothingMountedOrPartitionedUnderThem) {
  const std::string listing =
      "NAME        TYPE        SIZE MOUNTPOINT\n" + listing_row("vda", "disk", 42949672960) +
      listing_row("└─vda1", "part", 42948624384, "/") + listing_row("vdb", "disk", 10737418240) +
      listing_row("vdc", "disk", 53687091200, "/data") + listing_row("sr0", "rom", 1048576) +
      listing_row("sda", "disk", 5368709120) + listing_row("vdd", "disk", 10737418240) +
      listing_row("└─vdd1", "part", 10736369664) + listing_row("vde", "disk", 21474836480) +
      listing_row("└─vg-lv", "lvm", 21470642176, "/srv") + listing_row("vdf", "disk", 21474836480) +
      listing_row("loop0", "loop", 67108864, "/snap/core") + "\n" + listing_row("nvme0n1", "disk", 21474836480);
  EXPECT_EQ(parse_free_disks(listing),
            (std::vector<FreeDisk>{{"vdb", 10737418240}, {"sda", 5368709120}, {"nvme0n1", 21474836480}}));
}

TEST(FreeDisks, AFailedOrEmptyListingHasNone) {
  EXPECT_TRUE(parse_free_disks("").empty());
  EXPECT_TRUE(parse_free_disks("NAME TYPE SIZE MOUNTPOINT\n").empty());
  // A size that is no count cannot be matched by size.
  EXPECT_TRUE(parse_free_disks("vdb disk 10G\n").empty());
}

TEST(CleanupListings, WholeDisksPartitionsAndMountPoints) {
  EXPECT_EQ(parse_whole_disks("vda  disk\nvda1 part\nsr0  rom\nnvme0n1 disk\n\n"),
            (std::vector<std::string>{"vda", "nvme0n1"}));
  EXPECT_EQ(parse_partition_names("vdb   disk\n├─vdb1 part\n└─vdb2 part\n  └─vg-x lvm\n"),
            (std::set<std::string>{"vdb1", "vdb2"}));
  // findmnt -r: target, source, type, options; the tree form too.
  EXPECT_EQ(parse_mount_points("/mnt/vdb1 /dev/vdb1 ext4 rw,relatime\n"
                               "/mnt/sysdisk /dev/vdb2 xfs rw\n"
                               "└─/mnt/datadisk1 /dev/vdc ext4 rw\n"
                               "/a\\x20b /dev/vdd1 ext4 rw\n"),
            (std::set<std::string>{"/mnt/vdb1", "/mnt/sysdisk", "/mnt/datadisk1", "/a\\x20b"}));
}

TEST(SystemDisk, DiskOfTheRootSource) {
  const std::pair<std::string, std::string> cases[] = {
      {"/dev/vda1\n", "vda"},
      {"/dev/nvme0n1p2", "nvme0n1"},
      {"/dev/sda", "sda"},
      {"/dev/xvda15", "xvda"},
      {"/dev/vda2[/@]", "vda"},
      {"/dev/nvme10n1", "nvme10n1"},
      {"/dev/mapper/vg-root", "mapper/vg-root"},
  };
  for (const auto& [source, disk] : cases) EXPECT_EQ(system_disk_name(source), disk) << source;
}

TEST(SystemDisk, DisksUnderARootOnLogicalVolumes) {
  // lsblk -n -s -r -o NAME,TYPE /dev/mapper/vg-root, root on a RAID1 of two
  // disks' partitions under LVM.
  EXPECT_EQ(parse_disks_under("vg-root lvm\nmd0 raid1\nvda2 part\nvda disk\nvdb2 part\nvdb disk\nvda disk\n"),
            (std::vector<std::string>{"vda", "vdb"}));
}

// What the cleanup spares: every device the destination mounted outside
// the agent's own directories, and its swap partitions.
TEST(CleanupListings, DevicesTheDestinationUses) {
  const std::string findmnt =
      "/dev/vda1 /\nsysfs /sys\nproc /proc\n/dev/vdb1 /boot\n/dev/vdb2 /boot/efi\n/dev/vdc[/@home] /home\n"
      "/dev/vdc[/@var] /var\n/dev/vdd2 /mnt/sysdisk\n/dev/vdd1 /mnt/sysdisk/boot\n/dev/vde1 /mnt/datadisk12\n"
      "/dev/vde1 /mnt/datadisk12/x\n/dev/vdf1 /mnt/datadisk\n/dev/vdg1 /mnt/sysdisk2\n/dev/vdh1 /mnt/datadisk1x\n"
      "tmpfs /run\n/dev/mapper/vg-srv /srv\n";
  EXPECT_EQ(parse_sources_in_use(findmnt),
            (std::vector<std::string>{"/dev/vda1", "/dev/vdb1", "/dev/vdb2", "/dev/vdc", "/dev/vdf1", "/dev/vdg1",
                                      "/dev/vdh1", "/dev/mapper/vg-srv"}));
  EXPECT_EQ(parse_swap_devices("Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                               "/dev/vdc2                               partition\t2097148\t\t0\t\t-2\n"
                               "/swapfile                               file\t\t1048572\t\t0\t\t-3\n"
                               "/dev/dm-1                               partition\t1048572\t\t0\t\t-4\n"),
            (std::vector<std::string>{"/dev/vdc2", "/dev/dm-1"}));
  for (const char* own : {"/mnt/sysdisk", "/mnt/sysdisk/boot", "/mnt/datadisk1", "/mnt/datadisk10/a"}) {
    EXPECT_TRUE(is_agent_mount_dir(own)) << own;
  }
  for (const char* other : {"/", "/mnt", "/mnt/sysdisk2", "/mnt/datadisk", "/mnt/datadisk1x", "/mnt/datadisk/1"}) {
    EXPECT_FALSE(is_agent_mount_dir(other)) << other;
  }
}

// A name the destination printed becomes an operand of its commands: one
// that would read as an option is never taken for a device.
TEST(CleanupListings, NamesThatCannotBeDevicesAreLeftOut) {
  EXPECT_EQ(parse_whole_disks("vda disk\n-oProxy disk\n.. disk\nvdb disk\n"), (std::vector<std::string>{"vda", "vdb"}));
  EXPECT_EQ(parse_partition_names("vdb disk\n├─-x part\n└─vdb2 part\n"), (std::set<std::string>{"vdb2"}));
  EXPECT_EQ(parse_disks_under("-x disk\nvda disk\n"), (std::vector<std::string>{"vda"}));
  EXPECT_EQ(parse_free_disks("--help disk 1073741824\nvdc disk 1073741824\n"),
            (std::vector<FreeDisk>{{"vdc", 1073741824}}));
}

TEST(SectorSize, DigitsOnly) {
  EXPECT_EQ(parse_sector_size("512 "), 512);
  EXPECT_EQ(parse_sector_size("4096\n"), 4096);
  EXPECT_EQ(parse_sector_size("520"), 520);
  EXPECT_EQ(parse_sector_size(""), std::nullopt);
  EXPECT_EQ(parse_sector_size("5l2"), std::nullopt);
  EXPECT_EQ(parse_sector_size("-512"), std::nullopt);
  EXPECT_EQ(parse_sector_size("99999999999999999999999"), std::nullopt);
}

}  // namespace
}  // namespace corvane_agent
