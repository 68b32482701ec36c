/*
 * Builds registration requests from disk rows and a fixture host, then compares the JSON body, the
 * log and the error texts. The rows feed device_info and the keep-structure flag, whereas
 * processor count, memory and total disk sizes come from the host probe, and the public key from
 * .ssh under its home directory. The fixture puts a key there first; the failure test takes it
 * away again. The DiskDescription tests call the row functions directly and need no host.
 */
#include "norvoqel/migration_request.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixture_host_probe.h"
#include "support/log_capture.h"
#include "support/work_dir.h"

namespace norvoqel {
namespace {

using Rows = std::vector<DiskPartRow>;

// A CentOS 7 source with two disks: /boot and / on vda, /data on vdb.
const Rows EXAMPLE_ROWS = {
    {"/dev/vda", "42949672960", "/dev/vda", "42949672960", "disk", "none", "null"},
    {"/dev/vda", "42949672960", "/dev/vda1", "1073741824", "part", "xfs", "/boot"},
    {"/dev/vda", "42949672960", "/dev/vda2", "41874882560", "part", "xfs", "/"},
    {"/dev/vdb", "107374182400", "/dev/vdb", "107374182400", "disk", "none", "null"},
    {"/dev/vdb", "107374182400", "/dev/vdb1", "107373133824", "part", "ext4", "/data"},
};

// The line end belongs to the key text: it is sent along and appears as \n at the end of
// ssh_pub_key.
const std::string EXAMPLE_PUBLIC_KEY = "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 root@source-host\n";

class RegistrationBodyTest : public ::testing::Test {
 protected:
  // A key already in place gives the request known bytes, so the expected body can be written down
  // in full.
  RegistrationBodyTest() {
    home_.write(".ssh/id_rsa.pub", EXAMPLE_PUBLIC_KEY);
    host_.home_dir = home_.path().string();
  }

  corvane_test::WorkDir home_;
  corvane_test::FixtureHostProbe host_;
  corvane_test::LogCapture log_;
};

// Key order and spelling are part of the expected bytes, suppot_keep_diskstruct included. Two
// kinds of size appear: data_disks_size holds numbers from the host, such as 1063256064, while
// partition_info repeats the text of the rows, such as "1073741824". The row values none and null
// become empty texts. Only the disk and the partition that hold / have change_option false.
TEST_F(RegistrationBodyTest, ExampleBodyByteForByte) {
  const auto request = build_migration_request(EXAMPLE_ROWS, host_);
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_EQ(
      R"j({"version": 10003, "ip": "192.0.2.10", "mac": "52:54:00:12:34:56", )j"
      R"j("source_config": {"cpu": 4, "memory": 8203186176, )j"
      R"j("system_disk_size": 41853714432, "data_disks_size": [1063256064, 105555197952], )j"
      R"j("start_mode": "LEGACY", "cpu_architecture": "x86_64", "suppot_keep_diskstruct": true, )j"
      R"j("device_info": [)j"
      R"j({"device": "/dev/vda", "size": "42949672960", "default_option": "true", "change_option": "false", )j"
      R"j("device_type": "basic", "device_style": "MBR", "file_system": "", "mount_point": "", )j"
      R"j("partition_info": [)j"
      R"j({"partition": "/dev/vda1", "part_size": "1073741824", "file_system": "xfs", "mount_point": "/boot", )j"
      R"j("partition_windows_show": "C", "default_option": "true", "change_option": "true"}, )j"
      R"j({"partition": "/dev/vda2", "part_size": "41874882560", "file_system": "xfs", "mount_point": "/", )j"
      R"j("partition_windows_show": "C", "default_option": "true", "change_option": "false"}]}, )j"
      R"j({"device": "/dev/vdb", "size": "107374182400", "default_option": "true", "change_option": "true", )j"
      R"j("device_type": "basic", "device_style": "MBR", "file_system": "", "mount_point": "", )j"
      R"j("partition_info": [)j"
      R"j({"partition": "/dev/vdb1", "part_size": "107373133824", "file_system": "ext4", "mount_point": "/data", )j"
      R"j("partition_windows_show": "C", "default_option": "true", "change_option": "true"}]}]}, )j"
      R"j("os_info": "CentOS", )j"
      R"j("target_image_info": {"os_name": "CentOS", "os_version": "7", "os_arch": "x86_64 (64bit)"}, )j"
      R"j("image_family": "tiv#CentOS#7.9#AMD64", )j"
      R"j("ssh_pub_key": "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 root@source-host\n"})j",
      write_json(request->jsonable()));
  // Two lines and no more: the disks that were found, then the finished entries.
  ASSERT_EQ(2u, log_.lines().size());
  EXPECT_EQ("INFO - sysdisk=/dev/vda,disk_list is:['/dev/vda', '/dev/vdb']", log_.lines()[0]);
  EXPECT_TRUE(log_.lines()[1].starts_with(
      "INFO - devices_info is:[{'device': '/dev/vda', 'size': '42949672960', 'default_option': 'true', "
      "'change_option': 'false', 'device_type': 'basic', 'device_style': 'MBR', 'file_system': '', "
      "'mount_point': '', 'partition_info': [{'partition': '/dev/vda1', "))
      << log_.lines()[1];
}

// Without rows the total sizes still arrive, since they come from the host, but device_info is an
// empty list and the structure flag is false. An unknown count is sent as null, so the key stays
// in the body.
TEST_F(RegistrationBodyTest, UnknownProcessorCountIsNull) {
  host_.cpus = std::nullopt;
  const auto request = build_migration_request({}, host_);
  ASSERT_TRUE(request.ok()) << request.error();
  EXPECT_TRUE(write_json(request->source_config.jsonable())
                  .starts_with(R"j({"cpu": null, "memory": 8203186176, "system_disk_size": 41853714432, )j"));
  EXPECT_EQ(R"([])", write_json(request->source_config.device_info));
  EXPECT_FALSE(request->source_config.suppot_keep_diskstruct);
}

// What the agent cannot register without: each gives one line and no key
// pair is created.
TEST_F(RegistrationBodyTest, MissingInventoryIsOneClearFailure) {
  // The public key is removed so that a case which went on to create a pair would leave id_rsa
  // behind; the final check looks for that file.
  std::filesystem::remove(home_.path() / ".ssh/id_rsa.pub");
  struct Case {
    std::string name;
    std::function<void(corvane_test::FixtureHostProbe&)> change;
    Rows rows;
    std::string error_start;
  };
  // Row numbers in the message count from 0, so the bad second row is row 1. The operating system
  // case drops os-release and also gives a platform text that names no distribution.
  const std::vector<Case> cases = {
      {"short row",
       [](auto&) {},
       {EXAMPLE_ROWS[0], {""}},
       "disk structure row 1 has 1 field(s) where 7 are needed: ['']; get_diskstruct.sh must print"},
      {"no address", [](auto& h) { h.hostname_output = "\n"; }, EXAMPLE_ROWS, "`hostname -I` printed no address"},
      {"no os-release",
       [](auto& h) {
         h.platform_text = "linux-5.10.0-1-x86_64-with-glibc2.34";
         h.os_release_text = std::nullopt;
       },
       EXAMPLE_ROWS, "cannot tell the operating system of this source: /etc/os-release is missing"},
      {"HOME unset", [](auto& h) { h.home_dir = std::nullopt; }, EXAMPLE_ROWS, "HOME is not set"},
      {"no .ssh", [this](auto& h) { h.home_dir = (home_.path() / "elsewhere").string(); }, EXAMPLE_ROWS,
       "the directory " + (home_.path() / "elsewhere/.ssh").string() + " does not exist"},
  };
  for (const auto& c : cases) {
    // A copy for each case keeps one case's change from reaching the next.
    corvane_test::FixtureHostProbe host = host_;
    c.change(host);
    const auto request = build_migration_request(c.rows, host);
    ASSERT_FALSE(request.ok()) << c.name;
    EXPECT_TRUE(request.error().starts_with(c.error_start)) << c.name << ": " << request.error();
    // A message may quote the bad input, as the one for the short row does, yet must stay on one
    // line.
    EXPECT_EQ(std::string::npos, request.error().find('\n')) << c.name;
  }
  EXPECT_FALSE(std::filesystem::exists(home_.path() / ".ssh/id_rsa"));
}

// One line per device entry: device size change fs mount, then its
// partitions as partition=size fs mount change.
std::string summary(const Json& device_info) {
  std::string out;
  for (const auto& device : device_info) {
    out += device["device"].get<std::string>() + " " + device["size"].get<std::string>() + " " +
           device["change_option"].get<std::string>() + " [" + device["file_system"].get<std::string>() + "] [" +
           device["mount_point"].get<std::string>() + "]:";
    // A disk with a file system of its own has no partitions here, so its line ends at the colon.
    for (const auto& part : device["partition_info"]) {
      out += " " + part["partition"].get<std::string>() + "=" + part["part_size"].get<std::string>() + " [" +
             part["file_system"].get<std::string>() + "] [" + part["mount_point"].get<std::string>() + "] " +
             part["change_option"].get<std::string>();
    }
    out += "\n";
  }
  return out;
}

TEST(DiskDescription, WhichDisksAreTakenInAndHow) {
  struct Case {
    std::string name;
    Rows rows;
    bool keep_diskstruct;
    std::string devices;
  };
  // The system disk is the one with a row mounted at /, wherever that row stands. Without such a
  // row the name falls back to /dev/vda1, which equals no disk name, so even /dev/vda gets
  // change_option true. One mounted row is enough to take a disk in: sda keeps its swap partition
  // thanks to sda1, while sdb, with a file system but no mount, is dropped. In the third case vda
  // has no row of its own, and the first two columns of its partition row supply name and size.
  const std::vector<Case> cases = {
      {"two disks: vda is the system disk although /boot comes first", EXAMPLE_ROWS, true,
       "/dev/vda 42949672960 false [] []: /dev/vda1=1073741824 [xfs] [/boot] true /dev/vda2=41874882560 [xfs] [/] "
       "false\n"
       "/dev/vdb 107374182400 true [] []: /dev/vdb1=107373133824 [ext4] [/data] true\n"},
      {"unmounted disks are left out; a disk with one mount keeps all its partitions",
       {{"/dev/sda", "100", "/dev/sda", "100", "disk", "none", "null"},
        {"/dev/sda", "100", "/dev/sda1", "60", "part", "ext4", "/"},
        {"/dev/sda", "100", "/dev/sda2", "30", "part", "swap", "null"},
        {"/dev/sdb", "200", "/dev/sdb", "200", "disk", "xfs", "null"},
        {"/dev/sdc", "300", "/dev/sdc", "300", "disk", "none", "null"},
        {"/dev/sdc", "300", "/dev/sdc1", "290", "part", "ext4", "null"}},
       false,
       "/dev/sda 100 false [] []: /dev/sda1=60 [ext4] [/] false /dev/sda2=30 [swap] [] true\n"},
      {"a file system on the whole disk",
       {{"/dev/vda", "50", "/dev/vda1", "49", "part", "ext4", "/"},
        {"/dev/vdc", "500", "/dev/vdc", "500", "disk", "xfs", "/data"}},
       false,
       "/dev/vda 50 false [] []: /dev/vda1=49 [ext4] [/] false\n/dev/vdc 500 true [xfs] [/data]:\n"},
      {"no root row: the system disk is /dev/vda1, so no disk is fixed",
       {{"/dev/vda", "50", "/dev/vda1", "20", "part", "ext4", "/srv"},
        {"/dev/vda", "50", "/dev/vda2", "20", "part", "ext4", "/opt"}},
       true,
       "/dev/vda 50 true [] []: /dev/vda1=20 [ext4] [/srv] true /dev/vda2=20 [ext4] [/opt] true\n"},
      {"no rows", {}, false, ""},
  };
  for (const auto& c : cases) {
    corvane_test::LogCapture log;
    EXPECT_EQ(c.keep_diskstruct, get_is_keep_diskstruct(c.rows)) << c.name;
    EXPECT_EQ(c.devices, summary(get_mntedpart_info(c.rows))) << c.name;
  }
}

// The fallback name is logged even when there are no disks at all.
TEST(DiskDescription, LogLinesWithoutRows) {
  corvane_test::LogCapture log;
  get_mntedpart_info({});
  EXPECT_EQ((std::vector<std::string>{"INFO - sysdisk=/dev/vda1,disk_list is:[]", "INFO - devices_info is:[]"}),
            log.lines());
}

}  // namespace
}  // namespace norvoqel
