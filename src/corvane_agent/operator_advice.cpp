#include "corvane_agent/operator_advice.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace corvane_agent {

std::string destination_disks_text(const std::vector<std::pair<std::string, std::string>>& serial_map,
                                   const std::vector<std::pair<std::string, long long>>& size_map) {
  std::vector<std::string> disks;
  for (const auto& [serial, device] : serial_map) disks.push_back(fmt::format("{} (serial {})", device, serial));
  for (const auto& [device, size] : size_map) {
    disks.push_back(fmt::format("{} (no planned serial, {} bytes)", device, size));
  }
  return disks.empty() ? std::string("none") : fmt::format("{}", fmt::join(disks, ", "));
}

std::string missing_volume_advice(const std::string& volume_id, const std::string& destination_disks) {
  return fmt::format(
      "the planned volume {} is not attached to the destination, whose free disks are: {}; attach it to the "
      "transit machine on the console, then restart the agent (systemctl restart corvane-agent)",
      volume_id, destination_disks);
}

std::string mount_step_advice(const std::string& dest_root_user, const std::string& dest_ip) {
  return fmt::format(
      "the destination's disks could not be prepared; what to do: put right what the lines above name on the "
      "destination (ssh {}@{}) or in the console's plan, then restart the agent (systemctl restart corvane-agent): "
      "it prepares the disks again",
      dest_root_user, dest_ip);
}

std::string copy_failure_advice(const std::string& dest_root_user, const std::string& dest_ip) {
  return fmt::format(
      "the copy failed; what to do: put right what the lines above name (the network to {}, free space on the "
      "destination: ssh {}@{} df -h /mnt/sysdisk /mnt/datadisk*), then retry the task on the console: the agent "
      "waits for it and copies again",
      dest_ip, dest_root_user, dest_ip);
}

}  // namespace corvane_agent
