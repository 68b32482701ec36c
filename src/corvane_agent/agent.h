// The one object that owns a migration for the life of the process: the
// configuration, the console client, the heartbeat request and directive,
// the steps and their results.
//
// Construction reads the configuration; run() is the main task's body.
// Both must run inside the Runtime given in the environment; a fatal
// finding throws ProcessExit.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_agent/copy_progress_line.h"
#include "corvane_agent/heart_beat.h"
#include "corvane_agent/machine_state_file.h"
#include "corvane_agent/migration_steps.h"
#include "corvane_agent/runtime.h"
#include "corvane_agent/status_file.h"
#include "corvane_agent/task_metadata.h"
#include "corvane_agent/task_status.h"
#include "corvane_agent/utils.h"
#include "norvoqel/console.h"
#include "norvoqel/heartbeat_request.h"
#include "norvoqel/host_probe.h"
#include "norvoqel/json.h"
#include "norvoqel/local_time.h"
#include "norvoqel/process.h"
#include "norvoqel/qel_client_configuration.h"
#include "norvoqel/qel_response.h"

namespace corvane_agent {

// Makes the console client from the configuration's endpoint and keys.
using ConsoleConnector =
    std::function<std::unique_ptr<norvoqel::Console>(const norvoqel::QelClientConfiguration& config)>;

// What the agent takes from its surroundings: `main` builds the real ones,
// tests their doubles. Everything named here must outlive the Agent.
struct AgentEnvironment {
  Runtime& runtime;
  norvoqel::ProcessRunner& processes;
  std::filesystem::path work_dir;   // the agent's files are named relative to it
  std::optional<std::string> home;  // HOME, where the ssh key pair lives
  norvoqel::HostProbe& host;        // the source's facts
  MigrationSteps& steps;            // the work on the destination
  ConsoleConnector connect_console;
};

class Agent {
 public:
  // Reads the configuration and registers the agent's termination handling
  // with the runtime; whoever owns the process installs the handlers
  // (Runtime::catch_signals).
  explicit Agent(AgentEnvironment environment);
  // Writes the last status (corvane-agent --status).
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start-up sequence, then the state loop; returns when it ends.
  void run();

  // Every read of `terminated` goes through here: hands the termination
  // signals recorded so far to the handler, then returns `terminated`. A
  // stop that arrives at any moment is thus seen before the next console
  // request or step.
  bool stop_requested();

  // The first two parts of start-up, for tests of registration: the rows of
  // the disk-structure script, then the console client and the
  // registration, which sets migration_source_id(). Registration ends the
  // process with status 1 when the body cannot be built or the console
  // refuses.
  void read_disk_struct();
  void register_source();
  const std::string& source_id() const { return migration_source_id; }

 private:
  // Logs the forced termination and sets `terminated`; the loops end at
  // their next check.
  void terminate_signal_handler(int signum);

  // Start-up after registration: the request and directive holder, the
  // heartbeat task, the first status report, the restore from the local
  // machine-state file, then the state loop. Returns when the loop ends;
  // a stop requested meanwhile skips what is left up to the loop's end.
  // REQUIRES: `client` and `migration_source_id` are set.
  void start_migration(const std::string& pf);

  // Sends the request at once, outside the heartbeat's processing.
  norvoqel::QelResponse send_task_status();

  // The heartbeat task's body, and its pause adaptation.
  void start_heart_beat(HeartBeat& heart_beat);
  void refresh_heart_beat_sleep_interval();

  // The state loop: a pass per second until the task is finished or
  // `terminated` is set.
  void run_machine_state(HeartBeat& hb, const std::string& pf);
  // The next step for the live directive `task_metadata`; sends a status
  // report while the console says "syncing" or "last_syncing".
  Step judge_new_machine_state(TaskMetadata& task_metadata);

  // The copy steps. A stop of the agent ends them early, with the running
  // transfer stopped and reaped, and nothing reported.
  void sync(const norvoqel::Json& sub_task_id = "");
  void incremental_sync(const norvoqel::Json& sub_task_id = "");

  // The local machine-state file: the entry of a task before each step, and
  // the rebuild of the agent's facts from it at start-up (which ends the
  // process with status 0 for a finished task).
  // A task without an id (none, or empty) has no entry.
  void set_machine_state_to_local_file(const std::optional<std::string>& task_id, Step machine_state,
                                       const norvoqel::Json& src_to_dest, const norvoqel::Json& data_disk_mount_point,
                                       const norvoqel::Json& sub_task_id);
  void reset_machine_state_by_local_file(const std::optional<std::string>& task_id, HeartBeat& hb,
                                         const std::string& pf);
  // Sends the registration body built from `disk_part_info`; returns the
  // migration source id of the console's answer.
  std::string register_migration_source(norvoqel::Console& agent_client);

  std::filesystem::path path_of(std::string_view name) const { return environment_.work_dir / name; }
  TaskMetadata& directive() { return heart_beat_response->get_task_metadata(); }
  // The last line of a run that ends without a fatal finding: whether a
  // stop ended it (after the state loop, or before it when a stop came
  // during start-up).
  void end_sync_task();
  MigrationSteps& steps() { return environment_.steps; }
  // The local time of the runtime's clock, as records carry it.
  std::string now_text() { return norvoqel::local_time_of(environment_.runtime.clock().wall_now()); }

  Step _idempotent_execute_by_id(Step next_step, const norvoqel::Json& sub_task_id);
  void do_sync_init(TaskMetadata& task_metadata);
  void do_sync_finished();
  void do_sync_waiting(bool need_print = false);
  void do_sync_error();
  // Sets the answer's directive as the current one.
  void take_directive(const norvoqel::QelResponse& answer);
  std::shared_ptr<norvoqel::SubTask> get_or_append_sub_task(const std::string& sub_task_name,
                                                            const norvoqel::Json& sub_task_id = "");
  void record_machine_state(Step machine_state);
  // The mount result; none when a stop came before the mount itself.
  std::optional<MountResult> mount_disks(HeartBeat& hb, const norvoqel::Json& sub_task_id);
  void boot_disks(const std::string& pf, HeartBeat& hb, const norvoqel::Json& sub_task_id);
  // Runs the repair on `boot`; reports and logs a failure. True on error.
  bool _boot_disks();
  // The destination's user and address become the destination word of
  // ssh, scp and rsync: a value they would misread could run a command of
  // the console's choosing here. Every step checks the values it is about
  // to use; a refusal ends the agent (status 1) before any command.
  void require_sound_destination(const std::string& user, const std::string& ip);
  // Why the items of the mount result may not be copied (a source path
  // that is not "/" or a mount point of this machine's own file systems, a
  // left-out path that is not a plain path below "/"); empty when all may.
  std::vector<std::string> refused_copy_items();
  // One copy pass over every path of the mount result; false when a stop
  // of the agent ended it.
  bool _sync(norvoqel::SubTask& sub_task);
  // Watches one attempt of path `src_patch_index` of `src_path_total_number`
  // until it has finished, keeping the progress figures current and
  // holding the transfer while the console says "stop"; false when a stop
  // of the agent ended it (the transfer is then stopped and reaped).
  bool wait_cur_sync_task_finished(long long cur_disk_used_size, norvoqel::Clock::TimePoint start_time, Transfer& sync,
                                   size_t src_patch_index, size_t src_path_total_number);
  long long calc_total_data_size(const std::vector<std::string>& dirs);
  long long disk_used_size(const std::string& dir);
  void post_sync(bool full_sync, norvoqel::SubTask& sub_task, bool booting_err = false);
  // The operator's hooks around the last copy (hooks.h). Before a copy pass
  // that a "last_syncing" directive started: runs before-last-sync; false
  // when the pass must not run (a failed hook is reported with `record`'s
  // messages). After that pass and its boot repair: runs after-last-sync,
  // once, when before-last-sync ran.
  bool before_last_sync(norvoqel::SubTask& record);
  void after_last_sync(bool copied);
  // `stored_state` is the stored state read as a step; none for any other
  // value.
  void set_machine_state_and_sub_task(const StoredMachineState& stored, std::optional<Step> stored_state, HeartBeat& hb,
                                      const std::string& pf);
  std::unique_ptr<norvoqel::Console> set_up_agent_client();
  norvoqel::HostProbe& host() { return environment_.host; }

  // The agent's facts, by the names the rest of the system knows them.
  bool terminated = false;
  std::string migration_source_id;
  std::unique_ptr<norvoqel::Console> client;
  std::unique_ptr<norvoqel::HeartBeatRequest> heart_beat_request;
  std::unique_ptr<HeartBeatResponse> heart_beat_response;
  bool mount_finished = false;
  std::unique_ptr<Boot> boot;
  std::unique_ptr<Transfer> rsync;  // the transfer that runs or ran last
  bool sync_finished = false;
  long long total_data_size = 0;
  double synced_data_size = 0;
  bool rsync_error = false;
  bool after_last_sync_due = false;  // a last pass started; after-last-sync has not run
  norvoqel::Json user_cfg;
  std::vector<DiskRow> disk_part_info;
  norvoqel::Json remdisk_detail = norvoqel::Json::array();
  MountResult mount_res;
  bool need_print = true;
  int heart_beat_sleep_interval;

  AgentEnvironment environment_;
  std::unique_ptr<HeartBeat> heart_beat_;

  // The local status (status_file.h): a new step is written at once.
  void note_step(Step step);
  // "0:12:05" since `start` on the runtime's clock.
  std::string elapsed_text(norvoqel::Clock::TimePoint start);
  // Keeps the status and the journal's periodic line of a running copy.
  void note_copy_progress(const CopyFigures& figures);
  // The running path is copied whole, whatever rsync's last figure said
  // (an incremental pass with nothing to send says little).
  void note_path_copied();
  std::unique_ptr<StatusKeeper> status_;
  // An ERROR line that is not the operator's concern (a first start has no
  // state file yet): logged, but not kept as the status's last error.
  bool error_not_for_status_ = false;
  // When the copy of the running path next logs its progress.
  std::optional<norvoqel::Clock::TimePoint> next_progress_line_;
};

}  // namespace corvane_agent
