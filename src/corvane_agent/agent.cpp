/*
 * Brings a migration from process start to its state loop and keeps the agent's local status
 * current on the way. The constructor loads the configuration and ties the runtime's signals and
 * the log to this object; run() then reads the disk rows, registers the source with them and
 * starts the heartbeat task beside the loop. Both work on one request and one directive, which is
 * replaced by the answer to each status report sent from here. A fatal finding leaves as
 * ProcessExit, while a stop is polled between the stages and ends the run through end_sync_task().
 */
#include "corvane_agent/agent.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvane_agent/config_warnings.h"
#include "corvane_agent/constants.h"
#include "corvane_agent/contact_noting_console.h"
#include "norvoqel/auth/qel_credentials.h"
#include "norvoqel/child_text.h"
#include "norvoqel/file_text.h"
#include "norvoqel/host_inventory.h"
#include "norvoqel/log.h"
#include "norvoqel/log_settings.h"
#include "norvoqel/migration_request.h"
#include "norvoqel/process_exit.h"
#include "norvoqel/qel_client_configuration.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

namespace log = norvoqel::log;
using norvoqel::ProcessExit;

namespace {

// Once the constructor has set the log observer, the line logged here also becomes the status's
// last error.
[[noreturn]] void exit_with_error(const std::string& message) {
  log::error("{}", message);
  throw ProcessExit{1};
}

// Without a row mounted at "/" (field 6 is the mount point) the
// registration names no system disk.
void warn_when_no_row_is_root(const std::vector<DiskRow>& rows) {
  // A row needs at least seven fields to have an index 6; shorter rows count as not being root,
  // and an empty list gives the warning too.
  if (std::ranges::any_of(rows, [](const DiskRow& row) { return row.size() > 6 && row[6] == "/"; })) return;
  log::warning(
      "the system disk cannot be described: no disk or partition is mounted at / (get_diskstruct.sh printed no row "
      "for it), so the migration will not carry the root file system");
}

}  // namespace

Agent::Agent(AgentEnvironment environment)
    : heart_beat_sleep_interval(HEART_BEAT_INIT_INTERVAL),
      environment_(std::move(environment)),
      status_(std::make_unique<StatusKeeper>(path_of(STATUS_FILE), environment_.runtime.clock())) {
  auto cfg = get_user_cfg(environment_.work_dir);
  // Throwing from the constructor means ~Agent does not run, so a configuration failure gets
  // neither an observer call nor the destructor's last status write.
  if (!cfg) exit_with_error(cfg.error());
  user_cfg = std::move(*cfg);
  for (const std::string& line : user_cfg_warnings(user_cfg, permission_bits(path_of("user_cfg.json")))) {
    log::warning("{}", line);
  }
  environment_.runtime.set_signal_callback([this](int signum) { terminate_signal_handler(signum); });
  // Last: once it is set nothing may throw, or the destructor that takes
  // it back would not run.
  norvoqel::log::set_observer([this](norvoqel::LogLevel level, std::string_view message) {
    if (level != norvoqel::LogLevel::error || error_not_for_status_) return;
    status_->status().last_error = std::string(message);
    status_->status().last_error_at = status_->now_text();
    status_->changed();
  });
}

Agent::~Agent() {
  // The observer holds `this`, so it is taken back before the members it uses are destroyed.
  norvoqel::log::set_observer(nullptr);
  status_->write_now();
}

void Agent::note_step(Step step) {
  AgentStatus& status = status_->status();
  const std::string value(step_value(step));
  // directive() dereferences heart_beat_response, which does not exist before start_migration().
  if (heart_beat_response) status.task_id = directive().id.value_or("");
  // A repeated step keeps its first step_since: SYNCING noted at 10:00 and again at 10:05 still
  // reads 10:00.
  if (status.step == value) return;
  status.step = value;
  status.step_since = status_->now_text();
  status_->write_now();
}

std::string Agent::elapsed_text(norvoqel::Clock::TimePoint start) {
  // The cast drops fractions of a second, so 725.9 seconds are passed on as 725.
  const auto elapsed = environment_.runtime.clock().now() - start;
  return duration_text(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

void Agent::note_path_copied() {
  AgentStatus& status = status_->status();
  status.copy_percent = 100;
  status.copy_time_left = 0;
  status_->changed();
}

void Agent::note_copy_progress(const CopyFigures& figures) {
  AgentStatus& status = status_->status();
  status.copy_path = copy_path_text(figures);
  // The fraction may exceed 1: 0.42 gives 42 percent, 1.03 is held at 100.
  status.copy_percent = std::min(figures.fraction, 1.0) * 100;
  status.copy_speed = figures.speed.value_or("");
  status.copy_time_left =
      figures.left_seconds >= NO_TIME_LEFT_ESTIMATE ? std::nullopt : std::optional<long long>(figures.left_seconds);
  status_->changed();
  const auto now = environment_.runtime.clock().now();
  // The first call only arms the timer, so no line is logged until COPY_PROGRESS_INTERVAL has
  // passed. Later deadlines count from the current time, so a late call logs one line and does not
  // catch up on missed ones.
  if (!next_progress_line_) {
    next_progress_line_ = now + norvoqel::seconds_duration(COPY_PROGRESS_INTERVAL);
  } else if (now >= *next_progress_line_) {
    log::info("{}", copy_progress_line(figures));
    next_progress_line_ = now + norvoqel::seconds_duration(COPY_PROGRESS_INTERVAL);
  }
}

void Agent::terminate_signal_handler(int signum) {
  log::warning("The agent is forcibly terminated and the migration process will exit, signum is: {}", signum);
  terminated = true;
}

bool Agent::stop_requested() {
  environment_.runtime.deliver_signals();
  return terminated;
}

// The working directory is passed as $1, not pasted into the command text, so spaces or quotes in
// it do not reach the shell's parser. If cd fails the script is not started, and exec makes the
// script's own exit status the one judged below.
void Agent::read_disk_struct() {
  // Run in the working directory; the script's notes on standard error
  // become log lines.
  const auto result =
      environment_.processes.run_captured({"/bin/sh", "-c", "cd \"$1\" && exec " + std::string(DISK_STRUCT_COMMAND),
                                           "get_diskstruct.sh", environment_.work_dir.string()});
  // Failing to run the command is not fatal here: disk_part_info stays as it was, and start-up
  // goes on to the registration.
  if (!result) {
    log::warning("{}", result.error());
    warn_when_no_row_is_root(disk_part_info);
    return;
  }
  // Logged before the refusal check below, which may end the process, so the script's own words
  // are in the log by then.
  for (const std::string& line : norvoqel::split_lines(norvoqel::text_from_child(result->error_output))) {
    if (!line.empty()) log::warning("{}", line);
  }
  // Rows are appended, so this is meant to run once per Agent; a second call would list the disks
  // twice in the registration body.
  for (auto& row : parse_disk_struct_rows(result->output)) {
    disk_part_info.push_back(std::move(row));
    log::info("[agent]self.disk_part_info[{}]: {}", disk_part_info.size() - 1, disk_part_info.back());
  }
  const DiskStructNotes notes = parse_disk_struct_notes(result->error_output);
  const auto allowed = user_cfg.find(COPY_ENCRYPTED_VOLUMES_DECRYPTED);
  // Only a boolean true allows it; a missing key or the text "true" does not.
  const bool decrypted_allowed = allowed != user_cfg.end() && *allowed == true;
  if (const auto refusal = disk_struct_refusal(result->status, notes, decrypted_allowed)) exit_with_error(*refusal);
  if (!notes.encrypted.empty()) {
    log::warning(
        "the encrypted volumes {} are copied decrypted: on the destination their data is no longer "
        "encrypted at rest, and the copy's crypttab entries for them are commented out",
        notes.encrypted);
  }
  warn_when_no_row_is_root(disk_part_info);
}

void Agent::run() {
  const auto version = norvoqel::read_text_file(path_of(VERSION_FILE), VERSION_FILE);
  if (!version) exit_with_error(version.error());
  log::info("agent version:{}", *version);

  const std::string pf = host().platform();
  const auto os_type = norvoqel::get_os_type(host());
  if (!os_type) exit_with_error(os_type.error());
  log::info("migrate souce platform:{},os_type:{}", pf, *os_type);

  read_disk_struct();
  if (stop_requested()) return end_sync_task();
  // Checked before registering, so a source that is refused here never appears on the console.
  if (const auto refusal = steps().check_source_tools()) exit_with_error(*refusal);

  register_source();
  start_migration(pf);
}

std::unique_ptr<norvoqel::Console> Agent::set_up_agent_client() {
  const auto access = get_ak_sk_host(environment_.work_dir);
  if (!access) exit_with_error(access.error());
  const norvoqel::QelClientConfiguration config{
      .credentials = std::make_shared<const norvoqel::QelCredentials>(access->ak, access->sk),
      .endpoint = access->host,
      .retry_policy = std::make_shared<const norvoqel::BackOffRetryPolicy>(
          CONSOLE_RETRIES, CONSOLE_RETRY_MAX_DELAY_MILLIS, CONSOLE_RETRY_BASE_MILLIS)};
  // The rest of the agent uses the console through this wrapper, so heartbeats and status reports
  // share the one callback.
  return std::make_unique<ContactNotingConsole>(environment_.connect_console(config), [this] {
    status_->status().last_console_contact = status_->now_text();
    status_->changed();
  });
}

void Agent::register_source() {
  client = set_up_agent_client();
  migration_source_id = register_migration_source(*client);
  // Read again only to name the host in the log line; a failure now prints "?" and does not end
  // the agent.
  const auto access = get_ak_sk_host(environment_.work_dir);
  log::info("registered with the console {} as migration source {}", access ? access->host : std::string("?"),
            migration_source_id);
  status_->status().source_id = migration_source_id;
  status_->write_now();
}

std::string Agent::register_migration_source(norvoqel::Console& agent_client) {
  const auto request = norvoqel::build_migration_request(disk_part_info, host());
  if (!request) exit_with_error(request.error());
  const norvoqel::QelResponse response = agent_client.register_migration_source(request->jsonable());
  const norvoqel::Json& success = response.get("success");
  // A null `success` is a refusal just like false; any other value goes on to the id check.
  if (success.is_null() || success == false) {
    log::error("register source error: {}", response.get("err_msg"));
    throw ProcessExit{1};
  }
  const norvoqel::Json& id = response.get("migration_source_id");
  // Checked first because get<std::string>() throws on a value that is not a string.
  if (!id.is_string()) {
    exit_with_error(
        fmt::format("the console accepted the registration but its answer holds no migration source id "
                    "(migration_source_id: {}); check the console and start the agent again",
                    norvoqel::log_text(id)));
  }
  return id.get<std::string>();
}

void Agent::start_migration(const std::string& pf) {
  if (stop_requested()) return end_sync_task();
  // The order matters: HeartBeat takes references to the request, the directive holder and the
  // client, so all three must exist before it and before its task is spawned.
  heart_beat_request = std::make_unique<norvoqel::HeartBeatRequest>(migration_source_id);
  heart_beat_response = std::make_unique<HeartBeatResponse>();
  heart_beat_ = std::make_unique<HeartBeat>(*heart_beat_request, *heart_beat_response, *client);
  environment_.runtime.spawn("heartbeat", [this] { start_heart_beat(*heart_beat_); });
  // The restore below looks up the machine-state file by task id, so the console's first directive
  // has to be in place before it.
  take_directive(send_task_status());
  if (stop_requested()) return end_sync_task();
  // Must come before the loop, which would otherwise start again at MOUNTING. For a task already
  // finished it throws ProcessExit with status 0.
  reset_machine_state_by_local_file(directive().id, *heart_beat_, pf);
  run_machine_state(*heart_beat_, pf);
}

norvoqel::QelResponse Agent::send_task_status() { return client->heart_beat(*heart_beat_request); }

void Agent::take_directive(const norvoqel::QelResponse& answer) {
  heart_beat_response->set_task_metadata(directive_of_answer(answer));
}

}  // namespace corvane_agent
