// The words the agent and the console exchange about a task: the statuses
// the agent reports, the values of the console's sync_status and sync_type,
// the bilingual sub-task error messages, and the steps of a migration.
// Every value is compared exactly, with case.
#pragma once

#include <optional>
#include <string_view>

namespace corvane_agent {

// Statuses the agent reports in its task record.
inline constexpr std::string_view Syncing = "syncing";
inline constexpr std::string_view Error = "error";
inline constexpr std::string_view Ready = "ready";
inline constexpr std::string_view Preparing = "preparing";
inline constexpr std::string_view SyncStart = "sync_start";
inline constexpr std::string_view SyncFinish = "sync_finish";
inline constexpr std::string_view Stopped = "stopped";
inline constexpr std::string_view Finished = "finished";

// Values of the directive's sync_status.
inline constexpr std::string_view sync_status_waiting = "waiting";
inline constexpr std::string_view sync_status_syncing = "syncing";
inline constexpr std::string_view sync_status_last_syncing = "last_syncing";
inline constexpr std::string_view sync_status_suspend = "stop";
inline constexpr std::string_view sync_status_sync_finished = "sync_finished";
inline constexpr std::string_view sync_status_error = "error";
inline constexpr std::string_view sync_status_init = "init";

// Values of the directive's sync_type.
inline constexpr std::string_view sync_type_incremental = "incremental";
inline constexpr std::string_view sync_type_full = "full";

inline constexpr std::string_view sub_task_status_running = "running";
inline constexpr std::string_view sub_task_status_fail = "fail";
inline constexpr std::string_view sub_task_status_succ = "succ";

// Messages of the mount step's error heartbeat.
inline constexpr std::string_view PartitionErrorMsgEnglish = "the disk of dest vm in partition format state";
inline constexpr std::string_view PartitionErrorMsgChinese = "目的端虚机磁盘处于分区格式化状态";
inline constexpr std::string_view DiskSpaceErrorMsgEnglish =
    "the disk space of dest vm not enough, please retry after extend";
inline constexpr std::string_view DiskSpaceErrorMsgChinese = "目的端虚机磁盘空间不足，请扩容后重试";

// The steps of a migration: decisions of the state machine, names of
// sub-task records and machine states of the local state file.
enum class Step { WAITING, MOUNTING, SYNCING, BOOTING, MODIFYING, UMOUNTING, INCREMENTING, FINISHED };

constexpr std::string_view step_value(Step step) {
  switch (step) {
    case Step::WAITING:
      return "waiting";
    case Step::MOUNTING:
      return "mounting";
    case Step::SYNCING:
      return "syncing";
    case Step::BOOTING:
      return "booting";
    case Step::MODIFYING:
      return "modifying";
    case Step::UMOUNTING:
      return "umounting";
    case Step::INCREMENTING:
      return "incrementing";
    case Step::FINISHED:
      return "finished";
  }
  return "";
}

// The step whose value is `value`; none for any other text.
constexpr std::optional<Step> step_named(std::string_view value) {
  for (const Step step : {Step::WAITING, Step::MOUNTING, Step::SYNCING, Step::BOOTING, Step::MODIFYING, Step::UMOUNTING,
                          Step::INCREMENTING, Step::FINISHED}) {
    if (step_value(step) == value) return step;
  }
  return std::nullopt;
}

}  // namespace corvane_agent
