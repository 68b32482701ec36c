// The one object that owns a migration for the life of the process: the
// configuration, the console client, the heartbeat request and directive,
// the steps and their results.
//
// Construction reads the configuration and installs the termination
// handling; run() is the main task's body. Both must run inside the
// Runtime given in the environment; a fatal finding throws ProcessExit.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_agent/runtime.h"
#include "corvane_agent/task_metadata.h"
#include "corvane_agent/utils.h"
#include "norvoqel/heartbeat_request.h"
#include "norvoqel/json.h"
#include "norvoqel/process.h"

namespace corvane_agent {

// What the agent takes from its surroundings. Everything named here must
// outlive the Agent.
struct AgentEnvironment {
  Runtime& runtime;
  norvoqel::ProcessRunner& processes;
  std::filesystem::path work_dir;   // the agent's files are named relative to it
  std::optional<std::string> home;  // HOME, where the ssh key pair lives
};

class Agent {
 public:
  explicit Agent(AgentEnvironment environment);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The start-up sequence, then the state loop; returns when it ends.
  void run();

  // Logs the forced termination and sets `terminated`; the loops end at
  // their next check.
  void terminate_signal_handler(int signum);

  bool terminated = false;
  std::string migration_source_id;
  std::unique_ptr<norvoqel::HeartBeatRequest> heart_beat_request;
  std::unique_ptr<HeartBeatResponse> heart_beat_response;
  bool sync_finished = false;
  long long total_data_size = 0;
  double synced_data_size = 0;
  bool rsync_error = false;
  norvoqel::Json user_cfg;
  std::vector<DiskRow> disk_part_info;
  norvoqel::Json remdisk_detail = norvoqel::Json::array();
  norvoqel::Json mount_res = norvoqel::Json::object();
  bool need_print = true;
  int heart_beat_sleep_interval;

 private:
  std::filesystem::path path_of(std::string_view name) const { return environment_.work_dir / name; }
  void read_disk_struct();

  AgentEnvironment environment_;
};

}  // namespace corvane_agent
