// An agent from registration on, in a runtime on the virtual clock, with a
// scripted console (a double of the console client) and scripted steps on
// the destination. Both write one shared transcript, so a test compares
// the order of requests and steps in one assertion.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane_agent/agent.h"
#include "corvane_agent/command_runner.h"
#include "corvane_agent/heart_beat.h"
#include "corvane_agent/migration_steps.h"
#include "norvoqel/console.h"
#include "support/fixture_host_probe.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"
#include "support/work_dir.h"

namespace corvane_test {

// A directive in the console's own spelling (camelCase keys).
nlohmann::ordered_json directive(const std::string& sync_status, const std::string& sub_task_id = "sub-1",
                                 const std::string& sync_type = "full");

// What the console answers. Every heartbeat or report is answered by
// `answer(seconds since start, request body)`, which gives the whole JSON
// body of the answer (usually {"taskMetadata": ...}).
struct ConsoleScript {
  std::function<nlohmann::ordered_json(long seconds, const nlohmann::ordered_json& body)> answer;
  nlohmann::ordered_json detail = {{"task", {{"desVolumeInfo", nlohmann::ordered_json::array()}}}};
  bool record = true;  // off for runs of hundreds of thousands of heartbeats
  // Called when the agent registers (which the script always accepts, as
  // source "src-1"); registration is neither counted nor recorded.
  std::function<void()> on_register = [] {};
  long heart_beats = 0;
  // SIGTERM is raised while this request is answered (1: the first status
  // report; heartbeats, reports and task details count alike); 0: never.
  long stop_during_request = 0;
  long requests = 0;
};

// The console's double: answers from the script, requests into the
// transcript.
class ScriptedConsole : public norvoqel::Console {
 public:
  ScriptedConsole(norvoqel::Clock& clock, ConsoleScript& script, std::vector<std::string>& transcript);

  norvoqel::QelResponse register_migration_source(const nlohmann::ordered_json& migration_request) override;
  norvoqel::QelResponse heart_beat(const norvoqel::HeartBeatRequest& request) override;
  norvoqel::QelResponse get_remdisk_info(const nlohmann::ordered_json& task_id) override;

 private:
  long seconds() const;
  // Counts a request; raises SIGTERM when it is the one to stop during.
  void answering();

  norvoqel::Clock& clock_;
  ConsoleScript& script_;
  std::vector<std::string>& transcript_;
};

// A heartbeat sender on a scripted console and the virtual clock, for tests
// of what sends heartbeats of its own.
struct ScriptedHeartBeat {
  VirtualClock clock;
  std::vector<std::string> transcript;
  ConsoleScript script;
  ScriptedConsole console{clock, script, transcript};
  norvoqel::HeartBeatRequest request{"src-1"};
  corvane_agent::HeartBeatResponse response;
  corvane_agent::HeartBeat heart_beat{request, response, console};
};

// "12s hb status=syncing finished=False err_log='' task_id=t-1 [mounting:sub-1:1.0]"
std::string summary(long seconds, const nlohmann::ordered_json& heart_beat_body);

// One attempt of a scripted transfer: the figures it shows at each check
// while it runs (none: it has ended at the first check), then its exit
// status. An attempt that cannot start has a start failure instead.
struct ScriptedAttempt {
  std::vector<corvane_agent::SyncExecuteInfo> progress = {};
  int returncode = 0;
  std::optional<std::string> start_failure = std::nullopt;
  // It offers the watch an end descriptor (Transfer::end_fd), ready from
  // the start, so the watch's pauses end at once; none: it offers none.
  bool signals_end = false;
  // What it wrote to standard error, handed out once it has ended.
  std::string errors = "";
};

// The destination steps' double: each call is written to the transcript.
// A transfer's attempts come from `attempts` (by source path, in order;
// beyond the script an attempt succeeds at once); boot repairs fail while
// `boot_failures` holds entries. With `real_transfers` the transfers are
// real rsyncs run from the agent's working directory (the runner and
// runtime are the harness's), still written to the transcript.
class ScriptedSteps : public corvane_agent::MigrationSteps {
 public:
  explicit ScriptedSteps(std::vector<std::string>& transcript) : transcript_(transcript) {}

  std::optional<corvane_agent::MountResult> mount(const corvane_agent::MountOrder& order) override;
  std::unique_ptr<corvane_agent::Transfer> transfer(const corvane_agent::TransferOrder& order) override;
  std::optional<long long> disk_used_size(const std::string& dir) override;
  void repair_boot(corvane_agent::Boot& boot, const corvane_agent::SrcToDest& src_to_dest) override;
  // A hook that ran is written as "hook NAME ARGS... -> RESULT".
  corvane_agent::HookOutcome run_hook(const corvane_agent::HookOrder& order) override;

  bool stop_in_mount = false;                        // a SIGTERM arrives during the mount step
  corvane_agent::MountResult mounted = two_disks();  // what the mount step leaves
  std::map<std::string, std::deque<ScriptedAttempt>> attempts;
  std::string transfer_err_msg;           // the transfers' error text
  std::map<std::string, long long> used;  // used sizes by path; absent: unreadable
  std::deque<std::string> boot_failures;  // err_log of each failing repair
  bool real_transfers = false;
  // Real transfers as the agent makes them: both ends probed at the first
  // copy of each path, and the work around rsync (sparse giants, flags).
  // Off: the command with -H -S -A -X and nothing around it.
  bool full_copy_plan = false;
  // The outcomes of the hooks run, in order; beyond them there is no hook.
  // With `real_hooks` the hooks of the agent's working directory run.
  std::deque<corvane_agent::HookOutcome> hook_outcomes;
  bool real_hooks = false;
  // Wraps each real transfer before the agent gets it (the benchmark times
  // it); none: the transfer as it is.
  std::function<std::unique_ptr<corvane_agent::Transfer>(std::unique_ptr<corvane_agent::Transfer>)> wrap_real;

  // Where real transfers run; set by AgentHarness::run.
  void use_for_real_transfers(corvane_agent::Runtime& runtime, const std::filesystem::path& work_dir) {
    runtime_ = &runtime;
    work_dir_ = work_dir;
  }

 private:
  static corvane_agent::MountResult two_disks();

  std::vector<std::string>& transcript_;
  corvane_agent::RealCommandRunner runner_;
  corvane_agent::Runtime* runtime_ = nullptr;
  std::filesystem::path work_dir_;
};

// Connects the agent to the real console client, for tests against the
// console simulator.
corvane_agent::ConsoleConnector real_console(norvoqel::Clock& clock);

class AgentHarness {
 public:
  AgentHarness();

  // Runs a new agent process; its start-up and registration are the same
  // every time and left out of the log and transcript. Returns its status.
  int run();
  // Raises SIGTERM once the virtual clock passes `seconds`.
  void terminate_at(long seconds);

  WorkDir dir;
  WorkDir home;  // the source's HOME, with the agent's public key
  FixtureHostProbe host;
  VirtualClock clock;
  // The clock run() uses; none: `clock`. Tests with real child processes
  // give a ScaledClock.
  norvoqel::Clock* run_clock = nullptr;
  LogCapture log;
  std::vector<std::string> transcript;
  ConsoleScript console;
  // The console client run() connects; none: the scripted `console`.
  corvane_agent::ConsoleConnector connect_console;
  ScriptedSteps steps{transcript};
};

}  // namespace corvane_test
