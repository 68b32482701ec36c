// Where the source inventory takes its raw inputs from: command outputs,
// kernel figures, release files, the environment and the mount table.
//
// The inventory operations decide on these values only, so tests hand them
// a fixture probe; RealHostProbe reads this machine afresh on every call
// (nothing is cached). A probe is used by the main task only.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "norvoqel/process.h"
#include "norvoqel/result.h"

namespace norvoqel {

using NodeId = std::array<unsigned char, 6>;

class HostProbe {
 public:
  virtual ~HostProbe() = default;

  // Standard output and status of `hostname -I`.
  virtual Result<CommandOutput> hostname_addresses() = 0;
  // The 48-bit node identifier of time-based UUIDs: a hardware address of
  // the host, or a random number with the multicast bit set.
  virtual NodeId node_id() = 0;
  // The platform description, lower-cased (platform_description.h).
  virtual std::string platform() = 0;
  // Text of /etc/os-release; absent when it is missing.
  virtual std::optional<std::string> os_release() = 0;
  // Online logical processors; absent where the platform cannot tell.
  virtual std::optional<long long> cpu_count() = 0;
  // The kernel's total memory figure, in bytes.
  virtual long long total_memory() = 0;
  // HOME; absent when unset.
  virtual std::optional<std::string> home() = 0;
  // The agent's login name (LOGNAME, USER, LNAME, USERNAME, then the
  // account database).
  virtual Result<std::string> login_name() = 0;
  // The kernel's host name.
  virtual std::string host_name() = 0;
  // The run of public_key_command (ssh_key_pair.h) on a private key file.
  virtual Result<CapturedRun> public_key_of(const std::filesystem::path& private_key) = 0;
  // Text of the system's mount table.
  virtual Result<std::string> mount_table() = 0;
  // Text of the kernel's list of file-system types (/proc/filesystems).
  virtual Result<std::string> file_system_types() = 0;
  // Block count times fragment size of the file system mounted there.
  virtual Result<long long> file_system_size(const std::string& mount_point) = 0;
};

class RealHostProbe : public HostProbe {
 public:
  // `processes` must outlive the probe; `home` is the agent's HOME.
  RealHostProbe(ProcessRunner& processes, std::optional<std::string> home);

  Result<CommandOutput> hostname_addresses() override;
  NodeId node_id() override;
  std::string platform() override;
  std::optional<std::string> os_release() override;
  std::optional<long long> cpu_count() override;
  long long total_memory() override;
  std::optional<std::string> home() override { return home_; }
  Result<std::string> login_name() override;
  std::string host_name() override;
  Result<CapturedRun> public_key_of(const std::filesystem::path& private_key) override;
  Result<std::string> mount_table() override;
  Result<std::string> file_system_types() override;
  Result<long long> file_system_size(const std::string& mount_point) override;

  // The host's C library version ("2.17") as the host reports it, never
  // that of a library the agent carries; "" when it cannot be told.
  std::string host_libc_version();

 private:
  ProcessRunner& processes_;
  std::optional<std::string> home_;
};

// The first of LOGNAME, USER, LNAME and USERNAME that is set and not empty
// (as `getenv` gives them), else `account_name`.
std::optional<std::string> choose_login_name(const std::function<const char*(const char*)>& getenv,
                                             std::optional<std::string> account_name);

}  // namespace norvoqel
