// A host probe with fixed answers, for tests of the source inventory and of
// registration. Defaults describe a CentOS 7 source with two disks and
// three mounted file systems (/boot and / on vda, /data on vdb); a test
// changes the fields it cares about. Counts how often /etc/os-release was read.
// Key files are real: the public key of a private key is what ssh-keygen says.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "norvoqel/host_probe.h"
#include "norvoqel/ssh_key_pair.h"

namespace corvane_test {

class FixtureHostProbe : public norvoqel::HostProbe {
 public:
  norvoqel::Result<norvoqel::CommandOutput> hostname_addresses() override {
    return norvoqel::CommandOutput{hostname_output, 0};
  }
  norvoqel::NodeId node_id() override { return node; }
  std::string platform() override { return platform_text; }
  std::optional<std::string> os_release() override {
    ++os_release_reads;
    return os_release_text;
  }
  std::optional<long long> cpu_count() override { return cpus; }
  long long total_memory() override { return memory; }
  std::optional<std::string> home() override { return home_dir; }
  norvoqel::Result<std::string> login_name() override { return login; }
  std::string host_name() override { return host; }
  norvoqel::Result<norvoqel::CapturedRun> public_key_of(const std::filesystem::path& private_key) override {
    norvoqel::RealProcessRunner processes;
    return processes.run_captured(norvoqel::public_key_command(private_key));
  }
  norvoqel::Result<std::string> mount_table() override { return mounts; }
  norvoqel::Result<std::string> file_system_types() override { return file_systems; }
  norvoqel::Result<long long> file_system_size(const std::string& mount_point) override {
    const auto it = sizes.find(mount_point);
    if (it == sizes.end()) return norvoqel::fail("no size for " + mount_point);
    return it->second;
  }

  std::string hostname_output = "192.0.2.10 \n";
  norvoqel::NodeId node = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
  std::string platform_text = "linux-3.10.0-1160.el7.x86_64-x86_64-with-centos-7.9.2009-core";
  std::optional<std::string> os_release_text = "NAME=\"CentOS Linux\"\nID=\"centos\"\nVERSION_ID=\"7\"\n";
  std::optional<long long> cpus = 4;
  long long memory = 8203186176;
  std::optional<std::string> home_dir;
  std::string login = "root";
  std::string host = "source-host";
  std::string mounts =
      "sysfs /sys sysfs rw 0 0\n"
      "/dev/vda2 / xfs rw,relatime 0 0\n"
      "tmpfs /run tmpfs rw 0 0\n"
      "/dev/vda1 /boot xfs rw 0 0\n"
      "/dev/vdb1 /data ext4 rw 0 0\n";
  std::string file_systems = "nodev\tsysfs\nnodev\ttmpfs\nnodev\tproc\n\txfs\n\text4\n";
  std::map<std::string, long long> sizes = {{"/", 41853714432}, {"/boot", 1063256064}, {"/data", 105555197952}};
  int os_release_reads = 0;
};

}  // namespace corvane_test
