// The migration state loop: each pass derives the next step from the live
// directive and the agent's facts, reports to the console, records the
// machine state and runs the step.
#include <fmt/format.h>

#include "corvane_agent/agent.h"
#include "corvane_agent/boot_report.h"
#include "corvane_agent/constants.h"
#include "corvane_agent/operator_advice.h"
#include "corvane_agent/source_paths.h"
#include "norvoqel/local_time.h"
#include "norvoqel/log.h"
#include "norvoqel/mounted_file_systems.h"
#include "norvoqel/process_exit.h"

namespace corvane_agent {

namespace log = norvoqel::log;
using norvoqel::Json;

namespace {

// The destination volume list of a task-detail answer; a detail without a
// `task` object or without a `des_volume_info` list gives an empty list.
Json volumes_of_detail(const norvoqel::QelResponse& detail) {
  // Each level is tested before it is used, so a malformed answer becomes an empty list with a
  // warning instead of an exception from the JSON library.
  const Json& task = detail.get("task");
  if (!task.is_object()) {
    log::warning("the task detail has no task object; taken as an empty destination volume list");
    return Json::array();
  }
  const auto volumes = task.find("des_volume_info");
  if (volumes == task.end() || !volumes->is_array()) {
    log::warning("the task detail's task.desVolumeInfo is not a list; taken as an empty destination volume list");
    return Json::array();
  }
  return *volumes;
}

}  // namespace

void Agent::run_machine_state(HeartBeat& hb, const std::string& pf) {
  while (!stop_requested()) {
    TaskMetadata& d = directive();
    // A stop seen before the decision, or during its status report, runs
    // no step; neither does one seen while the step's state is recorded.
    const auto decided = [&](Step step) {
      // Each call judges afresh, so a step that completes opens the next one within the same pass:
      // a new task can go from mount to copy to boot repair without a sleep between. While the
      // directive says "syncing", each call also sends a status report.
      return !stop_requested() && judge_new_machine_state(d) == step && !stop_requested();
    };
    const auto recorded = [&](Step step) {
      record_machine_state(step);
      return !stop_requested();
    };
    // Unlike the later steps, the mount writes no machine-state entry first, since there is no
    // mount result to store yet; an interrupted mount starts over.
    if (decided(Step::MOUNTING)) {
      if (auto result = mount_disks(hb, d.sub_task_id_json())) mount_res = std::move(*result);
    }
    // Recorded before the copy starts, so a process that dies during it resumes at SYNCING and
    // does not mount again.
    if (decided(Step::SYNCING) && recorded(Step::SYNCING)) sync(d.sub_task_id_json());
    if (decided(Step::BOOTING) && recorded(Step::BOOTING)) boot_disks(pf, hb, d.sub_task_id_json());
    if (decided(Step::INCREMENTING) && recorded(Step::INCREMENTING)) incremental_sync(d.sub_task_id_json());
    if (decided(Step::FINISHED)) {
      // Once "finished" is on record the console must hear it: a later
      // start ends at once on that record and reports nothing.
      record_machine_state(Step::FINISHED);
      do_sync_finished();
      break;
    }
    if (decided(Step::WAITING)) {
      if (need_print) note_step(Step::WAITING);
      do_sync_waiting(need_print);
      // Keeps a long wait from logging every second; do_sync_init() sets the flag again with the
      // next report.
      need_print = false;
    }
    environment_.runtime.sleep(1);
  }
  end_sync_task();
}

void Agent::end_sync_task() { log::info("end sync task, self.terminated: {}", stop_requested()); }

Step Agent::judge_new_machine_state(TaskMetadata& task_metadata) {
  TaskMetadata& d = task_metadata;
  // Comes before the agent's own facts, so the console can close a task at any step, even one that
  // was never mounted.
  if (d.sync_status_is(sync_status_sync_finished)) return Step::FINISHED;
  if (!d.sync_status_is(sync_status_syncing) && !d.sync_status_is(sync_status_last_syncing)) return Step::WAITING;
  log::info(
      "task_metadata.retry is:{}, task_metadata.id is:{}, task_metadata.sub_task_id is:{},task_metadata.sync_status "
      "is:{}, task_metadata.sync_type is:{}",
      d.retry, norvoqel::printable_text(d.id), norvoqel::printable_text(d.sub_task_id),
      norvoqel::printable_text(d.sync_status), norvoqel::printable_text(d.sync_type));
  // Reports before deciding, so the console hears from the agent even when the result is WAITING.
  do_sync_init(d);
  // From here the facts alone give the order: each flag is set by the step before and opens the
  // next. After the boot repair, an incremental task goes on to INCREMENTING and any other is
  // FINISHED.
  if (!mount_finished) return Step::MOUNTING;
  if (!sync_finished) return _idempotent_execute_by_id(Step::SYNCING, d.sub_task_id_json());
  if (sync_finished && (!boot || !boot->finished)) {
    return _idempotent_execute_by_id(Step::BOOTING, d.sub_task_id_json());
  }
  if (boot && boot->finished && d.sync_type == sync_type_incremental) {
    return _idempotent_execute_by_id(Step::INCREMENTING, d.sub_task_id_json());
  }
  if (boot && boot->finished) return Step::FINISHED;
  log::warning("unexpected machine state!");
  return Step::WAITING;
}

// Guards against a directive that still names a sub task already done, which would otherwise run
// again on every pass. With a record of this step for "s7" at 1.0, "s7" gives WAITING while "s8"
// runs; a record at 0.4 does not block a retry. Records without a text id never match. The exact
// comparison works because completed steps are set to the literal 1.0.
Step Agent::_idempotent_execute_by_id(Step next_step, const Json& sub_task_id) {
  for (const auto& record : heart_beat_request->task_info.sub_task) {
    const Json& id = record->sub_task_id;
    const bool has_id = id.is_string() && !id.get<std::string>().empty();
    if (has_id && id == sub_task_id && record->name == step_value(next_step) && record->progress == 1.0) {
      log::warning("unexpected task recv, sub_task_id: {}", sub_task_id);
      return Step::WAITING;
    }
  }
  return next_step;
}

// Stores mount_res as it stands, so it must be called only after the loop has taken over the mount
// result.
void Agent::record_machine_state(Step machine_state) {
  note_step(machine_state);
  const TaskMetadata& d = directive();
  set_machine_state_to_local_file(d.id, machine_state, src_to_dest_json(mount_res.src_to_dest),
                                  data_disk_mount_point_json(mount_res.data_disk_mount_point), d.sub_task_id_json());
}

void Agent::do_sync_init(TaskMetadata& task_metadata) {
  need_print = true;
  auto& task_info = heart_beat_request->task_info;
  task_info.set_finished(false);
  // "last_syncing" has to be kept apart here: before_last_sync() reads this status, not the
  // directive, to decide whether the hook runs.
  task_info.set_status(
      std::string(task_metadata.sync_status_is(sync_status_last_syncing) ? sync_status_last_syncing : Syncing));
  task_info.set_task_id(task_metadata.id_json());
  // Clears the mark left by do_sync_error(), so a retry is not reported as still failing.
  task_info.set_err_log("");
  const auto res = send_task_status();
  norvoqel::log_heart_beat_req(task_info);
  log::info("do sync init, res: {}", printed_directive(res));
  take_directive(res);
}

void Agent::do_sync_finished() {
  auto& task_info = heart_beat_request->task_info;
  task_info.set_finished(true);
  const auto res = send_task_status();
  norvoqel::log_heart_beat_req(task_info);
  log::info("do sync finished, res: {}", printed_directive(res));
  take_directive(res);
}

void Agent::do_sync_waiting(bool print_messages) {
  auto& task_info = heart_beat_request->task_info;
  // Nothing is sent from here; the cleared status waits in the shared request for the next report.
  task_info.set_finished(false);
  task_info.set_status("");
  // Placed before the print check so that a running transfer is stopped on silent passes too.
  if (rsync && rsync->is_running()) rsync->stop_sync();
  if (!print_messages) return;
  const TaskMetadata& d = directive();
  if (!(d.retry_flag() && d.sync_status_is(sync_status_syncing))) {
    log::info("The sync task has not started yet or in incremental gap, waiting...");
  }
  if (d.error_flag()) log::info("The sync task is in error status, you should retry on the console");
}

// The caller fills in the sub task's error messages first, because the report goes out at once.
void Agent::do_sync_error() {
  auto& task_info = heart_beat_request->task_info;
  task_info.set_status(std::string(Error));
  task_info.set_err_log(true);
  const auto res = send_task_status();
  log::info("do sync error and heart beat task meta: {}", printed_directive(res));
  take_directive(res);
}

std::shared_ptr<norvoqel::SubTask> Agent::get_or_append_sub_task(const std::string& sub_task_name,
                                                                 const Json& sub_task_id) {
  auto& records = heart_beat_request->task_info.sub_task;
  // A retry replaces the last record of the same step, so a failed BOOTING followed by another
  // leaves one record, not two. Only the last one is looked at; earlier history stays.
  if (!records.empty() && records.back()->name == sub_task_name) records.pop_back();
  auto record = heart_beat_request->add_sub_task_by_content(sub_task_name, sub_task_id);
  record->set_start_time(now_text());
  return record;
}

std::optional<MountResult> Agent::mount_disks(HeartBeat& hb, const Json& sub_task_id) {
  auto record =
      std::make_shared<norvoqel::SubTask>(std::string(step_value(Step::MOUNTING)), now_text(), "", 0.0, sub_task_id);
  // Added at progress 0.0 before the work, so reports sent meanwhile show the mount as running.
  // The request shares the record, and the changes made below reach later reports.
  heart_beat_request->task_info.add_sub_task(record);
  note_step(Step::MOUNTING);
  const auto started = environment_.runtime.clock().now();
  const TaskMetadata& d = directive();
  remdisk_detail = volumes_of_detail(client->get_remdisk_info(d.id_json()));
  log::info("remdisk_detail:{}", remdisk_detail);
  if (stop_requested()) return std::nullopt;
  auto volumes = read_volume_items(remdisk_detail);
  if (!volumes) {
    log::error("the task detail's destination volumes cannot be prepared: {}",
               norvoqel::printable_text(volumes.error()));
    throw norvoqel::ProcessExit{1};
  }
  const std::string user = d.dest_root_user.value_or("");
  const std::string ip = d.dest_ip.value_or("");
  // Must precede mount(), the first step that uses these values.
  require_sound_destination(user, ip);
  std::optional<MountResult> result;
  try {
    result = steps().mount(MountOrder{user, ip, d.disk_to_trans, disk_part_info, std::move(*volumes), hb,
                                      [this] { return stop_requested(); }});
  } catch (const norvoqel::ProcessExit&) {
    // Caught only to add the advice as the latest error line, which the status then shows; the
    // rethrow keeps the original exit status.
    log::error("{}", mount_step_advice(user, ip));
    throw;
  }
  // A stop leaves mount_finished false and the record at 0.0, so the mount does not count as done.
  if (!result) return std::nullopt;
  mount_finished = true;
  record->set_progress(1.0);
  record->set_end_time(now_text());
  log::info("the mount step finished in {}: {} file systems to copy", elapsed_text(started),
            result->src_to_dest.entries().size());
  return result;
}

void Agent::boot_disks(const std::string& pf, HeartBeat& hb, const Json& sub_task_id) {
  const auto record = get_or_append_sub_task(std::string(step_value(Step::BOOTING)), sub_task_id);
  const TaskMetadata& d = directive();
  // Each attempt gets a new Boot, so an earlier error is not carried over. Until `finished` is
  // set, judge_new_machine_state() keeps choosing BOOTING while the console says "syncing".
  boot = std::make_unique<Boot>(d.dest_root_user.value_or(""), d.dest_ip.value_or(""));
  boot->platform = pf;
  boot->heart_beat = &hb;
  const auto started = environment_.runtime.clock().now();
  const bool failed = _boot_disks();
  if (!failed) {
    log::info("the boot repair finished in {}", elapsed_text(started));
    boot->finished = true;
    record->set_progress(1.0);
    record->set_end_time(now_text());
  }
  // Called after a failed repair too, because before-last-sync may have stopped programs that need
  // starting again. It does nothing unless a last pass was begun.
  after_last_sync(!failed);
}

void Agent::require_sound_destination(const std::string& user, const std::string& ip) {
  if (const auto fault = ssh_destination_fault(user, ip)) {
    log::error("the destination cannot be reached safely: {}", *fault);
    throw norvoqel::ProcessExit{1};
  }
}

std::vector<std::string> Agent::refused_copy_items() {
  return mount_result_faults(mount_res, norvoqel::source_mount_points(host()).own);
}

bool Agent::_boot_disks() {
  // Needed even though the mount step checks the same values: after a restart the mount is
  // skipped, and the address comes from a newer directive.
  require_sound_destination(boot->root_user, boot->ip);
  // The map goes to the destination's script; a stored map is checked
  // like the one the mount step made.
  if (const auto refused = refused_copy_items(); !refused.empty()) {
    boot->err = true;
    boot->err_log = fmt::format("the mount result is refused: {}", fmt::join(refused, "; "));
  } else {
    steps().repair_boot(*boot, mount_res.src_to_dest);
  }
  if (boot->err) {
    const BilingualText message = boot_failure_message(boot->err_log.value_or(""));
    // Relies on boot_disks() having just added the BOOTING record as the last one; called from
    // elsewhere, the messages would land on another step.
    auto& step_record = *heart_beat_request->task_info.sub_task.back();
    step_record.err_msg_english = message.english;
    step_record.err_msg_chinese = message.chinese;
    do_sync_error();
    log::error("Boot disks failed: {}", boot->err_log.value_or(""));
  }
  return boot->err;
}

}  // namespace corvane_agent
