// The mount step run for real against a throwaway destination VM: real ssh,
// fdisk, mkfs and mount inside the VM, the waits on a fast clock. The tests
// build on each other in the order written (one VM for all of them).
//
// Runs under tools/vm/with-private-ssh.sh, so /root/.ssh is the test's own
// directory (CORVANE_VM_SSH_DIR); the test puts the VM's key and host key
// there. Environment: CORVANE_VM_STATE (the VM's state directory),
// CORVANE_VM_ADDR, CORVANE_VM_SSH_DIR.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "corvane_agent/disk_utils.h"
#include "corvane_agent/heart_beat.h"
#include "corvane_agent/mount.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/process.h"
#include "norvoqel/text_util.h"
#include "support/agent_harness.h"
#include "support/fixture_host_probe.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
constexpr long long kMiB = 1048576;

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {
  }, sb{};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

VolumeItem disk(std::optional<std::string> volume_id, long long size, std::string file_system = "",
                std::string mount_point = "", std::vector<PartitionItem> partitions = {}) {
  return {std::move(volume_id), size, std::move(file_system), std::move(mount_point), std::move(partitions), ""};
}
PartitionItem part(long long size, std::string file_system, std::string mount_point) {
  return {size, std::move(file_system), std::move(mount_point), ""};
}

// The VM's data disks: every block device of the test, with its type, file
// system and mount point.
const std::string kDataDisks = "lsblk -P -o NAME,TYPE,FSTYPE,MOUNTPOINT /dev/vdb /dev/vdc /dev/vdd /dev/nvme0n1";
// The system disk: its root file system's source, UUID and whether it is
// mounted read-write.
const std::string kSystemDisk = "findmnt -n -o SOURCE,OPTIONS / | cut -d, -f1; blkid -s UUID -o value /dev/vda";
// The fstab entries update_fstab.sh made, with the UUIDs they should name.
const std::string kMarkedEntries = "awk '/x-corvane-agent/ {print $1, $2, $3, $4}' /etc/fstab";

// The cleanup's list of disks to wipe and its verdict.
std::vector<std::string> cleanup_verdict(const corvane_test::LogCapture& log) {
  std::vector<std::string> lines = log.matching("active data disks to clean: ");
  for (const std::string& line : log.matching("cleanup results")) lines.push_back(line);
  return lines;
}

class MountStepOnVm : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const std::string ssh_dir = env("CORVANE_VM_SSH_DIR");
    // Writing keys into /root/.ssh is only safe when it is the test's own.
    ASSERT_TRUE(!ssh_dir.empty() && same_file(ssh_dir, "/root/.ssh"))
        << "run under tools/vm/with-private-ssh.sh with CORVANE_VM_SSH_DIR";
    const fs::path state = env("CORVANE_VM_STATE");
    for (const char* name : {"id_rsa", "id_ed25519"}) {
      fs::copy_file(state / "id_ed25519", fs::path("/root/.ssh") / name, fs::copy_options::overwrite_existing);
      fs::permissions(fs::path("/root/.ssh") / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    fs::copy_file(state / "known_hosts", "/root/.ssh/known_hosts", fs::copy_options::overwrite_existing);
  }

  // Runs `line` on the VM; its standard output, or the test fails.
  static std::string on_vm(const std::string& line) {
    norvoqel::RealProcessRunner processes;
    const auto run = processes.run_captured({"timeout", "300", "ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=20",
                                             "root@" + env("CORVANE_VM_ADDR"), line});
    EXPECT_TRUE(run && run->status == 0) << line << ": " << (run ? run->error_output : run.error());
    return run ? run->output : "";
  }

  static void copy_fstab_script() {
    norvoqel::RealProcessRunner processes;
    const auto run = processes.run_captured({"scp", std::string(CORVANE_SOURCE_DIR) + "/scripts/update_fstab.sh",
                                             "root@" + env("CORVANE_VM_ADDR") + ":/mnt/"});
    ASSERT_TRUE(run && run->status == 0);
  }

  // The entries update_fstab.sh -a should have made for these mounts, in
  // the order they were mounted.
  static std::string expected_entries(const std::vector<std::array<std::string, 3>>& mounts) {
    std::string entries;
    for (const auto& [device, directory, type] : mounts) {
      const std::string uuid = norvoqel::trim_text(on_vm("blkid -s UUID -o value " + device));
      entries += "UUID=" + uuid + " " + directory + " " + type + " defaults,nofail,x-corvane-agent\n";
    }
    return entries;
  }

  // Runs the whole mount step from the agent's working directory, which
  // holds update_fstab.sh; returns the process status.
  int run_mount_step(std::vector<VolumeItem> items) {
    corvane_test::WorkDir dir;
    fs::copy_file(std::string(CORVANE_SOURCE_DIR) + "/scripts/update_fstab.sh", dir.path() / "update_fstab.sh");
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    // Five minutes of waiting for the destination pass in three seconds.
    corvane_test::ScaledClock clock(100);
    std::vector<std::string> unused_transcript;
    corvane_test::ConsoleScript script;
    script.record = false;
    script.answer = [this](long, const Json& body) {
      heart_beats.push_back(body["task_info"]);
      return Json{{"taskMetadata", corvane_test::directive("syncing")}};
    };
    corvane_test::ScriptedConsole console(clock, script, unused_transcript);
    norvoqel::HeartBeatRequest request("src-1");
    request.task_info.set_status("syncing");
    request.add_sub_task_by_content("mounting", "sub-1");
    HeartBeatResponse response;
    HeartBeat heart_beat(request, response, console);
    corvane_test::FixtureHostProbe host;
    RealCommandRunner runner;
    Runtime runtime(clock);
    const auto started = std::chrono::steady_clock::now();
    const int status = runtime.run([&] {
      mount.emplace(Destination{runner, runtime, "root", env("CORVANE_VM_ADDR")}, host, std::move(items), heart_beat);
      mount->mount();
    });
    std::cout << "mount step: "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count()
              << " s\n";
    fs::current_path(previous);
    return status;
  }

  // The step's log tells what went wrong on the VM.
  void TearDown() override {
    if (!HasFailure()) return;
    for (const std::string& line : log.lines()) std::cout << line << "\n";
  }

  corvane_test::LogCapture log;
  std::vector<Json> heart_beats;
  std::optional<Mount> mount;
};

// Filled by the first test: what the VM's system disk and fstab were
// before the step touched anything.
std::string system_disk_before;
std::string fstab_before;

const std::string kPrepared =
    "NAME=\"vdb\" TYPE=\"disk\" FSTYPE=\"ext4\" MOUNTPOINT=\"/mnt/datadisk1\"\n"
    "NAME=\"vdc\" TYPE=\"disk\" FSTYPE=\"\" MOUNTPOINT=\"\"\n"
    "NAME=\"vdc1\" TYPE=\"part\" FSTYPE=\"xfs\" MOUNTPOINT=\"/mnt/datadisk2\"\n"
    "NAME=\"vdc2\" TYPE=\"part\" FSTYPE=\"xfs\" MOUNTPOINT=\"/mnt/sysdisk\"\n"
    "NAME=\"vdd\" TYPE=\"disk\" FSTYPE=\"\" MOUNTPOINT=\"\"\n"
    "NAME=\"nvme0n1\" TYPE=\"disk\" FSTYPE=\"\" MOUNTPOINT=\"\"\n"
    "NAME=\"nvme0n1p1\" TYPE=\"part\" FSTYPE=\"\" MOUNTPOINT=\"\"\n"
    "NAME=\"nvme0n1p2\" TYPE=\"part\" FSTYPE=\"ext4\" MOUNTPOINT=\"/mnt/datadisk3\"\n";

// An earlier attempt left vdc partitioned as this one partitions it (its
// ext4 vdc2 starts where the new vdc2 will), with nested mounts in use and
// in the fstab, and vdd with ext4 written straight onto it. The step wipes
// both, then matches: /data by serial (vdb), the system disk by size (vdc,
// the smallest that fits), the NVMe disk by its controller's serial.
TEST_F(MountStepOnVm, WholeStepAfterAnInterruptedAttempt) {
  system_disk_before = on_vm(kSystemDisk);
  fstab_before = on_vm("cat /etc/fstab");
  on_vm(
      "parted -s /dev/vdc mklabel msdos mkpart primary 1MiB 402MiB mkpart primary 402MiB 100% && udevadm settle && "
      "mkfs.ext4 -q /dev/vdc1 && mkfs.ext4 -q /dev/vdc2 && mkfs.ext4 -q -F /dev/vdd && "
      "mkdir -p /mnt/datadisk1 && mount /dev/vdc1 /mnt/datadisk1 && "
      "mkdir -p /mnt/datadisk1/inner && mount /dev/vdc2 /mnt/datadisk1/inner && "
      "{ setsid sh -c 'cd /mnt/datadisk1/inner && exec sleep 900' </dev/null >/dev/null 2>&1 & }");
  copy_fstab_script();
  on_vm("bash /mnt/update_fstab.sh -a");
  ASSERT_EQ(expected_entries({{"/dev/vdc1", "/mnt/datadisk1", "ext4"}}), on_vm(kMarkedEntries));

  ASSERT_EQ(
      0, run_mount_step(
             {disk("vol-a", 1024 * kMiB, "ext4", "/data"),
              disk(std::nullopt, 1024 * kMiB, "", "", {part(400 * kMiB, "xfs", "/boot"), part(620 * kMiB, "xfs", "/")}),
              disk("nvme-a", 512 * kMiB, "", "", {part(100 * kMiB, "", ""), part(400 * kMiB, "ext4", "/srv")})}));

  EXPECT_EQ((std::vector<std::string>{"INFO - active data disks to clean: ['vdc', 'vdd']",
                                      "INFO - succ to cleanup all data disk, cleanup results: True"}),
            cleanup_verdict(log));
  SrcToDest expected;
  expected.set("/data", "/mnt/datadisk1");
  expected.set("/boot", "/mnt/datadisk2");
  expected.set("/", "/mnt/sysdisk");
  expected.set("/srv", "/mnt/datadisk3");
  EXPECT_EQ(expected, mount->result().src_to_dest);
  EXPECT_EQ(kPrepared, on_vm(kDataDisks));
  // fdisk reads "+N" as the last sector's distance from the first: one
  // sector more than asked.
  EXPECT_EQ(std::to_string(400 * kMiB + 512) + "\n" + std::to_string(100 * kMiB + 512) + "\n",
            on_vm("lsblk -b -n -o SIZE /dev/vdc1 /dev/nvme0n1p1"));
  EXPECT_EQ(system_disk_before, on_vm(kSystemDisk));
  EXPECT_EQ(expected_entries({{"/dev/vdb", "/mnt/datadisk1", "ext4"},
                              {"/dev/vdc1", "/mnt/datadisk2", "xfs"},
                              {"/dev/vdc2", "/mnt/sysdisk", "xfs"},
                              {"/dev/nvme0n1p2", "/mnt/datadisk3", "ext4"}}),
            on_vm(kMarkedEntries));
  for (const Json& info : heart_beats) EXPECT_EQ("syncing", info["status"]);
}

TEST_F(MountStepOnVm, MountsComeBackAfterARebootUntilTheEntriesAreRemoved) {
  const std::string boot_id = on_vm("cat /proc/sys/kernel/random/boot_id");
  on_vm("(sleep 1; reboot) </dev/null >/dev/null 2>&1 &");
  std::string now_id;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    norvoqel::RealProcessRunner processes;
    const auto run = processes.run_captured({"ssh", "-o", "BatchMode=yes", "-o", "ConnectTimeout=5",
                                             "root@" + env("CORVANE_VM_ADDR"), "cat /proc/sys/kernel/random/boot_id"});
    if (run && run->status == 0 && run->output != boot_id) {
      now_id = run->output;
      break;
    }
  }
  ASSERT_FALSE(now_id.empty()) << "the VM did not come back from its reboot";
  EXPECT_EQ(kPrepared, on_vm(kDataDisks));

  const std::string entries = on_vm(kMarkedEntries);
  on_vm("bash /mnt/update_fstab.sh -a");
  EXPECT_EQ(entries, on_vm(kMarkedEntries)) << "a second -a duplicated entries";
  on_vm("bash /mnt/update_fstab.sh -d");
  EXPECT_EQ(fstab_before, on_vm("cat /etc/fstab"));
}

// A second run of the step finds the first one's mounts (the system disk's
// among them), wipes them, and then finds no disk for 3 GiB.
TEST_F(MountStepOnVm, AnItemWithoutAFittingDiskEndsWithTheErrorHeartbeat) {
  EXPECT_EQ(1, run_mount_step({disk(std::nullopt, 3072 * kMiB, "ext4", "/data")}));

  ASSERT_FALSE(heart_beats.empty());
  const Json& last = heart_beats.back();
  EXPECT_EQ("error", last["status"]);
  EXPECT_EQ("the disk space of dest vm not enough, please retry after extend", last["sub_task"][0]["err_msg_english"]);
  EXPECT_EQ("目的端虚机磁盘空间不足，请扩容后重试", last["sub_task"][0]["err_msg_chinese"]);
  EXPECT_EQ((std::vector<std::string>{"INFO - active data disks to clean: ['vdb', 'vdc', 'nvme0n1']",
                                      "INFO - succ to cleanup all data disk, cleanup results: True"}),
            cleanup_verdict(log));
  EXPECT_EQ(
      "NAME=\"vdb\" TYPE=\"disk\" FSTYPE=\"\" MOUNTPOINT=\"\"\n"
      "NAME=\"vdc\" TYPE=\"disk\" FSTYPE=\"\" MOUNTPOINT=\"\"\n"
      "NAME=\"vdd\" TYPE=\"disk\" FSTYPE=\"\" MOUNTPOINT=\"\"\n"
      "NAME=\"nvme0n1\" TYPE=\"disk\" FSTYPE=\"\" MOUNTPOINT=\"\"\n",
      on_vm(kDataDisks));
  EXPECT_EQ(system_disk_before, on_vm(kSystemDisk));
  EXPECT_EQ(fstab_before, on_vm("cat /etc/fstab"));
}

// The destination's own disks beside its system disk: a file system it
// mounted for itself (as a /boot or /var would be) and an active swap
// disk. The cleanup wipes only the disk an earlier attempt left mounted
// under the agent's directories.
TEST_F(MountStepOnVm, TheCleanupNeverWipesWhatTheDestinationItselfUses) {
  on_vm(
      "mkfs.ext4 -q -F /dev/vdb && mkdir -p /srv/own && mount /dev/vdb /srv/own && echo kept >/srv/own/file && "
      "mkswap /dev/vdd >/dev/null && swapon /dev/vdd && "
      "parted -s /dev/vdc mklabel msdos mkpart primary 1MiB 100% && udevadm settle && mkfs.ext4 -q /dev/vdc1 && "
      "mkdir -p /mnt/datadisk1 && mount /dev/vdc1 /mnt/datadisk1");
  const std::string own_before = on_vm("blkid -s UUID -o value /dev/vdb /dev/vdd");

  corvane_test::ScaledClock clock(100);
  RealCommandRunner runner;
  Runtime runtime(clock);
  EXPECT_EQ(0, runtime.run([&] {
    cleanup_data_disks_without_exception(Destination{runner, runtime, "root", env("CORVANE_VM_ADDR")});
  }));

  EXPECT_EQ((std::vector<std::string>{"INFO - active data disks to clean: ['vdc']",
                                      "INFO - succ to cleanup all data disk, cleanup results: True"}),
            cleanup_verdict(log));
  EXPECT_EQ(own_before, on_vm("blkid -s UUID -o value /dev/vdb /dev/vdd"));
  EXPECT_EQ("kept\n", on_vm("cat /srv/own/file"));
  EXPECT_EQ("/dev/vdd\n", on_vm("swapon --show=NAME --noheadings"));
  EXPECT_EQ("NAME=\"vdc\" TYPE=\"disk\" FSTYPE=\"\" MOUNTPOINT=\"\"\n",
            on_vm("lsblk -P -o NAME,TYPE,FSTYPE,MOUNTPOINT /dev/vdc"));
  on_vm("swapoff /dev/vdd && umount /srv/own && rmdir /srv/own && wipefs -a /dev/vdb /dev/vdd >/dev/null");
}

}  // namespace
}  // namespace corvane_agent
