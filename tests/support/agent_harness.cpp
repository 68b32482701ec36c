#include "support/agent_harness.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include "corvane_agent/rsync/copy_probe.h"
#include "corvane_agent/rsync/rsync.h"
#include "norvoqel/agent_client.h"
#include "norvoqel/log.h"
#include "norvoqel/qel_response.h"

namespace corvane_test {

using Json = nlohmann::ordered_json;

namespace {

// Truncates towards zero: 1999 ms counts as 1 second.
long whole_seconds(norvoqel::Clock::Duration duration) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(duration).count());
}

// The answer as the client hands it over: one attribute per top-level key,
// keys normalised.
norvoqel::QelResponse response_of(const Json& body) {
  // Kept in a named variable because items() only refers to the object it walks; over a temporary,
  // the loop would read a destroyed value.
  const Json attributes = norvoqel::dict_to_python_object(body);
  norvoqel::QelResponse response;
  for (const auto& [name, value] : attributes.items()) response.set(name, value);
  return response;
}

}  // namespace

// Each inner pair starts with a string, so the JSON library builds an object, not an array of
// arrays.
Json directive(const std::string& sync_status, const std::string& sub_task_id, const std::string& sync_type) {
  return {{"id", "t-1"},
          {"subTaskId", sub_task_id},
          {"started", true},
          {"error", false},
          {"retry", false},
          {"exit", false},
          {"bwlimit", 0},
          {"destIp", "10.0.0.9"},
          {"destRootUser", "root"},
          {"diskToTrans", Json::array()},
          {"syncStatus", sync_status},
          {"syncType", sync_type}};
}

std::string summary(long seconds, const Json& body) {
  // The body is const, so [] cannot add a missing key: task_info and the fields read below must be
  // present.
  const Json& info = body["task_info"];
  std::string records;
  for (const auto& record : info["sub_task"]) {
    if (!records.empty()) records += ", ";
    records += fmt::format("{}:{}:{}", record["name"].get<std::string>(), norvoqel::log_text(record["sub_task_id"]),
                           norvoqel::log_text(record["progress"]));
  }
  // err_log goes through py_repr so that an empty text stays visible as ''.
  return fmt::format("{}s hb status={} finished={} err_log={} task_id={} [{}]", seconds,
                     norvoqel::log_text(info["status"]), norvoqel::log_text(info["finished"]),
                     norvoqel::py_repr(info["err_log"]), norvoqel::log_text(info["task_id"]), records);
}

ScriptedConsole::ScriptedConsole(norvoqel::Clock& clock, ConsoleScript& script, std::vector<std::string>& transcript)
    : clock_(clock), script_(script), transcript_(transcript) {}

// The callback runs before the answer is handed over, so whatever the agent logs on receiving it
// comes after the harness has trimmed the log.
norvoqel::QelResponse ScriptedConsole::register_migration_source(const Json&) {
  script_.on_register();
  return response_of({{"success", true}, {"migrationSourceId", "src-1"}});
}

// Measured from the clock's zero point, not from this console's construction, so a later console
// on the same clock does not restart the count.
long ScriptedConsole::seconds() const { return whole_seconds(clock_.now() - norvoqel::Clock::TimePoint{}); }

void ScriptedConsole::answering() {
  // Counted before comparing, and compared for equality, so the signal is raised once: with 3, the
  // first two requests pass and the third raises it. The handler must already be installed, or the
  // signal would end the test process.
  if (++script_.requests == script_.stop_during_request) std::raise(SIGTERM);
}

// The line is recorded before the signal is raised, so an interrupted request still shows. The
// agent gets its normal answer even then.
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
  // The mount line is already written, so a stopped mount shows too. The step gives up only if the
  // order itself reports the stop; otherwise it completes as usual.
  if (stop_in_mount) {
    std::raise(SIGTERM);
    if (order.stop_requested()) return std::nullopt;
  }
  return mounted;
}

// The system disk appears only in the mapping, while /data is also listed as a data disk mount
// point.
corvane_agent::MountResult ScriptedSteps::two_disks() {
  corvane_agent::MountResult result;
  result.src_to_dest.set("/", "/mnt/sysdisk");
  result.src_to_dest.set("/data", "/mnt/datadisk1");
  result.data_disk_mount_point = {"/data"};
  return result;
}

namespace {

// Writes what the copy pass does with it into the transcript: each start
// as "copy / to /mnt/sysdisk ...", then "suspend /", "resume /", "stop /",
// "reap /", "exit / 23" (a failed attempt's end).
class ScriptedTransfer : public corvane_agent::Transfer {
 public:
  // The attempts are held by reference: popping one here also removes it for a later transfer of
  // the same source path.
  ScriptedTransfer(std::string src, std::string shown, std::deque<ScriptedAttempt>& attempts, std::string err_msg,
                   std::vector<std::string>& transcript)
      : src_(std::move(src)),
        shown_(std::move(shown)),
        attempts_(attempts),
        err_msg_(std::move(err_msg)),
        transcript_(transcript) {}

  std::optional<std::string> start_sync() override {
    transcript_.push_back(shown_);
    current_ = ScriptedAttempt{};
    if (!attempts_.empty()) {
      current_ = std::move(attempts_.front());
      attempts_.pop_front();
    }
    if (current_.start_failure) return current_.start_failure;
    started_ = true;
    ended_ = false;
    checks_ = 0;
    return std::nullopt;
  }
  bool finished() override {
    if (!started_) return true;
    // Each check while it runs shows the next figures.
    if (checks_ < current_.progress.size()) {
      info_ = current_.progress[checks_++];
      return false;
    }
    if (!ended_) {
      ended_ = true;
      if (current_.returncode != 0) transcript_.push_back(fmt::format("exit {} {}", src_, current_.returncode));
    }
    return true;
  }
  bool is_running() override { return !finished(); }
  int returncode() const override { return current_.returncode; }
  corvane_agent::SyncExecuteInfo sync_execute_info() const override { return info_; }
  void suspend() override { transcript_.push_back("suspend " + src_); }
  void resume() override { transcript_.push_back("resume " + src_); }
  void stop_sync() override { transcript_.push_back("stop " + src_); }
  void stop_and_reap() override {
    transcript_.push_back("reap " + src_);
    started_ = false;
  }
  const std::string& err_msg() const override { return err_msg_; }
  std::string errors() const override { return ended_ ? current_.errors : std::string(); }
  int end_fd() const override { return current_.signals_end ? end_pipe_.get() : -1; }

 private:
  // A pipe's read end whose writer is gone: always readable.
  struct EndedPipe {
    int fd = -1;
    EndedPipe() {
      int fds[2];
      // On failure fd stays -1, which end_fd passes on as no descriptor.
      if (pipe2(fds, O_CLOEXEC) != 0) return;
      close(fds[1]);
      fd = fds[0];
    }
    ~EndedPipe() {
      if (fd >= 0) close(fd);
    }
    int get() const { return fd; }
  };

  std::string src_;
  std::string shown_;
  std::deque<ScriptedAttempt>& attempts_;
  std::string err_msg_;
  std::vector<std::string>& transcript_;
  ScriptedAttempt current_;
  bool started_ = false;
  bool ended_ = false;
  size_t checks_ = 0;
  corvane_agent::SyncExecuteInfo info_;
  EndedPipe end_pipe_;
};

}  // namespace

std::unique_ptr<corvane_agent::Transfer> ScriptedSteps::transfer(const corvane_agent::TransferOrder& order) {
  std::string shown = fmt::format("copy {} to {}", order.src_path, order.dest_path);
  if (order.data_disk_mount_path) shown += " without " + norvoqel::log_text(*order.data_disk_mount_path);
  if (order.bwlimit != 0) shown += fmt::format(" bwlimit={}", order.bwlimit);
  if (real_transfers) {
    transcript_.push_back(shown);
    corvane_agent::CopyPlan plan;
    if (full_copy_plan) plan = {corvane_agent::probe_copy_features(runner_, *runtime_, work_dir_, order), true};
    auto real = std::make_unique<corvane_agent::Rsync>(runner_, *runtime_, work_dir_, order, plan);
    if (wrap_real) return wrap_real(std::move(real));
    return real;
  }
  return std::make_unique<ScriptedTransfer>(order.src_path, shown, attempts[order.src_path], transfer_err_msg,
                                            transcript_);
}

std::optional<long long> ScriptedSteps::disk_used_size(const std::string& dir) {
  const auto found = used.find(dir);
  if (found == used.end()) return std::nullopt;
  return found->second;
}

void ScriptedSteps::repair_boot(corvane_agent::Boot& boot, const corvane_agent::SrcToDest& src_to_dest) {
  transcript_.push_back(
      fmt::format("boot {} {}", boot.platform, norvoqel::log_text(corvane_agent::src_to_dest_json(src_to_dest))));
  // Decided before the pop below. With one entry, the first repair fails with that text and the
  // second succeeds, clearing err_log.
  boot.err = !boot_failures.empty();
  boot.err_log = boot.err ? boot_failures.front() : "";
  if (boot.err) boot_failures.pop_front();
}

corvane_agent::HookOutcome ScriptedSteps::run_hook(const corvane_agent::HookOrder& order) {
  using Result = corvane_agent::HookOutcome::Result;
  corvane_agent::HookOutcome outcome;
  if (real_hooks) {
    outcome = corvane_agent::run_hook(runner_, *runtime_, work_dir_, order);
  } else if (!hook_outcomes.empty()) {
    outcome = std::move(hook_outcomes.front());
    hook_outcomes.pop_front();
  }
  if (outcome.result != Result::absent) {
    static constexpr const char* kResults[] = {"absent", "succeeded", "failed", "stopped"};
    transcript_.push_back(fmt::format("hook {} {} -> {}", order.name, fmt::join(order.arguments, " "),
                                      kResults[static_cast<int>(outcome.result)]));
  }
  return outcome;
}

// The clock is captured by reference and must outlive the connector.
corvane_agent::ConsoleConnector real_console(norvoqel::Clock& clock) {
  return [&clock](const norvoqel::QelClientConfiguration& config) {
    return std::make_unique<norvoqel::AgentClient>(config, clock);
  };
}

// Files are written once, at construction, so a test can replace them before run(), and later runs
// see what earlier ones left.
AgentHarness::AgentHarness() {
  dir.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "ak", "sk": "sk"})");
  dir.write("VERSION", "0.1.0\n");
  dir.write("get_diskstruct.sh", "echo '/dev/vda 42949672960 /dev/vda2 41874882560 part xfs /'\n");
  home.write(".ssh/id_rsa.pub", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 root@source-host\n");
  host.home_dir = home.path().string();
  host.platform_text = "linux-test";
}

int AgentHarness::run() {
  // Comes first, so that a SIGTERM raised by a script finds the handler in place.
  corvane_agent::Runtime::catch_termination_signals();
  norvoqel::Clock& run_on = run_clock ? *run_clock : clock;
  corvane_agent::Runtime runtime(run_on);
  steps.use_for_real_transfers(runtime, dir.path());
  norvoqel::RealProcessRunner processes;
  // Marks where this run's log begins. If an earlier run left 40 lines, registration drops those
  // from index 40 on and keeps the earlier ones. The on_register set below replaces one a test had
  // set.
  const size_t start_up_log = log.lines().size();
  console.on_register = [this, start_up_log] { log.forget_from(start_up_log); };
  corvane_agent::AgentEnvironment environment{runtime, processes, dir.path(),     std::nullopt,
                                              host,    steps,     connect_console};
  if (!environment.connect_console) {
    environment.connect_console = [this, &run_on](const norvoqel::QelClientConfiguration&) {
      return std::make_unique<ScriptedConsole>(run_on, console, transcript);
    };
  }
  // Declared outside the lambda so the agent lives until runtime.run returns, and after the
  // runtime so it is destroyed before it. It is built inside, so its start-up also runs under the
  // runtime.
  std::optional<corvane_agent::Agent> agent;
  return runtime.run([&] {
    agent.emplace(environment);
    agent->run();
  });
}

void AgentHarness::terminate_at(long seconds) {
  // Checked only when the virtual clock waits, so it has no effect on a run that uses another
  // run_clock. With 10, a wait at 9.9 s does nothing and the first at 10 s or later raises the
  // signal; `sent` prevents a second one.
  clock.on_wait([this, seconds, sent = false](norvoqel::Clock::Duration) mutable {
    if (sent || whole_seconds(clock.elapsed()) < seconds) return;
    sent = true;
    std::raise(SIGTERM);
  });
}

}  // namespace corvane_test
