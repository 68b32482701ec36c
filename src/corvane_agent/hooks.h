// The operator's hooks around the last copy: programs in the "hooks"
// directory of the agent's working directory that the agent runs before the
// copy pass a "last_syncing" directive starts (before-last-sync: stop the
// programs that write, so the last copy is consistent) and after that pass
// and its boot repair (after-last-sync: start them again, or not).
//
// A hook runs only when it is safe: a regular file (not a symbolic link),
// owned by root, executable by its owner, not writable by group or others,
// in a "hooks" directory owned by root and not writable by group or others.
// It runs with the agent's environment, in the agent's working directory,
// with the task id as its first argument (after-last-sync gets the pass's
// outcome, "copied" or "failed", as its second), standard input the
// agent's, and at most `time_limit` seconds: then it gets SIGTERM, and
// SIGKILL HOOK_STOP_GRACE seconds later. Its status and its last lines
// (standard output, then standard error) are logged. While it runs the task
// pauses, so the heartbeat goes on.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_agent/command_runner.h"
#include "corvane_agent/rsync/rsync_status.h"

namespace corvane_agent {

class Runtime;

inline constexpr std::string_view HOOKS_DIR = "hooks";
inline constexpr std::string_view BEFORE_LAST_SYNC_HOOK = "before-last-sync";
inline constexpr std::string_view AFTER_LAST_SYNC_HOOK = "after-last-sync";
inline constexpr double HOOK_TIME_LIMIT = 600;
inline constexpr double HOOK_STOP_GRACE = 5;
inline constexpr size_t HOOK_LINES_LOGGED = 10;

struct HookOrder {
  std::string_view name;               // BEFORE_LAST_SYNC_HOOK or AFTER_LAST_SYNC_HOOK
  std::vector<std::string> arguments;  // the task id first
  double time_limit = HOOK_TIME_LIMIT;
  std::function<bool()> stop_requested;  // a stop of the agent ends the hook early
};

struct HookOutcome {
  enum class Result {
    absent,     // no hook: nothing was run
    succeeded,  // it ended with status 0 within its time
    failed,     // refused, could not start, a non-zero status, a signal, or out of time
    stopped,    // a stop of the agent ended it
  };
  Result result = Result::absent;
  BilingualText reason;  // failed: what went wrong, as "hooks/NAME ..."
  std::vector<std::string> last_lines;
};

// What a hook check looks at of a file or directory (as lstat() reports it).
struct FileFacts {
  bool is_regular = false;
  bool is_directory = false;
  bool is_symlink = false;
  uid_t owner = 0;
  mode_t mode = 0;
};

// Why a hook with these facts may not run, in the console's two languages;
// none when it may.
std::optional<BilingualText> hook_file_fault(const FileFacts& hook, const FileFacts& directory);

// Runs the hook `order.name` of `work_dir` if there is one.
HookOutcome run_hook(CommandRunner& runner, Runtime& runtime, const std::filesystem::path& work_dir,
                     const HookOrder& order);

}  // namespace corvane_agent
