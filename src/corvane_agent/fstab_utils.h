// Keeps the mount step's temporary mounts across a restart of the
// destination: copies update_fstab.sh there and runs it on the
// destination's own /etc/fstab. No operation lets a failure out; each
// returns whether it succeeded, and callers go on either way.
#pragma once

#include <string_view>

#include "corvane_agent/destination.h"

namespace corvane_agent {

inline constexpr std::string_view UPDATE_FSTAB_BASE_PATH = "/mnt/";
inline constexpr std::string_view UPDATE_FSTAB_FILE_NAME = "update_fstab.sh";
inline constexpr std::string_view UPDATE_FSTAB_FILE_PATH = "/mnt/update_fstab.sh";
inline constexpr std::string_view CLEANUP_DATA_DISKS_MODE = "cleanup_data_disks";
inline constexpr std::string_view APPEND_DATA_DISKS_MODE = "append_data_disks";

// Enters the data-disk mounts into the destination's fstab.
bool persist_temp_mountpoints_to_fstab(const Destination& destination);
// Removes the entries the append made.
bool cleanup_data_disks_fstab(const Destination& destination);

bool _execute_fstab_script(const Destination& destination, std::string_view mode);
bool _copy_fstab_script_to_remote(const Destination& destination);
void _verify_fstab(const Destination& destination);

}  // namespace corvane_agent
