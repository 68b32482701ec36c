// The copy steps: one copy pass over every path of the mount result, one
// transfer per path with its retries, the watch that turns a transfer's
// progress into the heartbeat's figures and holds the transfer while the
// console says "stop", the boot repair after an incremental copy, and the
// settling report.
#include <algorithm>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "corvane_agent/agent.h"
#include "corvane_agent/constants.h"
#include "corvane_agent/operator_advice.h"
#include "corvane_agent/rsync/rsync_status.h"
#include "corvane_agent/source_paths.h"
#include "norvoqel/local_time.h"
#include "norvoqel/log.h"

namespace corvane_agent {

namespace log = norvoqel::log;
using norvoqel::Json;

namespace {

constexpr long long kDefaultRetryTimes = 3;
constexpr double kDefaultRetryInterval = 3;
constexpr double kWatchPause = 2;
constexpr long long kNoEstimate = NO_TIME_LEFT_ESTIMATE;

// A number of the configuration: the default when the key is absent; a
// warning and the default when it holds anything but a number.
double configured_number(const Json& cfg, const char* key, double fallback) {
  const auto found = cfg.find(key);
  if (found == cfg.end()) return fallback;
  if (found->is_number()) return found->get<double>();
  log::warning("user_cfg.json: \"{}\" is not a number; the default is used", key);
  return fallback;
}

BilingualText cannot_start_message(const std::string& src) {
  return {"The copy of " + src + " failed: rsync cannot start. See the agent's log, then retry on the console.",
          "复制 " + src + " 失败：rsync 无法启动。请查看 agent 日志，然后在控制台重试。"};
}

// How many of rsync's last lines a failed attempt logs.
constexpr size_t kErrorLinesLogged = 10;

// Judges an ended attempt of `src` by its status and what rsync wrote to
// standard error, and logs it: a status 24 as one warning, a failure with
// rsync's last lines.
RsyncJudgement judge_attempt(const std::string& src, const Transfer& transfer,
                             const std::set<std::string>& access_before) {
  const std::vector<std::string> lines = text_lines(transfer.errors());
  RsyncJudgement judged = judge_rsync_run(transfer.returncode(), lines, access_before);
  if (judged.status == 24) log::warning("{}", vanished_warning(src, judged));
  if (judged.verdict == RsyncVerdict::copied) return judged;
  const size_t first = lines.size() > kErrorLinesLogged ? lines.size() - kErrorLinesLogged : 0;
  for (size_t i = first; i < lines.size(); ++i) log::warning("rsync said: {}", lines[i]);
  return judged;
}

}  // namespace

void Agent::sync(const Json& sub_task_id) {
  const auto record = get_or_append_sub_task(std::string(step_value(Step::SYNCING)), sub_task_id);
  if (!before_last_sync(*record)) return;
  if (!_sync(*record)) return after_last_sync(false);
  post_sync(true, *record);
  // A copied tree waits for its boot repair, the next step, before the
  // hook after the last copy runs.
  if (rsync_error) after_last_sync(false);
}

void Agent::incremental_sync(const Json& sub_task_id) {
  const auto record = get_or_append_sub_task(std::string(step_value(Step::INCREMENTING)), sub_task_id);
  if (!before_last_sync(*record)) return;
  if (!_sync(*record)) return after_last_sync(false);
  bool booting_err = false;
  if (!rsync_error) {
    record->set_progress(0.99);
    record->set_end_time("");
    booting_err = _boot_disks();
  }
  post_sync(false, *record, booting_err);
  after_last_sync(!rsync_error && !booting_err);
}

long long Agent::disk_used_size(const std::string& dir) {
  const auto used = steps().disk_used_size(dir);
  if (!used) {
    log::warning("the used size of {} cannot be read; it counts as 0", dir);
    return 0;
  }
  return *used;
}

long long Agent::calc_total_data_size(const std::vector<std::string>& dirs) {
  log::info("calc total_data_size dirs: {}", dirs);
  long long total = 0;
  for (const std::string& dir : dirs) total += disk_used_size(dir);
  return total;
}

bool Agent::_sync(norvoqel::SubTask& sub_task) {
  rsync_error = false;
  const TaskMetadata& d = directive();
  require_sound_destination(d.dest_root_user.value_or(""), d.dest_ip.value_or(""));
  // A plan that names a path this machine does not have as its own is
  // wrong as a whole: nothing is copied, not even its sound paths, so that
  // no hours go into a copy the operator must redo once the plan is put
  // right. The console hears which items, and may retry.
  if (const auto refused = refused_copy_items(); !refused.empty()) {
    for (const std::string& fault : refused) log::error("the copy is refused: {}", fault);
    const std::string items = fmt::format("{}", fmt::join(refused, "; "));
    sub_task.err_msg_english = "The copy was refused, nothing was copied: " + items + ".";
    sub_task.err_msg_chinese = "复制被拒绝，未复制任何数据：" + items + "。";
    sub_task.set_end_time(now_text());
    rsync_error = true;
    return true;
  }
  const auto& paths = mount_res.src_to_dest.entries();
  std::vector<std::string> dirs;
  for (const auto& [src, dest] : paths) dirs.push_back(src);
  total_data_size = calc_total_data_size(dirs);

  const TransferOrder order{
      "", "", d.dest_ip.value_or(""), d.dest_root_user.value_or(""), d.bwlimit.value_or(0), std::nullopt};
  // A count below 1 still makes one attempt: a path never copied must not
  // count as copied.
  const long long retry_times =
      std::max(1LL, static_cast<long long>(configured_number(user_cfg, "rsync_retry_times", kDefaultRetryTimes)));
  const double retry_interval =
      std::max(0.0, configured_number(user_cfg, "rsync_retry_interval", kDefaultRetryInterval));
  norvoqel::Clock& clock = environment_.runtime.clock();
  const auto started = clock.now();

  std::vector<BilingualText> failures;  // the console's messages, a path each
  for (size_t i = 0; i < paths.size(); ++i) {
    const auto& [src, dest] = paths[i];
    log::info("src {} to dest: {}", src, dest);
    TransferOrder path_order = order;
    path_order.src_path = src;
    path_order.dest_path = dest;
    if (src == "/") {
      path_order.data_disk_mount_path = mount_res.data_disk_mount_point;
    } else if (auto nested = nested_left_out(src, mount_res); !nested.empty()) {
      path_order.data_disk_mount_path = std::move(nested);
    }
    rsync.reset();
    rsync = steps().transfer(path_order);

    std::set<std::string> access_before;  // paths that failed to be read or written in the attempt before
    for (long long attempt = 1; attempt <= retry_times; ++attempt) {
      if (stop_requested()) return false;
      bool copied = false;
      std::optional<RsyncJudgement> judged;
      if (const auto fault = rsync->start_sync()) {
        log::error("rsync cannot start: {}", *fault);
      } else {
        const auto start_time = clock.now();
        const long long used = disk_used_size(src);
        if (!wait_cur_sync_task_finished(used, start_time, *rsync, i, paths.size())) return false;
        judged = judge_attempt(src, *rsync, access_before);
        copied = judged->verdict == RsyncVerdict::copied;
        if (!copied) log::error("rsync error with code: {}", rsync->returncode());
        access_before = judged->access_failures;
        if (copied) {
          if (const auto unfinished = rsync->after_copy()) {
            log::error("the copy of {} is not finished: {}", src, *unfinished);
            copied = false;
            judged->verdict = RsyncVerdict::retry;
            judged->cause = {"the work after rsync failed: " + *unfinished, "rsync 之后的处理失败：" + *unfinished};
            judged->advice = {"Check the destination's disks and retry the task.", "请检查目标机的磁盘后重试任务。"};
          }
        }
      }
      if (copied) {
        note_path_copied();
        break;
      }
      const bool incurable = judged && judged->verdict == RsyncVerdict::end_path;
      if (incurable || attempt == retry_times) {
        if (incurable) {
          log::error("the copy of {} ends after {} attempts: another attempt cannot cure it", src, attempt);
        } else {
          log::error("final rsync error after {} times", retry_times);
        }
        rsync_error = true;
        failures.push_back(judged ? copy_failure_message(src, *judged) : cannot_start_message(src));
        break;
      }
      environment_.runtime.sleep(retry_interval);
    }
  }
  if (!failures.empty()) {
    sub_task.err_msg_english.clear();
    sub_task.err_msg_chinese.clear();
    for (const auto& failure : failures) {
      sub_task.err_msg_english += (sub_task.err_msg_english.empty() ? "" : " ") + failure.english;
      sub_task.err_msg_chinese += failure.chinese;
    }
  }
  sub_task.set_end_time(now_text());
  log::info("sync finish, start_time: {}, end_time: {}, progress: {}rsync_error: {}", sub_task.start_time,
            sub_task.end_time, sub_task.progress, rsync_error);
  log::info("the {} {} in {}: {} paths, {} bytes used on the source",
            sub_task.name == step_value(Step::SYNCING) ? "full copy" : "incremental copy",
            rsync_error ? "ended with a failed path" : "finished", elapsed_text(started), paths.size(),
            total_data_size);
  return true;
}

bool Agent::wait_cur_sync_task_finished(long long cur_disk_used_size, norvoqel::Clock::TimePoint start_time,
                                        Transfer& sync, size_t src_patch_index, size_t src_path_total_number) {
  auto& task_info = heart_beat_request->task_info;
  norvoqel::Clock& clock = environment_.runtime.clock();
  const double i = static_cast<double>(src_patch_index);
  const double n = static_cast<double>(src_path_total_number);
  bool paused = false;
  std::optional<norvoqel::Clock::TimePoint> held_since;
  next_progress_line_.reset();
  const std::string& path = mount_res.src_to_dest.entries()[src_patch_index].first;
  while (!sync.finished()) {
    if (stop_requested()) {
      sync.stop_and_reap();
      log::warning("the copy was stopped with the agent; the next start copies again");
      return false;
    }
    const SyncExecuteInfo info = sync.sync_execute_info();
    const double f = info.progress;
    synced_data_size += static_cast<double>(cur_disk_used_size) * f;
    const double overall = total_data_size == 0 ? 0 : synced_data_size / static_cast<double>(total_data_size);
    const long long elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - start_time).count();
    // Past 100 % rsync has nothing left to copy: no time is left either.
    const long long left_time =
        overall == 0 || f == 0
            ? kNoEstimate
            : std::max(0LL, static_cast<long long>(static_cast<double>(elapsed) / f - static_cast<double>(elapsed)));
    // Before the first progress line the console gets the number 0 for
    // speed and progress, an integer as it expects it.
    if (info.speed) {
      task_info.set_speed_left_time_progress(*info.speed, left_time, f);
    } else {
      task_info.set_speed_left_time_progress(0, left_time, 0);
    }
    double step_progress = (i + f) / n;
    if (f > 1.0) {
      log::info("unexpected progress of rsync cmd output: {}", f);
      step_progress = (i + 1.0) / n;
    }
    task_info.sub_task.back()->set_progress(step_progress);
    const CopyFigures figures{path, src_patch_index, src_path_total_number, f, info.speed, left_time};
    note_copy_progress(figures);

    const TaskMetadata& d = directive();
    if (d.sync_status_is(sync_status_suspend) && !paused) {
      sync.suspend();
      paused = true;
      held_since = clock.now();
      log::info(
          "rsync has been stopped: the console holds the copy of {} at {}%; it goes on when the console "
          "resumes it",
          copy_path_text(figures), fmt::format("{:.0f}", std::min(f, 1.0) * 100));
    }
    const bool go_on = d.sync_status_is(sync_status_syncing) || d.sync_status_is(sync_status_last_syncing);
    if (go_on && paused) {
      sync.resume();
      paused = false;
      log::info("rsync goes on: the console resumed the copy of {} after a hold of {}", copy_path_text(figures),
                elapsed_text(*held_since));
      task_info.set_status(
          std::string(d.sync_status_is(sync_status_last_syncing) ? sync_status_last_syncing : sync_status_syncing));
    }
    // Wakes at once when the transfer ends, so the next path or step does
    // not wait for the rest of the pause.
    environment_.runtime.wait(Until{.ended = sync.end_fd(), .seconds = kWatchPause});
  }
  return true;
}

void Agent::post_sync(bool full_sync, norvoqel::SubTask& sub_task, bool booting_err) {
  log::info("begin to post sync, full sync flag is: {}", full_sync);
  if (rsync_error || booting_err) {
    do_sync_error();
    log::error("rsync failed: {}", sub_task.err_msg_english);
    const TaskMetadata& d = directive();
    if (rsync_error) log::error("{}", copy_failure_advice(d.dest_root_user.value_or(""), d.dest_ip.value_or("")));
    return;
  }
  sub_task.set_progress(1.0);
  sub_task.set_end_time(now_text());
  if (full_sync) {
    sync_finished = true;
    return;
  }
  do_sync_finished();
  do_sync_waiting(true);
  log::info("finished incremental once, succ refresh req to logic kx");
}

}  // namespace corvane_agent
