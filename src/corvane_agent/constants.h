// Constants shared by the whole agent.
#pragma once

#include <string_view>

namespace corvane_agent {

inline constexpr std::string_view USER_CFG_PATH = "./user_cfg.json";
inline constexpr int HEART_BEAT_INIT_INTERVAL = 1;
inline constexpr int HEART_BEAT_MAX_INTERVAL = 240;
// How the agent retries a console request whose attempt failed: 10
// attempts in all, the waits between them 0.3 s doubling up to 20 s (0.3,
// 0.6, 1.2, 2.4, 4.8, 9.6, 19.2, 20, 20: 78.1 s), so a console that refuses
// connections or fails for a minute is ridden out; then the agent ends with
// status 1. Each attempt takes at most the transport's time limits.
inline constexpr int CONSOLE_RETRIES = 9;
inline constexpr long CONSOLE_RETRY_BASE_MILLIS = 300;
inline constexpr long CONSOLE_RETRY_MAX_DELAY_MILLIS = 20000;
inline constexpr long EXIT_TIME_OUT_MAX_SECONDS = 691200;
inline constexpr std::string_view SYSTEM_DISK_MOUNT_DIR = "/mnt/sysdisk";
inline constexpr std::string_view DATA_DISK_MOUNT_DIR_PREFIX = "/mnt/datadisk";
inline constexpr std::string_view LOCAL_MACHINE_STATE_FILE = "./machine_state.json";
inline constexpr std::string_view MACHINE_STATE = "machine_state";
inline constexpr std::string_view SRC_TO_DEST = "src_to_dest";
inline constexpr std::string_view DATA_DISK_MOUNT_POINT = "data_disk_mount_point";
inline constexpr std::string_view SUB_TASK_ID = "sub_task_id";

// Files in the working directory besides the two above.
inline constexpr std::string_view VERSION_FILE = "VERSION";
inline constexpr std::string_view DISK_STRUCT_COMMAND = "bash get_diskstruct.sh";

}  // namespace corvane_agent
