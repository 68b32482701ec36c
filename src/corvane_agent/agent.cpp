#include "corvane_agent/agent.h"

#include <csignal>

#include "corvane_agent/constants.h"
#include "norvoqel/exception.h"
#include "norvoqel/os_type.h"
#include "norvoqel/platform_description.h"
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
  const auto os_type = norvoqel::os_type_of(pf, norvoqel::read_os_release_file);
  if (!os_type) exit_with_error(os_type.error());
  log::info("migrate souce platform:{},os_type:{}", pf, *os_type);

  read_disk_struct();

  const auto access = get_ak_sk_host(environment_.work_dir);
  if (!access) exit_with_error(access.error());
}

}  // namespace corvane_agent
