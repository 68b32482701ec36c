// The operator's hooks around the last copy (hooks.h), as the copy steps
// run them: before-last-sync before a copy pass that a "last_syncing"
// directive started, after-last-sync once that pass and its boot repair
// are over.
#include "corvane_agent/agent.h"
#include "corvane_agent/hooks.h"
#include "norvoqel/log.h"

namespace corvane_agent {

namespace log = norvoqel::log;

namespace {

std::string task_id_text(const norvoqel::Json& task_id) {
  return task_id.is_string() ? task_id.get<std::string>() : std::string();
}

}  // namespace

bool Agent::before_last_sync(norvoqel::SubTask& record) {
  auto& task_info = heart_beat_request->task_info;
  if (task_info.status != sync_status_last_syncing) return true;
  const HookOutcome outcome = steps().run_hook(HookOrder{
      BEFORE_LAST_SYNC_HOOK, {task_id_text(task_info.task_id)}, HOOK_TIME_LIMIT, [this] { return stop_requested(); }});
  // The after hook follows the last pass whether or not a before hook ran.
  if (outcome.result == HookOutcome::Result::absent || outcome.result == HookOutcome::Result::succeeded) {
    after_last_sync_due = true;
    return true;
  }
  if (outcome.result == HookOutcome::Result::stopped || stop_requested()) return false;
  std::string said;
  if (!outcome.last_lines.empty()) said = " (" + shortened_path(outcome.last_lines.back()) + ")";
  record.err_msg_english = "The last copy was not started: " + outcome.reason.english + said +
                           ". Make the hook stop the programs that write and end with status 0 within " +
                           std::to_string(static_cast<long long>(HOOK_TIME_LIMIT)) +
                           " seconds, then retry on the console.";
  record.err_msg_chinese =
      "最后一次复制未开始：" + outcome.reason.chinese + said + "。请让该钩子停止写数据的程序并在 " +
      std::to_string(static_cast<long long>(HOOK_TIME_LIMIT)) + " 秒内以状态 0 结束，然后在控制台重试。";
  record.set_end_time(now_text());
  do_sync_error();
  log::error("the last copy is not started: {}", outcome.reason.english);
  return false;
}

void Agent::after_last_sync(bool copied) {
  if (!after_last_sync_due) return;
  after_last_sync_due = false;
  if (stop_requested()) {
    log::warning("hook hooks/{} is not run: the agent is stopping; start what hooks/{} stopped by hand",
                 AFTER_LAST_SYNC_HOOK, BEFORE_LAST_SYNC_HOOK);
    return;
  }
  const auto& task_info = heart_beat_request->task_info;
  const HookOutcome outcome = steps().run_hook(HookOrder{
      AFTER_LAST_SYNC_HOOK, {task_id_text(task_info.task_id), copied ? "copied" : "failed"}, HOOK_TIME_LIMIT, [this] {
        return stop_requested();
      }});
  if (outcome.result == HookOutcome::Result::failed) {
    log::error("the last copy stands, but {}; start what hooks/{} stopped by hand", outcome.reason.english,
               BEFORE_LAST_SYNC_HOOK);
  }
}

}  // namespace corvane_agent
