#include "corvane_agent/destination_steps.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include "corvane_agent/mount.h"
#include "corvane_agent/rsync/rsync.h"
#include "norvoqel/host_inventory.h"

namespace corvane_agent {

namespace {

// uname's version text (uname -v).
std::string kernel_version() {
  struct utsname names {};
  if (uname(&names) != 0) return "";
  return names.version;
}

}  // namespace

std::optional<MountResult> DestinationSteps::mount(const MountOrder& order) {
  Mount step(Destination{runner_, runtime_, order.dest_root_user, order.dest_ip}, host_, order.volumes,
             order.heart_beat, order.stop_requested);
  if (!step.mount()) return std::nullopt;
  return step.result();
}

std::unique_ptr<Transfer> DestinationSteps::transfer(const TransferOrder& order) {
  return std::make_unique<Rsync>(runner_, runtime_, work_dir_, order);
}

std::optional<long long> DestinationSteps::disk_used_size(const std::string& dir) {
  struct statvfs stats {};
  if (statvfs(dir.c_str(), &stats) != 0) return std::nullopt;
  return static_cast<long long>((stats.f_blocks - stats.f_bfree) * stats.f_frsize);
}

void DestinationSteps::repair_boot(Boot& boot, const SrcToDest& src_to_dest) {
  auto os_type = norvoqel::get_os_type(host_);
  BootRepair repair(runner_, runtime_, work_dir_, kernel_version(), os_type ? *os_type : "");
  repair.boot(boot, src_to_dest);
  repair.sync(boot);
}

HookOutcome DestinationSteps::run_hook(const HookOrder& order) {
  return corvane_agent::run_hook(runner_, runtime_, work_dir_, order);
}

}  // namespace corvane_agent
