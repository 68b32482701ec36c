// The copy steps around one copy pass: the step's sub-task record, the
// boot repair after an incremental copy, and the settling report.
#include "corvane_agent/agent.h"
#include "norvoqel/local_time.h"
#include "norvoqel/log.h"

namespace corvane_agent {

namespace log = norvoqel::log;
using norvoqel::Json;

void Agent::sync(const Json& sub_task_id) {
  const auto record = get_or_append_sub_task(std::string(step_value(Step::SYNCING)), sub_task_id);
  _sync(*record);
  post_sync(true, *record);
}

void Agent::incremental_sync(const Json& sub_task_id) {
  const auto record = get_or_append_sub_task(std::string(step_value(Step::INCREMENTING)), sub_task_id);
  _sync(*record);
  bool booting_err = false;
  if (!rsync_error) {
    record->set_progress(0.99);
    record->set_end_time("");
    booting_err = _boot_disks();
  }
  post_sync(false, *record, booting_err);
}

void Agent::_sync(norvoqel::SubTask& sub_task) {
  rsync_error = false;
  const TaskMetadata& d = directive();
  const CopyOutcome outcome = steps().copy(
      CopyOrder{mount_res, d.dest_ip.value_or(""), d.dest_root_user.value_or(""), d.bwlimit.value_or(0)});
  rsync_error = outcome.rsync_error;
  rsync_err_msg_ = outcome.err_msg;
  sub_task.set_end_time(norvoqel::local_time_now());
  log::info("sync finish, start_time: {}, end_time: {}, progress: {}rsync_error: {}", sub_task.start_time,
            sub_task.end_time, sub_task.progress, rsync_error);
}

void Agent::post_sync(bool full_sync, norvoqel::SubTask& sub_task, bool booting_err) {
  log::info("begin to post sync, full sync flag is: {}", full_sync);
  if (rsync_error || booting_err) {
    do_sync_error();
    log::error("rsync failed: {}", rsync_err_msg_);
    return;
  }
  sub_task.set_progress(1.0);
  sub_task.set_end_time(norvoqel::local_time_now());
  if (full_sync) {
    sync_finished = true;
    return;
  }
  do_sync_finished();
  do_sync_waiting(true);
  log::info("finished incremental once, succ refresh req to logic kx");
}

}  // namespace corvane_agent
