/*
 * Carries out the destination side of a migration: the tool check, the mount, the copies, the boot
 * repair and the hooks. check_source_tools has to succeed first, since it fills trust_, from which
 * the later steps take the host-key mode; without it they fall back to accept_new. The copy
 * features found by probing are kept in copy_features_, so later transfers to the same target
 * reuse them.
 */
#include "corvane_agent/destination_steps.h"

#include <sys/statvfs.h>
#include <sys/utsname.h>

#include "corvane_agent/copy_room.h"
#include "corvane_agent/mount.h"
#include "corvane_agent/rsync/copy_probe.h"
#include "corvane_agent/rsync/rsync.h"
#include "corvane_agent/source_tools.h"
#include "norvoqel/host_inventory.h"
#include "norvoqel/log.h"

namespace corvane_agent {

namespace log = norvoqel::log;

namespace {

// uname's version text (uname -v).
std::string kernel_version() {
  struct utsname names {};
  if (uname(&names) != 0) return "";
  return names.version;
}

}  // namespace

std::optional<std::string> DestinationSteps::check_source_tools() {
  SourceTools tools;
  // Each tool has its own try block, so a missing ssh does not hide a missing rsync: both are
  // logged before the refusal is formed.
  try {
    const EndedProcess ssh = run_to_end(runner_, runtime_, {"ssh", "-V"});
    tools.ssh_found = true;
    // ssh -V writes its version to standard error, hence that stream goes first; standard output
    // is added in case the text is there.
    tools.ssh = openssh_version(ssh.errors + ssh.output);
  } catch (const CommandStartError& error) {
    log::error("ssh cannot be started: {}", error.what());
  }
  try {
    const EndedProcess rsync = run_to_end(runner_, runtime_, {"rsync", "--version"});
    tools.rsync_found = true;
    tools.rsync = rsync_version(rsync.output);
  } catch (const CommandStartError& error) {
    log::error("rsync cannot be started: {}", error.what());
  }
  if (auto refusal = source_tools_refusal(tools)) return refusal;
  const HostKeyMode mode = host_key_mode_for(tools.ssh);
  // Reached only when the tools were accepted, so after a first check that refuses them trust_
  // stays empty. destination() and repair_boot() hand out pointers to this object: filling it
  // again destroys the one they point to.
  trust_.emplace(runner_, runtime_, mode, host_.home().value_or(""));
  log::info("source tools: {}; {}", source_tools_text(tools), host_key_mode_text(mode));
  return std::nullopt;
}

Destination DestinationSteps::destination(const std::string& user, const std::string& ip) {
  if (!trust_) return Destination{runner_, runtime_, user, ip};
  // The null pointer is the first-contact watch: a Destination made here has none until a step
  // sets one.
  return Destination{runner_, runtime_, user, ip, trust_->mode(), nullptr, &*trust_};
}

std::optional<MountResult> DestinationSteps::mount(const MountOrder& order) {
  Mount step(destination(order.dest_root_user, order.dest_ip), host_, order.volumes, order.heart_beat,
             order.stop_requested);
  if (!step.mount()) return std::nullopt;
  // Each planned file system against what the copy needs there.
  for (const VolumeItem& item : order.volumes) {
    // The volume and its partitions are checked alike, each against what the source uses at the
    // same mount point. A shortfall is only logged and does not change the step's result.
    std::vector<std::pair<std::string, long long>> planned = {{item.mount_point, item.size}};
    for (const PartitionItem& part : item.partitions) planned.emplace_back(part.mount_point, part.part_size);
    for (const auto& [mount_point, bytes] : planned) {
      if (auto room = copy_room_warning(mount_point, bytes, used_bytes_of(mount_point))) log::warning("{}", *room);
    }
  }
  return step.result();
}

std::unique_ptr<Transfer> DestinationSteps::transfer(const TransferOrder& order) {
  // Pinned means that ssh cannot be left to record a new host key itself, so the key has to be
  // trusted before any connection, the probe's included.
  const bool pinned = trust_ && trust_->mode() != HostKeyMode::accept_new;
  TransferOrder checked = order;
  if (pinned) {
    checked.host_keys = trust_->mode();
    checked.remote_shell = rsync_remote_shell(trust_->mode());
  }
  // The source path is not part of the key: two orders with the same user, address and destination
  // path share one probe result.
  const std::string key = order.dest_root_user + "@" + order.dest_ip + ":" + order.dest_path;
  CopyFeatures features;  // none: not probed
  if (const auto known = copy_features_.find(key); known != copy_features_.end()) {
    features = known->second;
  } else {
    RsyncTarget target;
    target.src_path = order.src_path;
    target.dest_path = order.dest_path;
    target.dest_ip = order.dest_ip;
    target.user = order.dest_root_user;
    // A target the command refuses is refused there, with its reason. The
    // probe reaches the destination over ssh, so with an older ssh the host
    // key is trusted first; a destination that cannot be trusted is not
    // probed, and the copy's start fails with the reason.
    if (!rsync_target_fault(target) && (!pinned || trust_->trust(order.dest_root_user, order.dest_ip))) {
      // Only a probe that ran is stored. When the target is refused or the key is not trusted, the
      // features keep their defaults and the next transfer to this target tries again.
      features = copy_features_.emplace(key, probe_copy_features(runner_, runtime_, work_dir_, checked)).first->second;
    }
  }
  auto rsync = std::make_unique<Rsync>(runner_, runtime_, work_dir_, checked, CopyPlan{features, true});
  if (!pinned) return rsync;
  // The wrapper takes ownership of the Rsync but refers to trust_, so this object has to outlive
  // the transfer.
  return std::make_unique<TrustingTransfer>(std::move(rsync), *trust_, order.dest_root_user, order.dest_ip);
}

std::optional<long long> DestinationSteps::disk_used_size(const std::string& dir) {
  struct statvfs stats {};
  // The same sum as used_bytes_of, but a failure is no value here instead of -1.
  if (statvfs(dir.c_str(), &stats) != 0) return std::nullopt;
  return static_cast<long long>((stats.f_blocks - stats.f_bfree) * stats.f_frsize);
}

void DestinationSteps::repair_boot(Boot& boot, const SrcToDest& src_to_dest) {
  auto os_type = norvoqel::get_os_type(host_);
  // An unknown system type is passed on as empty text, and the repair still runs. Without a filled
  // trust_ it gets a null pointer.
  BootRepair repair(runner_, runtime_, work_dir_, kernel_version(), os_type ? *os_type : "",
                    trust_ ? &*trust_ : nullptr);
  // Both calls use the same BootRepair, and the sync follows the repair.
  repair.boot(boot, src_to_dest);
  repair.sync(boot);
}

HookOutcome DestinationSteps::run_hook(const HookOrder& order) {
  // The qualified name is needed: plain run_hook would find this method, which hides the free
  // function.
  return corvane_agent::run_hook(runner_, runtime_, work_dir_, order);
}

}  // namespace corvane_agent
