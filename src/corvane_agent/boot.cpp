#include "corvane_agent/boot.h"

#include <utility>

#include "corvane_agent/heart_beat.h"
#include "corvane_agent/host_key_trust.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/child_text.h"
#include "norvoqel/log.h"
#include "norvoqel/shell_words.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

namespace log = norvoqel::log;

using norvoqel::contains;

// The first match wins, in the order platform, kernel version, os type. With platform
// "linux-6.8.0-generic" and kernel version "#1-Ubuntu SMP" no platform row matches, so the result
// is " -t Ubuntu" even if the os type contains "kylin". Only the kernel version is lowered here;
// the other two must arrive in lower case to match.
std::string boot_family_option(std::string_view platform, std::string_view kernel_version, std::string_view os_type) {
  struct Row {
    std::string_view name;
    std::string_view option;
  };
  static constexpr Row kPlatformRows[] = {{"centos", " -t CentOS"}, {"redhat", " -t CentOS"}, {"rocky", " -t CentOS"},
                                          {"alma", " -t CentOS"},   {"ubuntu", " -t Ubuntu"}, {"debian", " -t Debian"}};
  static constexpr Row kOsTypeRows[] = {
      {"openeuler", " -t CentOS"}, {"opensuse", " -t opensuse"}, {"kylin", " -t CentOS"}};
  for (const Row& row : kPlatformRows) {
    if (contains(platform, row.name)) return std::string(row.option);
  }
  if (contains(norvoqel::lower_text(kernel_version), "ubuntu")) return " -t Ubuntu";
  for (const Row& row : kOsTypeRows) {
    if (contains(os_type, row.name)) return std::string(row.option);
  }
  return "";
}

std::string boot_map_list(const SrcToDest& src_to_dest) {
  std::string list;
  for (const auto& [src, dest] : src_to_dest.entries()) list += dest + ":" + src + ",";
  return list;
}

std::string update_target_command(std::string_view family_option, const SrcToDest& src_to_dest) {
  // The family option stays unquoted so that the remote shell splits it into "-t" and its value;
  // an empty one adds only a space.
  return "bash -x /mnt/update_target.sh -i " + std::string(family_option) + " -m " +
         norvoqel::quote_shell_word(boot_map_list(src_to_dest));
}

void BootRepair::boot(Boot& boot, const SrcToDest& src2dst_map) {
  log::info("begin install grub");
  auto [err, err_log] = install_grub(boot, src2dst_map);
  boot.err = err;
  boot.err_log = std::move(err_log);
  log::info("boot finish");
}

void BootRepair::sync(Boot& boot) {
  log::info("sync data");
  (void)execute_remote_command(boot, "sync");
}

ErrorPair BootRepair::install_grub(Boot& boot, const SrcToDest& src2dst_map) {
  if (trust_ != nullptr) {
    if (auto trusted = trust_->trust(boot.root_user, boot.ip); !trusted) {
      log::error("the boot repair cannot reach the destination: {}", trusted.error());
      return ErrorPair{true, trusted.error()};
    }
  }
  const HostKeyMode mode = trust_ != nullptr ? trust_->mode() : HostKeyMode::accept_new;
  const auto copy = [&](const ShippedFile& file) {
    Argv command = {"scp"};
    for (std::string& word : scp_host_key_options(mode)) command.push_back(std::move(word));
    command.push_back(std::string(file.local));
    command.push_back(scp_destination(boot.root_user, boot.ip, file.remote_dir));
    copy_file(command);
  };
  copy(BOOT_SHIPPED_FILES[0]);
  copy(BOOT_SHIPPED_FILES[1]);
  log::info("[boot]copy all grub_i386-pc_xx.tgz to remote");
  for (size_t i = 2; i < std::size(BOOT_SHIPPED_FILES); ++i) copy(BOOT_SHIPPED_FILES[i]);

  const std::string family = boot_family_option(boot.platform, kernel_version_, os_type_);
  for (const auto& [src, dest] : src2dst_map.entries()) {
    log::info("[boot]pass src({}) to dest({}) map to remote", src, dest);
  }
  const std::string command = update_target_command(family, src2dst_map);
  log::info("[boot]final command:{}", command);
  return execute_remote_command(boot, command);
}

ErrorPair BootRepair::execute_remote_command(Boot& boot, const std::string& command) {
  // The whole command is one word of ssh's: the destination's login shell
  // runs it.
  Argv argv = ssh_command_prefix(boot.root_user, boot.ip, trust_ != nullptr ? trust_->mode() : HostKeyMode::accept_new);
  argv.push_back(command);
  log::info("boot cmd: {}", argv);
  auto started = runner_.start(argv);
  if (!started) throw CommandStartError(started.error());
  StartedCommand& process = **started;
  while (!process.ended()) {
    boot.heart_beat->heart_beat();
    runtime_.sleep(1);
  }
  for (int i = 0; i < TRAILING_HEART_BEATS; ++i) {
    boot.heart_beat->heart_beat();
    runtime_.sleep(1);
  }
  const CommandEnd end = process.end();
  return error_handler(
      EndedProcess{norvoqel::text_from_child(end.output), norvoqel::text_from_child(end.errors), end.status});
}

// Returns nothing and does not read scp's exit status, so install_grub() goes on to the next file
// either way. Running in work_dir_ is what makes local names such as "./update_target.sh" resolve.
void BootRepair::copy_file(const Argv& command) {
  auto started = runner_.start(command, StartOptions{.inherit_errors = true, .directory = work_dir_});
  if (!started) {
    // Like a copy that fails: the script's run shows what is missing.
    log::error("cannot start {}: {}", command.front(), started.error());
    return;
  }
  norvoqel::Clock& clock = runtime_.clock();
  while (!(*started)->ended()) clock.wait_for(norvoqel::seconds_duration(0.05));
}

}  // namespace corvane_agent
