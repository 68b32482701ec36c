#include "corvane_agent/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

extern char** environ;

namespace corvane_agent {
namespace {

using norvoqel::fail;
using norvoqel::Result;

// A pipe may hold this much between two polls, where the kernel allows it.
constexpr int kPipeCapacity = 1 << 20;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read_end;
  Fd write_end;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  fcntl(fds[0], F_SETPIPE_SZ, kPipeCapacity);  // best effort: the default holds 64 KiB
  fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  return pipe;
}

// Appends what `fd` holds now to `sink`, without waiting; closes `fd` at
// end of file. One call reads at most twice what a pipe holds, so a command
// that writes without pause cannot keep the caller reading.
void drain(Fd& fd, std::string& sink) {
  char buffer[65536];
  for (size_t budget = 2 * kPipeCapacity; fd.get() >= 0 && budget > 0; budget -= std::min(budget, sizeof buffer)) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n > 0) {
      sink.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      fd.reset();
    } else if (errno != EINTR) {
      if (errno != EAGAIN) fd.reset();
      return;
    }
  }
}

int status_of(int wait_status) { return WIFSIGNALED(wait_status) ? -WTERMSIG(wait_status) : WEXITSTATUS(wait_status); }

class RealStartedCommand : public StartedCommand {
 public:
  RealStartedCommand(pid_t pid, Fd output, Fd errors)
      : pid_(pid), output_fd_(std::move(output)), errors_fd_(std::move(errors)) {}

  ~RealStartedCommand() override {
    if (reaped_) return;
    kill(pid_, SIGKILL);
    int wait_status = 0;
    while (waitpid(pid_, &wait_status, 0) < 0 && errno == EINTR) {
    }
  }

  RealStartedCommand(const RealStartedCommand&) = delete;
  RealStartedCommand& operator=(const RealStartedCommand&) = delete;

  bool ended() override {
    drain_both();
    if (reaped_) return true;
    int wait_status = 0;
    pid_t done = 0;
    do {
      done = waitpid(pid_, &wait_status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0) return false;
    // A child reaped by someone else (ECHILD) left no status: 255, a
    // failure like ssh's own.
    status_ = done == pid_ ? status_of(wait_status) : 255;
    reaped_ = true;
    // Everything the command wrote is in the pipes now; a descendant that
    // still holds them open cannot keep us waiting, since reads never block.
    drain_both();
    return true;
  }

  std::string take_output() override {
    drain(output_fd_, output_);
    return std::exchange(output_, {});
  }

  CommandEnd end() override {
    drain_both();
    return CommandEnd{std::exchange(output_, {}), std::exchange(errors_, {}), status_};
  }

  void signal(int signum) override {
    if (!reaped_) kill(pid_, signum);
  }

 private:
  void drain_both() {
    drain(output_fd_, output_);
    drain(errors_fd_, errors_);
  }

  pid_t pid_;
  Fd output_fd_;
  Fd errors_fd_;
  std::string output_;
  std::string errors_;
  bool reaped_ = false;
  int status_ = 0;
};

class SpawnSettings {
 public:
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
  }
  ~SpawnSettings() {
    posix_spawnattr_destroy(&attributes_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
  posix_spawn_file_actions_t* actions() { return &actions_; }
  posix_spawnattr_t* attributes() { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

}  // namespace

Result<std::unique_ptr<StartedCommand>> RealCommandRunner::start(const Argv& argv, const StartOptions& options) {
  if (argv.empty()) return fail("cannot start an empty command");
  auto output = make_pipe();
  if (!output) return fail(output.error());
  auto errors = options.inherit_errors ? Result<Pipe>(Pipe{}) : make_pipe();
  if (!errors) return fail(errors.error());

  SpawnSettings settings;
  posix_spawn_file_actions_adddup2(settings.actions(), output->write_end.get(), STDOUT_FILENO);
  if (!options.inherit_errors) {
    posix_spawn_file_actions_adddup2(settings.actions(), errors->write_end.get(), STDERR_FILENO);
  }
  if (!options.directory.empty()) {
    posix_spawn_file_actions_addchdir_np(settings.actions(), options.directory.c_str());
  }
  // The command starts with no signal blocked and every signal at its
  // default action, whatever the agent ignores or blocks.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(settings.attributes(), &none);
  posix_spawnattr_setsigdefault(settings.attributes(), &all);
  posix_spawnattr_setflags(settings.attributes(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error = posix_spawnp(&pid, args[0], settings.actions(), settings.attributes(), args.data(), environ);
  if (spawn_error != 0) return fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(spawn_error)));
  output->write_end.reset();
  errors->write_end.reset();
  return std::unique_ptr<StartedCommand>(
      std::make_unique<RealStartedCommand>(pid, std::move(output->read_end), std::move(errors->read_end)));
}

}  // namespace corvane_agent
