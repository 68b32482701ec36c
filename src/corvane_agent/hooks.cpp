/*
 * Checks an operator's hook file, runs it under a time limit and turns its end into one outcome.
 * The file and its directory are first reduced to plain facts, which a separate function judges
 * without touching the disk. The run then loops between draining output, testing for a stop
 * request, testing the deadline and pausing. Whichever way the loop ends, the process has ended
 * before its final output and status are collected, and the kept lines are logged and returned.
 */
#include "corvane_agent/hooks.h"

#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

#include "corvane_agent/output_drain.h"
#include "corvane_agent/runtime.h"
#include "norvoqel/child_text.h"
#include "norvoqel/log.h"

namespace corvane_agent {

namespace log = norvoqel::log;

namespace {

// What a hook keeps of each of its streams: the newest lines.
constexpr size_t kHookOutputKept = 64 * 1024;

// lstat does not follow a symbolic link, so a link is reported as itself and can be refused.
// `error` is written only on failure, and the initializers follow the field order of FileFacts.
std::optional<FileFacts> facts_of(const std::filesystem::path& path, int& error) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    error = errno;
    return std::nullopt;
  }
  return FileFacts{S_ISREG(st.st_mode), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode), st.st_uid, st.st_mode};
}

// Ends a hook that still runs: SIGTERM, then SIGKILL after the grace time.
void end_hook(StartedCommand& process, Runtime& runtime) {
  process.signal(SIGTERM);
  norvoqel::Clock& clock = runtime.clock();
  const auto deadline = clock.now() + norvoqel::seconds_duration(HOOK_STOP_GRACE);
  while (!process.ended() && clock.now() < deadline) clock.wait_for(norvoqel::seconds_duration(0.05));
  if (process.ended()) return;
  // SIGKILL cannot be caught or ignored, so the wait after it has no deadline. The caller relies
  // on the process having ended when this returns.
  process.signal(SIGKILL);
  while (!process.ended()) clock.wait_for(norvoqel::seconds_duration(0.05));
}

BilingualText failed_because(const std::string& shown, const std::string& english, const std::string& chinese) {
  return {shown + " " + english, shown + " " + chinese};
}

}  // namespace

// Returns the first fault found, the directory's before the hook's. The link test precedes the
// regular-file test because a link fails both, and the reason should name the link. Each text is a
// sentence without its subject; failed_because puts "hooks/NAME" in front.
std::optional<BilingualText> hook_file_fault(const FileFacts& hook, const FileFacts& directory) {
  if (!directory.is_directory)
    return BilingualText{"is refused: its directory is not a directory", "被拒绝：其所在目录不是目录"};
  if (directory.owner != 0) {
    return BilingualText{fmt::format("is refused: its directory is owned by uid {}, not root", directory.owner),
                         fmt::format("被拒绝：其所在目录属主为 uid {}，不是 root", directory.owner)};
  }
  if ((directory.mode & (S_IWGRP | S_IWOTH)) != 0) {
    return BilingualText{"is refused: its directory is writable by group or others",
                         "被拒绝：其所在目录可被组用户或其他用户写入"};
  }
  if (hook.is_symlink) return BilingualText{"is refused: it is a symbolic link", "被拒绝：它是符号链接"};
  if (!hook.is_regular) return BilingualText{"is refused: it is not a regular file", "被拒绝：它不是普通文件"};
  if (hook.owner != 0) {
    return BilingualText{fmt::format("is refused: it is owned by uid {}, not root", hook.owner),
                         fmt::format("被拒绝：其属主为 uid {}，不是 root", hook.owner)};
  }
  // Mode 0775 masked with 022 leaves 020 and is refused; 0755 leaves 0 and passes.
  if ((hook.mode & (S_IWGRP | S_IWOTH)) != 0) {
    return BilingualText{"is refused: it is writable by group or others", "被拒绝：它可被组用户或其他用户写入"};
  }
  if ((hook.mode & S_IXUSR) == 0) return BilingualText{"is refused: it is not executable", "被拒绝：它不可执行"};
  return std::nullopt;
}

HookOutcome run_hook(CommandRunner& runner, Runtime& runtime, const std::filesystem::path& work_dir,
                     const HookOrder& order) {
  const std::string shown = fmt::format("hooks/{}", order.name);
  const std::filesystem::path path = work_dir / HOOKS_DIR / order.name;
  HookOutcome outcome;
  int error = 0;
  const auto hook = facts_of(path, error);
  // A missing hook, or a missing hooks directory, gives ENOENT and returns the default result,
  // absent. Any other lstat error counts as a failure.
  if (!hook && error == ENOENT) return outcome;
  // From here on failed is the default, so an early return needs only a reason; only the stopped
  // and succeeded branches at the end replace it.
  outcome.result = HookOutcome::Result::failed;
  if (!hook) {
    outcome.reason = failed_because(shown, fmt::format("cannot be read: {}", std::strerror(error)),
                                    fmt::format("无法读取：{}", std::strerror(error)));
    log::error("hook {}", outcome.reason.english);
    return outcome;
  }
  // Also read with lstat, so a hooks directory that is itself a symbolic link is refused as not a
  // directory.
  const auto directory = facts_of(work_dir / HOOKS_DIR, error);
  const auto fault = directory
                         ? hook_file_fault(*hook, *directory)
                         : BilingualText{"is refused: its directory cannot be read", "被拒绝：无法读取其所在目录"};
  if (fault) {
    outcome.reason = failed_because(shown, fault->english, fault->chinese);
    log::error("hook {}", outcome.reason.english);
    return outcome;
  }

  Argv argv{path.string()};
  argv.insert(argv.end(), order.arguments.begin(), order.arguments.end());
  log::info("hook {} starts: {}", shown, argv);
  auto started = runner.start(
      argv, StartOptions{.directory = work_dir, .output_limit = kHookOutputKept, .errors_limit = kHookOutputKept});
  if (!started) {
    outcome.reason = failed_because(shown, "cannot start: " + started.error(), "无法启动：" + started.error());
    log::error("hook {}", outcome.reason.english);
    return outcome;
  }
  StartedCommand& process = **started;
  norvoqel::Clock& clock = runtime.clock();
  const auto began = clock.now();
  const auto deadline = began + norvoqel::seconds_duration(order.time_limit);
  std::string output;
  bool timed_out = false;
  bool stopped = false;
  while (!process.ended()) {
    output += process.take_output();
    keep_newest_lines(output, kHookOutputKept);
    // Tested before the deadline, so a stop request wins when both are due in the same round.
    if (order.stop_requested && order.stop_requested()) {
      stopped = true;
      end_hook(process, runtime);
      break;
    }
    const double left = std::chrono::duration<double>(deadline - clock.now()).count();
    if (left <= 0) {
      timed_out = true;
      end_hook(process, runtime);
      break;
    }
    // Wakes on output, on the end of the process or after at most one second, so a silent hook
    // still gets its stop and deadline tests. With 0.3 seconds left it waits no longer than 0.3.
    runtime.wait(Until{.readable = process.output_fd(), .ended = process.end_fd(), .seconds = std::min(1.0, left)});
  }
  const CommandEnd end = process.end();
  output += end.output;
  keep_newest_lines(output, kHookOutputKept);
  std::vector<std::string> lines = text_lines(norvoqel::text_from_child(output));
  for (auto& line : text_lines(norvoqel::text_from_child(end.errors))) lines.push_back(std::move(line));
  // Errors come last, so they push out standard output first: 8 output lines and 5 error lines
  // make 13, the first 3 go, and 5 of each remain.
  if (lines.size() > HOOK_LINES_LOGGED) lines.erase(lines.begin(), lines.end() - HOOK_LINES_LOGGED);
  const auto limit = static_cast<long long>(order.time_limit);
  const long long seconds = std::chrono::duration_cast<std::chrono::seconds>(clock.now() - began).count();
  if (timed_out) {
    log::error("hook {} ran out of its {} seconds and was stopped", shown, limit);
  } else {
    log::info("hook {} ended with status {} after {} seconds", shown, end.status, seconds);
  }
  for (const auto& line : lines) log::info("hook {} said: {}", shown, line);
  outcome.last_lines = std::move(lines);
  // Stop and timeout come before the status, because a hook ended by our signal may report any
  // status, even 0. A negative status is a signal number: -15 reads as "was ended by signal 15".
  if (stopped) {
    outcome.result = HookOutcome::Result::stopped;
  } else if (timed_out) {
    outcome.reason = failed_because(shown, fmt::format("ran out of its {} seconds", limit),
                                    fmt::format("超过了 {} 秒的时限", limit));
  } else if (end.status < 0) {
    outcome.reason = failed_because(shown, fmt::format("was ended by signal {}", -end.status),
                                    fmt::format("被信号 {} 终止", -end.status));
  } else if (end.status != 0) {
    outcome.reason = failed_because(shown, fmt::format("ended with status {}", end.status),
                                    fmt::format("以状态 {} 结束", end.status));
  } else {
    outcome.result = HookOutcome::Result::succeeded;
  }
  return outcome;
}

}  // namespace corvane_agent
