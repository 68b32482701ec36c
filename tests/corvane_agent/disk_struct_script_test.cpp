// The shipped get_diskstruct.sh, run the way the agent runs it, gives rows
// the registration can use: on this machine, and on a recorded listing of a
// disk whose / lives on LVM.
#include <gtest/gtest.h>

#include "corvane_agent/constants.h"
#include "corvane_agent/utils.h"
#include "norvoqel/json.h"
#include "norvoqel/migration_request.h"
#include "norvoqel/process.h"
#include "support/log_capture.h"

namespace corvane_agent {
namespace {

TEST(DiskStructScript, RowsOfThisMachineAreRegistrable) {
  norvoqel::RealProcessRunner processes;
  const auto run = processes.run_shell(std::string(DISK_STRUCT_COMMAND), std::string(CORVANE_SOURCE_DIR) + "/scripts");
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(0, run->status);
  const auto rows = parse_disk_struct_rows(run->output);
  for (const auto& row : rows) EXPECT_EQ(7u, row.size()) << norvoqel::log_text(row);
  ASSERT_TRUE(norvoqel::check_disk_part_rows(rows).ok());
  corvane_test::LogCapture log;
  const auto devices = norvoqel::get_mntedpart_info(rows);
  for (const auto& device : devices) EXPECT_TRUE(device["device"].get<std::string>().starts_with("/dev/"));
}

// /boot on sda1 and LVM on sda2, a RAID1 pair and a plain data disk: sda is
// the system disk, with / and swap in the physical volume's place; the
// array is a partition of the first member's disk.
TEST(DiskStructScript, LvmAndRaidVolumesRegisterAsPartitionsOfTheirDisks) {
  norvoqel::RealProcessRunner processes;
  const std::string listing = std::string(CORVANE_SOURCE_DIR) + "/tests/scripts/lsblk/lvm_and_raid.txt";
  const auto run =
      processes.run_shell("CORVANE_LSBLK_OUTPUT='" + listing + "' " + std::string(DISK_STRUCT_COMMAND) + " 2>/dev/null",
                          std::string(CORVANE_SOURCE_DIR) + "/scripts");
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(0, run->status);
  corvane_test::LogCapture log;
  EXPECT_EQ(
      R"([{"device": "/dev/sda", "size": "42949672960", "default_option": "true", "change_option": "false", )"
      R"("device_type": "basic", "device_style": "MBR", "file_system": "", "mount_point": "", "partition_info": [)"
      R"({"partition": "/dev/sda1", "part_size": "1073741824", "file_system": "xfs", "mount_point": "/boot", )"
      R"("partition_windows_show": "C", "default_option": "true", "change_option": "true"}, )"
      R"({"partition": "/dev/mapper/centos-root", "part_size": "37580963840", "file_system": "xfs", )"
      R"("mount_point": "/", "partition_windows_show": "C", "default_option": "true", "change_option": "false"}, )"
      R"({"partition": "/dev/mapper/centos-swap", "part_size": "4290772992", "file_system": "swap", )"
      R"("mount_point": "", "partition_windows_show": "C", "default_option": "true", "change_option": "true"}]}, )"
      R"({"device": "/dev/sdb", "size": "10737418240", "default_option": "true", "change_option": "true", )"
      R"("device_type": "basic", "device_style": "MBR", "file_system": "", "mount_point": "", "partition_info": [)"
      R"({"partition": "/dev/md0", "part_size": "10727981056", "file_system": "ext4", "mount_point": "/srv", )"
      R"("partition_windows_show": "C", "default_option": "true", "change_option": "true"}]}, )"
      R"({"device": "/dev/sdd", "size": "21474836480", "default_option": "true", "change_option": "true", )"
      R"("device_type": "basic", "device_style": "MBR", "file_system": "", "mount_point": "", "partition_info": [)"
      R"({"partition": "/dev/sdd1", "part_size": "21473787904", "file_system": "ext4", "mount_point": "/data", )"
      R"("partition_windows_show": "C", "default_option": "true", "change_option": "true"}]}])",
      norvoqel::write_json(norvoqel::get_mntedpart_info(parse_disk_struct_rows(run->output))));
}

}  // namespace
}  // namespace corvane_agent
