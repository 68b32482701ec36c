/*
 * Keeps a second agent out of a working directory with flock(2) on a file there that also carries
 * the holder's pid as text. InstanceLock::take opens, locks and then writes the pid; the returned
 * object's descriptor carries the lock until its destructor closes it. lock_holder probes the same
 * file.
 */
#include "corvane_agent/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

#include <fmt/format.h>

namespace corvane_agent {
namespace {

std::optional<pid_t> pid_in(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  pid_t pid = 0;
  // Parsing stops at the newline: "1234\n" gives 1234.
  const auto [end, error] = std::from_chars(buffer, buffer + n, pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

InstanceLock::~InstanceLock() {
  // A moved-from object holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);
}

norvoqel::Result<InstanceLock> InstanceLock::take(const std::filesystem::path& work_dir) {
  const std::filesystem::path file = work_dir / INSTANCE_LOCK_FILE;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return norvoqel::fail(fmt::format("cannot open the lock file {}: {}; the agent does not start without it",
                                      file.string(), std::strerror(errno)));
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the read and close below may overwrite errno.
    const int error = errno;
    const std::optional<pid_t> holder = pid_in(fd);
    ::close(fd);
    if (error != EWOULDBLOCK) {
      return norvoqel::fail(fmt::format("cannot lock {}: {}; the agent does not start without the lock", file.string(),
                                        std::strerror(error)));
    }
    return norvoqel::fail(fmt::format(
        "another agent (pid {}) is running in {}; this one ends without doing anything: see its progress with "
        "corvane-agent --status, stop it first (systemctl stop corvane-agent) to start it by hand",
        holder ? std::to_string(*holder) : std::string("unknown"), work_dir.string()));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied only once the lock is held, so a losing start leaves the holder's pid readable.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only --status and a second start miss
    // the pid.
  }
  return InstanceLock(fd);
}

LockHolder lock_holder(const std::filesystem::path& work_dir) {
  const std::filesystem::path file = work_dir / INSTANCE_LOCK_FILE;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {};
  LockHolder holder;
  // A shared lock conflicts with the agent's exclusive one but not with other lookers; closing the
  // descriptor lets it go.
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
    holder.running = errno == EWOULDBLOCK;
    holder.pid = pid_in(fd);
  }
  ::close(fd);
  return holder;
}

}  // namespace corvane_agent
