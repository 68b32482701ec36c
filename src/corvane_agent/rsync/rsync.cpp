#include "corvane_agent/rsync/rsync.h"

#include <csignal>
#include <utility>

#include "corvane_agent/rsync/progress_reader.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/log.h"

namespace corvane_agent {

namespace log = norvoqel::log;

// Pauses of the reader after every pass: until rsync has written or ended,
// but at most kQuietPause; without those signals (a runner that offers
// none), kReadPause; while the process is held, kHeldPause.
constexpr double kQuietPause = 1;
constexpr double kReadPause = 0.01;
constexpr double kHeldPause = 1;
// What the drain keeps of rsync's output while the reader is held up: the
// newest lines, far more than one progress update.
constexpr size_t kOutputKept = 64 * 1024;

struct Rsync::Shared {
  SyncExecuteInfo info;
  bool pause = false;
};

struct Rsync::Attempt {
  std::unique_ptr<StartedCommand> process;
  ProgressLines lines;
  bool ended = false;
  int returncode = 0;

  // Whether the process has ended; reaps it the first time.
  bool poll() {
    if (!ended && process->ended()) {
      ended = true;
      returncode = process->end().status;
    }
    return ended;
  }
};

Rsync::Rsync(CommandRunner& runner, Runtime& runtime, const std::filesystem::path& work_dir, const TransferOrder& order)
    : runner_(runner), runtime_(runtime), work_dir_(work_dir), shared_(std::make_shared<Shared>()) {
  auto custom = read_custom_exclude_lines(work_dir / CUSTOM_EXCLUDE_CFG_PATH);
  if (!custom) {
    exclude_fault_ = custom.error();
    log::error("the custom exclude list cannot be read: {}", custom.error());
  }
  log::info("rsync data_disk_mount_path: {}", order.data_disk_mount_path);
  ExcludeList excludes =
      make_exclude_list(custom ? std::move(*custom) : std::vector<std::string>{}, order.data_disk_mount_path);
  // The agent's own directory (its configuration, keys and state) must not
  // reach the destination: started there, a copied agent would take up the
  // migration of the machine it runs on.
  if (order.src_path == "/" && work_dir.is_absolute() && work_dir != "/") {
    excludes.data_disk_paths.push_back(work_dir.lexically_normal().string());
  }
  exclude_paths_ = excludes.exclude_paths();
  log::info("exclude_paths: {}", exclude_paths_);
  target_ = RsyncTarget{order.src_path,       order.dest_path, order.dest_ip,
                        order.dest_root_user, order.bwlimit,   std::move(excludes)};
}

Rsync::~Rsync() { stop_and_reap(); }

norvoqel::Result<RsyncCommand> Rsync::commands() const {
  if (exclude_fault_) return norvoqel::fail("the custom exclude list cannot be read: " + *exclude_fault_);
  log::info("rsync cmd: {}", rsync_command_text(target_));
  return rsync_command(target_);
}

std::optional<std::string> Rsync::start_sync() {
  auto cmd = commands();
  if (!cmd) return cmd.error();
  return execute(*cmd);
}

std::optional<std::string> Rsync::execute(const RsyncCommand& cmd) {
  auto process = runner_.start(
      cmd.argv, StartOptions{.inherit_errors = true, .directory = work_dir_, .output_limit = kOutputKept});
  if (!process) return process.error();
  auto attempt = std::make_shared<Attempt>();
  attempt->process = std::move(*process);
  attempt_ = attempt;
  log::info("set stdout PIPE to nonblock");
  runtime_.spawn("update_sync_execute_info", [attempt, shared = shared_, &runtime = runtime_] {
    while (!attempt->poll()) {
      // Every byte that arrived is taken, and the figure rsync printed last
      // before a hold is shown while it is held. Each figure replaces the
      // one before, so only the newest of a pass is kept.
      StartedCommand& command = *attempt->process;
      attempt->lines.add(command.take_output());
      if (auto update = newest_progress(attempt->lines)) shared->info = {update->progress, update->speed};
      if (shared->pause) {
        // The copy's watch logs the hold once, when it starts and ends.
        runtime.sleep(kHeldPause);
        continue;
      }
      if (command.output_fd() < 0 && command.end_fd() < 0) {
        runtime.sleep(kReadPause);
        continue;
      }
      runtime.wait(Until{.readable = command.output_fd(), .ended = command.end_fd(), .seconds = kQuietPause});
    }
  });
  return std::nullopt;
}

int Rsync::end_fd() const { return attempt_ && !attempt_->ended ? attempt_->process->end_fd() : -1; }

bool Rsync::finished() { return !attempt_ || attempt_->poll(); }

bool Rsync::is_running() { return !finished(); }

int Rsync::returncode() const { return attempt_ ? attempt_->returncode : 0; }

SyncExecuteInfo Rsync::sync_execute_info() const { return shared_->info; }

void Rsync::suspend() {
  if (!is_running()) return;
  attempt_->process->signal(SIGSTOP);
  shared_->pause = true;
}

void Rsync::resume() {
  if (attempt_) attempt_->process->signal(SIGCONT);
  shared_->pause = false;
}

void Rsync::stop_sync() {
  if (is_running()) {
    attempt_->process->signal(SIGTERM);
    // A held rsync acts on SIGTERM only once it may run again.
    if (shared_->pause) resume();
  }
  log::warning(
      "The rsync is exited and the sync progress is stopped, if you want to resume the sync progress, please do not "
      "exit the agent");
}

void Rsync::stop_and_reap() {
  if (!is_running()) return;
  stop_sync();
  norvoqel::Clock& clock = runtime_.clock();
  const auto deadline = clock.now() + norvoqel::seconds_duration(STOP_WAIT_SECONDS);
  while (!finished() && clock.now() < deadline) clock.wait_for(norvoqel::seconds_duration(0.05));
  if (finished()) return;
  log::warning("rsync did not end within {} seconds of SIGTERM; it is killed", STOP_WAIT_SECONDS);
  attempt_->process->signal(SIGKILL);
  while (!finished()) clock.wait_for(norvoqel::seconds_duration(0.05));
}

}  // namespace corvane_agent
