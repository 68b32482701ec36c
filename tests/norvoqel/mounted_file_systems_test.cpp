/*
 * Runs get_disk_size and get_partition_info on a made-up mount table and once on the real machine.
 * Both keep the entries that have a device and a file system type not marked nodev, and take the
 * size from the mount path. get_disk_size splits these into the size of / and a list for the rest,
 * while get_partition_info gives one record per entry.
 */
#include "norvoqel/mounted_file_systems.h"

#include <gtest/gtest.h>

#include "support/fixture_host_probe.h"

namespace norvoqel {
namespace {

// A mount table with pseudo, memory and network file systems, a device
// mounted twice, an escaped space, an entry without a device, and a
// second "/" entry.
corvane_test::FixtureHostProbe busy_source() {
  corvane_test::FixtureHostProbe host;
  host.mounts =
      "proc /proc proc rw 0 0\n"
      "/dev/sda3 / ext4 rw 0 0\n"
      "devtmpfs /dev devtmpfs rw 0 0\n"
      "/dev/sda1 /boot ext4 rw 0 0\n"
      "/dev/sda2 /boot/efi vfat rw 0 0\n"
      "server:/export /mnt/share nfs4 rw 0 0\n"
      "/dev/sdb1 /srv/data xfs rw 0 0\n"
      "/dev/sdb1 /var/lib/bound xfs rw 0 0\n"
      "/dev/sdc /mnt/my\\040disk ext4 rw 0 0\n"
      "none /mnt/odd ext4 rw 0 0\n"
      "overlay / overlay rw 0 0\n"
      "/dev/sdd1 / btrfs rw 0 0\n"
      "\n";
  // The nodev mark rules out proc, devtmpfs, nfs4 and overlay; the types after a bare tab are
  // backed by a device.
  host.file_systems =
      "nodev\tsysfs\nnodev\tproc\nnodev\tdevtmpfs\nnodev\toverlay\nnodev\tnfs4\n"
      "\text4\n\tvfat\n\txfs\n\tbtrfs\n";
  // Sizes are keyed by the decoded path, so \040 in the table must have become a space. /mnt/odd
  // has no size here, since an entry without a device is not to be reported.
  host.sizes = {{"/", 300},         {"/boot", 10},           {"/boot/efi", 5},
                {"/srv/data", 700}, {"/var/lib/bound", 700}, {"/mnt/my disk", 42}};
  return host;
}

TEST(MountedFileSystems, OnlyDeviceBackedEntriesInMountTableOrder) {
  auto host = busy_source();
  host.sizes["/"] = 900;  // the later "/" entry (sdd1) is measured at the same path
  const auto sizes = get_disk_size(host);
  ASSERT_TRUE(sizes.ok()) << sizes.error();
  EXPECT_EQ(900, sizes->system_disk_size);
  // The second / entry does not join the data disks, but the 700 of /dev/sdb1 is listed twice
  // because it is mounted at two paths.
  EXPECT_EQ((std::vector<long long>{10, 5, 700, 700, 42}), sizes->data_disks_size);

  const auto records = get_partition_info(host);
  ASSERT_TRUE(records.ok()) << records.error();
  EXPECT_EQ(
      R"([{"device": "/dev/sda3", "size": 900, "partition": "/dev/sda3", "part_size": 900, "file_system": "ext4", "mount_point": "/"}, )"
      R"({"device": "/dev/sda1", "size": 10, "partition": "/dev/sda1", "part_size": 10, "file_system": "ext4", "mount_point": "/boot"}, )"
      R"({"device": "/dev/sda2", "size": 5, "partition": "/dev/sda2", "part_size": 5, "file_system": "vfat", "mount_point": "/boot/efi"}, )"
      R"({"device": "/dev/sdb1", "size": 700, "partition": "/dev/sdb1", "part_size": 700, "file_system": "xfs", "mount_point": "/srv/data"}, )"
      R"({"device": "/dev/sdb1", "size": 700, "partition": "/dev/sdb1", "part_size": 700, "file_system": "xfs", "mount_point": "/var/lib/bound"}, )"
      R"({"device": "/dev/sdc", "size": 42, "partition": "/dev/sdc", "part_size": 42, "file_system": "ext4", "mount_point": "/mnt/my disk"}, )"
      R"({"device": "/dev/sdd1", "size": 900, "partition": "/dev/sdd1", "part_size": 900, "file_system": "btrfs", "mount_point": "/"}])",
      write_json(*records));
}

// A missing / is no error and counts as 0, but a path that cannot be measured fails the whole call
// instead of being left out.
TEST(MountedFileSystems, NoRootFileSystemGivesZeroAndAnUnreadableSizeFails) {
  corvane_test::FixtureHostProbe host;
  host.mounts = "/dev/vdb1 /data ext4 rw 0 0\n";
  const auto sizes = get_disk_size(host);
  EXPECT_EQ(0, sizes->system_disk_size);
  EXPECT_EQ((std::vector<long long>{105555197952}), sizes->data_disks_size);

  host.mounts = "/dev/vdc1 /stale ext4 rw 0 0\n";
  EXPECT_EQ("no size for /stale", get_disk_size(host).error());
}

TEST(MountedFileSystems, ThisMachineIsReadable) {
  RealProcessRunner processes;
  RealHostProbe host(processes, std::nullopt);
  // The values differ from machine to machine, so only success is checked.
  const auto sizes = get_disk_size(host);
  ASSERT_TRUE(sizes.ok()) << sizes.error();
  const auto records = get_partition_info(host);
  ASSERT_TRUE(records.ok()) << records.error();
}

}  // namespace
}  // namespace norvoqel
