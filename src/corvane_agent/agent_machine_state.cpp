// The agent's progress in the local machine-state file: written before each
// step, read once at start-up to resume where the last process stood.
#include "corvane_agent/agent.h"
#include "corvane_agent/constants.h"
#include "norvoqel/local_time.h"
#include "norvoqel/log.h"
#include "norvoqel/process_exit.h"

namespace corvane_agent {

namespace log = norvoqel::log;
using norvoqel::Json;

namespace {

// The task id the file is keyed by; none for a missing or empty id.
std::optional<std::string> file_key(const std::optional<std::string>& task_id) {
  // Reading and writing share this rule, so a task without an id is neither stored nor restored.
  if (!task_id || task_id->empty()) return std::nullopt;
  return task_id;
}

// A stored state that is not a text, or names no step, is no step.
std::optional<Step> stored_step(const Json& machine_state) {
  // Without this test get<std::string>() would throw on a null or a number.
  if (!machine_state.is_string()) return std::nullopt;
  return step_named(machine_state.get<std::string>());
}

}  // namespace

void Agent::set_machine_state_to_local_file(const std::optional<std::string>& task_id, Step machine_state,
                                            const Json& src_to_dest, const Json& data_disk_mount_point,
                                            const Json& sub_task_id) {
  const auto key = file_key(task_id);
  if (!key) return;
  const auto written = write_machine_state_entry(
      path_of(LOCAL_MACHINE_STATE_FILE), *key,
      machine_state_entry(step_value(machine_state), src_to_dest, data_disk_mount_point, sub_task_id));
  // A failed write does not hold up the step; the cost is that a restart may resume from an older
  // entry or from the beginning.
  if (!written) log::warning("write local task state file error: {}", written.error());
}

void Agent::reset_machine_state_by_local_file(const std::optional<std::string>& task_id, HeartBeat& hb,
                                              const std::string& pf) {
  const auto key = file_key(task_id);
  if (!key) return;
  const std::filesystem::path state_file = path_of(LOCAL_MACHINE_STATE_FILE);
  const auto stored = read_stored_machine_state(state_file, *key);
  if (!stored) {
    std::error_code ignored;
    // Only a missing file is kept out of the status's last error; a file that exists but cannot be
    // read is recorded there. exists() also gives false when it fails itself, which then counts as
    // missing. The flag covers just the one log line and is cleared before returning.
    error_not_for_status_ = !std::filesystem::exists(state_file, ignored);
    log::error("read local machine state file error: {}", norvoqel::printable_text(stored.error()));
    error_not_for_status_ = false;
    return;
  }
  log::info("get expected task state in file: ({}, {}, {}, {}) of task id: {}", stored->machine_state,
            stored->src_to_dest, stored->data_disk_mount_point, stored->sub_task_id, norvoqel::printable_text(*key));
  if (stored->present) set_machine_state_and_sub_task(*stored, stored_step(stored->machine_state), hb, pf);
}

void Agent::set_machine_state_and_sub_task(const StoredMachineState& stored, std::optional<Step> stored_state,
                                           HeartBeat& hb, const std::string& pf) {
  const TaskMetadata& d = directive();
  // The state loop records no entry for MOUNTING, so an entry to resume from means that the mount
  // was done and its result can be taken from the file.
  mount_finished = true;
  mount_res = mount_result_of_stored(stored.src_to_dest, stored.data_disk_mount_point);

  // Start and end are both the time of the restore. Progress 1.0 marks the step as done for
  // _idempotent_execute_by_id.
  const auto append_completed = [&](Step step) {
    const std::string now = now_text();
    heart_beat_request->task_info.add_sub_task(
        std::make_shared<norvoqel::SubTask>(std::string(step_value(step)), now, now, 1.0, stored.sub_task_id));
  };
  const auto state_is = [stored_state](Step step) { return stored_state == step; };

  append_completed(Step::MOUNTING);
  // The stored step is the one that was about to run, so only the steps before it are marked
  // complete and it runs again. A stored SYNCING restores the mount alone, BOOTING adds the copy,
  // and INCREMENTING adds the boot repair as well.
  if (state_is(Step::BOOTING) || state_is(Step::INCREMENTING)) {
    sync_finished = true;
    append_completed(Step::SYNCING);
  }
  if (state_is(Step::INCREMENTING)) {
    // User and address come from the live directive, as the file does not hold them. Setting
    // `finished` keeps the loop from repairing the boot again.
    boot = std::make_unique<Boot>(d.dest_root_user.value_or(""), d.dest_ip.value_or(""));
    boot->platform = pf;
    boot->heart_beat = &hb;
    boot->finished = true;
    append_completed(Step::BOOTING);
  }
  if (state_is(Step::FINISHED)) {
    log::info("the task has been completed, migrate agent exit whit 0");
    throw norvoqel::ProcessExit{0};
  }
  log::info("set machine state and sub task done");
}

}  // namespace corvane_agent
