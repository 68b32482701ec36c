#include "corvane_agent/agent.h"

#include <csignal>

#include "corvane_agent/constants.h"
#include "norvoqel/exception.h"
#include "norvoqel/host_inventory.h"
#include "norvoqel/log.h"

namespace corvane_agent {

namespace log = norvoqel::log;
using norvoqel::ProcessExit;

namespace {

[[noreturn]] void exit_with_error(const std::string& message) {
  log::error("{}", message);
  throw ProcessExit{1};
}

}  // namespace

Agent::Agent(AgentEnvironment environment)
    : heart_beat_sleep_interval(HEART_BEAT_INIT_INTERVAL), environment_(std::move(environment)) {
  auto cfg = get_user_cfg(environment_.work_dir);
  if (!cfg) exit_with_error(cfg.error());
  user_cfg = std::move(*cfg);
  environment_.runtime.set_signal_callback([this](int signum) { terminate_signal_handler(signum); });
  Runtime::catch_signals({SIGINT, SIGHUP, SIGTERM, SIGQUIT});
}

void Agent::terminate_signal_handler(int signum) {
  log::warning("The agent is forcibly terminated and the migration process will exit, signum is: {}", signum);
  terminated = true;
}

void Agent::read_disk_struct() {
  const auto result = environment_.processes.run_shell(std::string(DISK_STRUCT_COMMAND), environment_.work_dir);
  if (!result) {
    log::warning("{}", result.error());
    return;
  }
  for (auto& row : parse_disk_struct_rows(result->output)) {
    disk_part_info.push_back(std::move(row));
    log::info("[agent]self.disk_part_info[{}]: {}", disk_part_info.size() - 1, disk_part_info.back());
  }
}

void Agent::run() {
  const auto version = read_text_file(path_of(VERSION_FILE));
  if (!version) exit_with_error(version.error());
  log::info("agent version:{}", *version);

  const std::string pf = norvoqel::platform_description(norvoqel::current_platform_facts());
  const auto os_type = norvoqel::get_os_type(pf, norvoqel::read_os_release_file);
  log::info("migrate souce platform:{},os_type:{}", pf, os_type);

  read_disk_struct();

  const auto access = get_ak_sk_host(environment_.work_dir);
  if (!access) exit_with_error(access.error());
}

void Agent::start_migration(const std::string& pf) {
  heart_beat_request = std::make_unique<norvoqel::HeartBeatRequest>(migration_source_id);
  heart_beat_response = std::make_unique<HeartBeatResponse>();
  heart_beat_ = std::make_unique<HeartBeat>(*heart_beat_request, *heart_beat_response, *client);
  environment_.runtime.spawn("heartbeat", [this] { start_heart_beat(*heart_beat_); });
  take_directive(send_task_status());
  reset_machine_state_by_local_file(directive().id_json(), *heart_beat_, pf);
  run_machine_state(*heart_beat_, pf);
}

norvoqel::QelResponse Agent::send_task_status() { return client->heart_beat(*heart_beat_request); }

void Agent::take_directive(const norvoqel::QelResponse& answer) {
  heart_beat_response->set_task_metadata(directive_of_answer(answer));
}

MigrationSteps& Agent::steps() {
  if (environment_.steps == nullptr) exit_with_error("this build of the agent cannot work on the destination");
  return *environment_.steps;
}

}  // namespace corvane_agent
