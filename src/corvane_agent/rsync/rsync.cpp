#include "corvane_agent/rsync/rsync.h"

#include <sys/statvfs.h>

#include <csignal>
#include <utility>

#include "corvane_agent/rsync/copied_fraction.h"
#include "corvane_agent/rsync/progress_reader.h"
#include "corvane_agent/rsync/tree_fixups.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/child_text.h"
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
  long long tree_bytes = 0;  // the used size of the source file system
};

struct Rsync::Attempt {
  std::unique_ptr<StartedCommand> process;
  ProgressLines lines;
  bool ended = false;
  int returncode = 0;
  std::string errors;  // standard error, once ended

  // Whether the process has ended; reaps it the first time.
  bool poll() {
    if (!ended && process->ended()) {
      ended = true;
      CommandEnd end = process->end();
      returncode = end.status;
      errors = std::move(end.errors);
    }
    return ended;
  }
};

Rsync::Rsync(CommandRunner& runner, Runtime& runtime, const std::filesystem::path& work_dir, const TransferOrder& order,
             CopyPlan plan)
    : runner_(runner),
      runtime_(runtime),
      work_dir_(work_dir),
      plan_(std::move(plan)),
      host_keys_(order.host_keys),
      shared_(std::make_shared<Shared>()) {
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
  // The walk of the source (tree_scan.h) skips what the copy leaves out
  // by plain paths: the trees copied on their own, the operator's plain
  // custom excludes and, for the root, its runtime and mount trees.
  std::vector<std::string> plain = excludes.data_disk_paths;
  for (std::string line : excludes.custom_lines) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line.starts_with('/') && line.find_first_of("*?[ \t'\"\\") == std::string::npos) plain.push_back(line);
  }
  if (order.src_path == "/") {
    for (const char* runtime_tree : {"/proc", "/sys", "/dev", "/run", "/tmp", "/mnt", "/media"})
      plain.push_back(runtime_tree);
  }
  for (const std::string& path : plain) {
    // The root's excludes are absolute; another tree's are anchored at its top.
    skipped_.push_back(
        order.src_path == "/"
            ? path
            : (std::filesystem::path(order.src_path) / path.substr(path.starts_with('/') ? 1 : 0)).string());
  }
  target_ = RsyncTarget{order.src_path, order.dest_path,     order.dest_ip,     order.dest_root_user,
                        order.bwlimit,  std::move(excludes), order.remote_shell};
  target_.copy_options = plan_.features.options();
}

Rsync::~Rsync() { stop_and_reap(); }

norvoqel::Result<RsyncCommand> Rsync::commands() const {
  if (exclude_fault_) return norvoqel::fail("the custom exclude list cannot be read: " + *exclude_fault_);
  // The sparse giants are sent apart from rsync; left out, rsync's --delete
  // also leaves them alone on the destination.
  RsyncTarget target = target_;
  for (const SparseGiant& giant : scan_.giants) target.excludes.data_disk_paths.push_back("/" + giant.path);
  log::info("rsync cmd: {}", rsync_command_text(target));
  return rsync_command(target);
}

std::optional<std::string> Rsync::prepare() {
  if (rsync_target_fault(target_)) return std::nullopt;  // the command refuses it
  const FixupPlace place{target_.user, target_.dest_ip, target_.dest_path, target_.src_path, host_keys_};
  if (auto fault = clear_destination_flags(runner_, runtime_, place)) return fault;
  scan_ = scan_tree(target_.src_path, skipped_);
  for (const SparseGiant& giant : scan_.giants) {
    if (auto fault = send_sparse_giant(runner_, runtime_, place, giant)) return fault;
  }
  return std::nullopt;
}

std::optional<std::string> Rsync::start_sync() {
  if (plan_.tree_fixups) {
    if (auto fault = prepare()) return fault;
  }
  auto cmd = commands();
  if (!cmd) return cmd.error();
  return execute(*cmd);
}

std::optional<std::string> Rsync::after_copy() {
  if (!plan_.tree_fixups) return std::nullopt;
  const FixupPlace place{target_.user, target_.dest_ip, target_.dest_path, target_.src_path, host_keys_};
  return set_destination_flags(runner_, runtime_, work_dir_, place, scan_);
}

std::optional<std::string> Rsync::execute(const RsyncCommand& cmd) {
  auto process = runner_.start(
      cmd.argv, StartOptions{.directory = work_dir_, .output_limit = kOutputKept, .errors_limit = ERRORS_KEPT});
  if (!process) return process.error();
  auto attempt = std::make_shared<Attempt>();
  attempt->process = std::move(*process);
  attempt_ = attempt;
  struct statvfs stats {};
  if (statvfs(target_.src_path.c_str(), &stats) == 0) {
    shared_->tree_bytes = static_cast<long long>((stats.f_blocks - stats.f_bfree) * stats.f_frsize);
  }
  log::info("set stdout PIPE to nonblock");
  runtime_.spawn("update_sync_execute_info", [attempt, shared = shared_, &runtime = runtime_] {
    while (!attempt->poll()) {
      // Every byte that arrived is taken, and the figure rsync printed last
      // before a hold is shown while it is held. Each figure replaces the
      // one before, so only the newest of a pass is kept.
      StartedCommand& command = *attempt->process;
      attempt->lines.add(command.take_output());
      if (auto update = newest_progress(attempt->lines)) {
        shared->info = {copied_fraction(*update, shared->tree_bytes, shared->info.progress), update->speed};
      }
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

std::string Rsync::errors() const {
  return attempt_ && attempt_->ended ? norvoqel::text_from_child(attempt_->errors) : std::string();
}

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
