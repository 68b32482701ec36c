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
#include "norvoqel/agent_client.h"
#include "norvoqel/heartbeat_request.h"
#include "norvoqel/host_probe.h"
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
  norvoqel::HostProbe* host = nullptr;  // the source's facts; null: this machine's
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

  // Start-up steps 5 and 6: builds the console client and registers the
  // source, setting `client` and `migration_source_id`. Ends the process
  // with status 1 when the body cannot be built or the console refuses.
  void register_source();
  // Sends the registration body built from `disk_part_info`; returns the
  // migration source id of the console's answer.
  std::string register_migration_source(norvoqel::AgentClient& agent_client);

  bool terminated = false;
  std::string migration_source_id;
  std::unique_ptr<norvoqel::AgentClient> client;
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
  std::unique_ptr<norvoqel::AgentClient> set_up_agent_client();
  norvoqel::HostProbe& host();

  AgentEnvironment environment_;
  std::unique_ptr<norvoqel::HostProbe> this_host_;  // when the environment names no probe
};

}  // namespace corvane_agent
