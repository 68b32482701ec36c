#include "support/agent_harness.h"

#include <csignal>

#include <fmt/format.h>

#include "norvoqel/log.h"
#include "norvoqel/qel_response.h"

namespace corvane_test {

using Json = nlohmann::ordered_json;

namespace {

long whole_seconds(norvoqel::Clock::Duration duration) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// The answer as the client hands it over: one attribute per top-level key,
// keys normalised.
norvoqel::QelResponse response_of(const Json& body) {
  const Json attributes = norvoqel::dict_to_python_object(body);
  norvoqel::QelResponse response;
  for (const auto& [name, value] : attributes.items()) response.set(name, value);
  return response;
}

}  // namespace

Json directive(const std::string& sync_status, const std::string& sub_task_id, const std::string& sync_type) {
  return {{"id", "t-1"},           {"subTaskId", sub_task_id}, {"started", true},
          {"error", false},        {"retry", false},           {"exit", false},
          {"bwlimit", 0},          {"destIp", "10.0.0.9"},     {"destRootUser", "root"},
          {"diskToTrans", Json::array()}, {"syncStatus", sync_status}, {"syncType", sync_type}};
}

std::string summary(long seconds, const Json& body) {
  const Json& info = body["task_info"];
  std::string records;
  for (const auto& record : info["sub_task"]) {
    if (!records.empty()) records += ", ";
    records += fmt::format("{}:{}:{}", record["name"].get<std::string>(), norvoqel::log_text(record["sub_task_id"]),
                           norvoqel::log_text(record["progress"]));
  }
  return fmt::format("{}s hb status={} finished={} err_log={} task_id={} [{}]", seconds,
                     norvoqel::log_text(info["status"]), norvoqel::log_text(info["finished"]),
                     norvoqel::py_repr(info["err_log"]), norvoqel::log_text(info["task_id"]), records);
}

ScriptedConsole::ScriptedConsole(norvoqel::Clock& clock, ConsoleScript& script, std::vector<std::string>& transcript)
    : norvoqel::AgentClient(norvoqel::QelClientConfiguration{}, clock),
      clock_(clock),
      script_(script),
      transcript_(transcript) {}

long ScriptedConsole::seconds() const { return whole_seconds(clock_.now() - norvoqel::Clock::TimePoint{}); }

void ScriptedConsole::answering() {
  if (++script_.requests == script_.stop_during_request) std::raise(SIGTERM);
}

norvoqel::QelResponse ScriptedConsole::heart_beat(const norvoqel::HeartBeatRequest& request) {
  ++script_.heart_beats;
  const Json body = request.jsonable();
  if (script_.record) transcript_.push_back(summary(seconds(), body));
  answering();
  return response_of(script_.answer(seconds(), body));
}

norvoqel::QelResponse ScriptedConsole::get_remdisk_info(const Json& task_id) {
  transcript_.push_back(fmt::format("{}s detail {}", seconds(), norvoqel::log_text(task_id)));
  answering();
  return response_of(script_.detail);
}

std::optional<corvane_agent::MountResult> ScriptedSteps::mount(const corvane_agent::MountOrder& order) {
  transcript_.push_back(fmt::format("mount {}@{} volumes={}", order.dest_root_user, order.dest_ip,
                                    norvoqel::log_text(corvane_agent::volume_items_json(order.volumes))));
  if (stop_in_mount) {
    std::raise(SIGTERM);
    if (order.stop_requested()) return std::nullopt;
  }
  corvane_agent::MountResult result;
  result.src_to_dest.set("/", "/mnt/sysdisk");
  result.src_to_dest.set("/data", "/mnt/datadisk1");
  result.data_disk_mount_point = {"/data"};
  return result;
}

corvane_agent::CopyOutcome ScriptedSteps::copy(const corvane_agent::CopyOrder& order) {
  transcript_.push_back(fmt::format("copy {}", norvoqel::log_text(corvane_agent::mount_result_json(order.mount_res))));
  if (copy_failures.empty()) return {};
  corvane_agent::CopyOutcome failed{true, copy_failures.front()};
  copy_failures.pop_front();
  return failed;
}

corvane_agent::StepError ScriptedSteps::repair_boot(const corvane_agent::Boot& boot,
                                                   const corvane_agent::SrcToDest& src_to_dest) {
  transcript_.push_back(
      fmt::format("boot {} {}", boot.platform, norvoqel::log_text(corvane_agent::src_to_dest_json(src_to_dest))));
  if (boot_failures.empty()) return {};
  corvane_agent::StepError failed{true, boot_failures.front()};
  boot_failures.pop_front();
  return failed;
}

AgentHarness::AgentHarness() {
  dir.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "ak", "sk": "sk"})");
}

int AgentHarness::run() {
  corvane_agent::Runtime runtime(clock);
  norvoqel::RealProcessRunner processes;
  norvoqel::RealHostProbe host(processes, std::nullopt);
  corvane_agent::AgentEnvironment environment{runtime, processes, dir.path(), std::nullopt, host, steps};
  std::optional<corvane_agent::Agent> agent;
  return runtime.run([&] {
    agent.emplace(environment);
    agent->client = std::make_unique<ScriptedConsole>(clock, console, transcript);
    agent->migration_source_id = "src-1";
    agent->start_migration("linux-test");
  });
}

void AgentHarness::terminate_at(long seconds) {
  clock.on_wait([this, seconds, sent = false](norvoqel::Clock::Duration) mutable {
    if (sent || whole_seconds(clock.elapsed()) < seconds) return;
    sent = true;
    std::raise(SIGTERM);
  });
}

}  // namespace corvane_test
