// What the operator is told to do when a step fails: lines logged after
// the step's own error lines, which stay as they are.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace corvane_agent {

// The destination's disks as the mount step found them: "/dev/vdb (serial
// vol-1), /dev/vdc (no planned serial, 10737418240 bytes)"; "none" when it
// found none.
std::string destination_disks_text(const std::vector<std::pair<std::string, std::string>>& serial_map,
                                   const std::vector<std::pair<std::string, long long>>& size_map);

// A volume the console planned that no disk of the destination carries.
std::string missing_volume_advice(const std::string& volume_id, const std::string& destination_disks);

// After the mount step ended the agent, and after a failed copy.
std::string mount_step_advice(const std::string& dest_root_user, const std::string& dest_ip);
std::string copy_failure_advice(const std::string& dest_root_user, const std::string& dest_ip);

}  // namespace corvane_agent
