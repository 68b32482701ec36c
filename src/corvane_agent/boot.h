// The boot repair: makes the copied system disk of the destination bootable.
// The agent does not install the boot loader itself: it copies the shipped
// script update_target.sh, its helper install_target_grub.sh and the grub
// archives to the destination, runs the script there over ssh with the
// source's OS family and where each copied file system now lies, then
// flushes the destination's disks.
//
// `Boot` is the state machine's record of one repair (made for each boot
// step, or restored finished from the machine-state file). `BootRepair` runs
// a repair in the main task; while a remote command runs it sends
// heartbeats of its own through the record's HeartBeat and pauses a second
// between them, and after each remote command it keeps doing so for
// TRAILING_HEART_BEATS more seconds. The copies are waited for without a
// pause: no task runs while a file is being copied.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_agent/command_runner.h"
#include "corvane_agent/mount_result.h"
#include "corvane_agent/utils.h"

namespace corvane_agent {

class HeartBeat;
class HostKeyTrust;
class Runtime;

struct Boot {
  // The caller sets `platform` and `heart_beat` next.
  Boot(std::string root_user_value, std::string ip_value)
      : root_user(std::move(root_user_value)), ip(std::move(ip_value)) {}

  std::string root_user;
  std::string ip;
  std::string platform;  // the source's lower-case platform description
  HeartBeat* heart_beat = nullptr;
  bool err = false;                    // the outcome of the last repair
  std::optional<std::string> err_log;  // its error text; none before the first
  bool finished = false;               // set by the state machine
};

// The files copied to the destination, in order, with their directories.
struct ShippedFile {
  std::string_view local;  // relative to the agent's working directory
  std::string_view remote_dir;
};
inline constexpr ShippedFile BOOT_SHIPPED_FILES[] = {
    {"./update_target.sh", "/mnt/"},
    {"./install_target_grub.sh", "/mnt/sysdisk"},
    {"./grub_i386-pc_c7.tgz", "/mnt/sysdisk"},
    {"./grub_i386-pc_c8.tgz", "/mnt/sysdisk"},
    {"./grub_i386-pc_c9.tgz", "/mnt/sysdisk"},
    {"./grub_i386-pc_u16.tgz", "/mnt/sysdisk"},
    {"./grub_i386-pc_u18.tgz", "/mnt/sysdisk"},
    {"./grub_i386-pc_u20.tgz", "/mnt/sysdisk"},
    {"./grub_i386-pc_u22.tgz", "/mnt/sysdisk"},
    {"./grub_i386-pc_u24.tgz", "/mnt/sysdisk"},
};
inline constexpr int TRAILING_HEART_BEATS = 61;

// The script's OS-family option (" -t CentOS", ...), or "" when the source
// names no family the script knows. `kernel_version` is uname's version
// text, `os_type` the inventory's os type.
std::string boot_family_option(std::string_view platform, std::string_view kernel_version, std::string_view os_type);

// "/mnt/sysdisk:/,/mnt/datadisk1:/data," : destination directory, ":",
// source mount point and "," for each entry, in map order.
std::string boot_map_list(const SrcToDest& src_to_dest);

// The remote command line; the map list is quoted as one word for the
// destination's shell.
std::string update_target_command(std::string_view family_option, const SrcToDest& src_to_dest);

class BootRepair {
 public:
  // Everything given must outlive the repair. `kernel_version` and
  // `os_type` describe the source (see boot_family_option).
  // `trust`, when given, makes the host key trusted before the first copy
  // and sets the host-key option of every command.
  BootRepair(CommandRunner& runner, Runtime& runtime, std::filesystem::path work_dir, std::string kernel_version,
             std::string os_type, HostKeyTrust* trust = nullptr)
      : runner_(runner),
        runtime_(runtime),
        work_dir_(std::move(work_dir)),
        kernel_version_(std::move(kernel_version)),
        os_type_(std::move(os_type)),
        trust_(trust) {}

  // Copies the files and runs the script; sets boot.err and boot.err_log.
  void boot(Boot& boot, const SrcToDest& src2dst_map);
  // Flushes the destination's disks; the outcome is not kept.
  void sync(Boot& boot);

  ErrorPair install_grub(Boot& boot, const SrcToDest& src2dst_map);
  ErrorPair execute_remote_command(Boot& boot, const std::string& command);

 private:
  // Runs a local copy to its end without pausing the task.
  void copy_file(const Argv& command);

  CommandRunner& runner_;
  Runtime& runtime_;
  std::filesystem::path work_dir_;
  std::string kernel_version_;
  std::string os_type_;
  HostKeyTrust* trust_;
};

}  // namespace corvane_agent
