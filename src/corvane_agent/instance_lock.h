// One agent per working directory. The agent holds an exclusive flock(2) on
// "corvane-agent.lock" in its working directory for the life of its
// process; the file names the holder's pid. The kernel lets the lock go
// when the process ends, however it ends, so a stale file never blocks a
// start. The descriptor is close-on-exec: the commands the agent starts
// never hold the lock after it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "norvoqel/result.h"

namespace corvane_agent {

inline constexpr std::string_view INSTANCE_LOCK_FILE = "corvane-agent.lock";

class InstanceLock {
 public:
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&&) = delete;
  InstanceLock(const InstanceLock&) = delete;
  ~InstanceLock();

  // Takes the lock of `work_dir` and writes this process's pid into the
  // file. Fails with the line to log: another agent holds it (its pid),
  // or the file cannot be opened or locked.
  static norvoqel::Result<InstanceLock> take(const std::filesystem::path& work_dir);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_;
};

// Whether an agent holds the lock of `work_dir` now, and its pid as the file
// names it (none when unreadable). Looks without taking the lock for longer
// than the look.
struct LockHolder {
  bool running = false;
  std::optional<pid_t> pid;
};
LockHolder lock_holder(const std::filesystem::path& work_dir);

}  // namespace corvane_agent
