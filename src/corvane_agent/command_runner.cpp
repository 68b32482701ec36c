#include "corvane_agent/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "corvane_agent/output_drain.h"

namespace corvane_agent {
namespace {

using norvoqel::fail;
using norvoqel::Result;

// A pipe may hold this much between two reads of the command's drain,
// where the kernel allows it.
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
  int release() { return std::exchange(fd_, -1); }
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

// The child's process descriptor; none on kernels without pidfd_open
// (before Linux 5.3), whose waits then end on their time limits.
Fd process_fd(pid_t pid) {
#ifdef SYS_pidfd_open
  return Fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#else
  return Fd();
#endif
}

int status_of(int wait_status) { return WIFSIGNALED(wait_status) ? -WTERMSIG(wait_status) : WEXITSTATUS(wait_status); }

class RealStartedCommand : public StartedCommand {
 public:
  RealStartedCommand(pid_t pid, Fd output, Fd errors, size_t output_limit, size_t errors_limit)
      : pid_(pid), end_fd_(process_fd(pid)), drain_(output.release(), errors.release(), output_limit, errors_limit) {}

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
    // still holds them open cannot keep us waiting, since the last read
    // does not wait for their end.
    drain_.finish();
    return true;
  }

  std::string take_output() override { return drain_.take_output(); }

  CommandEnd end() override { return CommandEnd{drain_.take_output(), drain_.take_errors(), status_}; }

  void signal(int signum) override {
    if (!reaped_) kill(pid_, signum);
  }

  int output_fd() const override { return drain_.ready_fd(); }
  int end_fd() const override { return end_fd_.get(); }

 private:
  pid_t pid_;
  bool reaped_ = false;
  int status_ = 0;
  Fd end_fd_;          // open as long as the object, for a task that may still wait on it
  OutputDrain drain_;  // its thread ends first, before the rest goes
};

// Makes `from` the child's descriptor `to`, open across exec.
bool move_descriptor(int from, int to) {
  if (from == to) return fcntl(to, F_SETFD, 0) == 0;
  return dup2(from, to) == to;
}

// The child's side of start(), between fork and exec: only calls that are
// safe there. The command starts with no signal blocked and every signal at
// its default action, whatever the agent ignores or blocks, and is killed by
// the kernel when the agent's process ends, however it ends (a SIGKILL of
// the agent included), so a command never works on beside a later start of
// the agent. Should the exec fail, its errno goes to `report`.
[[noreturn]] void become_command(char* const* args, const char* directory, int output, int errors, int report,
                                 pid_t agent) {
  for (int signum = 1; signum < NSIG; ++signum) {
    struct sigaction default_action = {};
    default_action.sa_handler = SIG_DFL;
    sigaction(signum, &default_action, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  int error = 0;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
    error = errno;
  } else if (getppid() != agent) {
    _exit(127);  // the agent ended before the command could start
  } else if (!move_descriptor(output, STDOUT_FILENO) || (errors >= 0 && !move_descriptor(errors, STDERR_FILENO))) {
    error = errno;
  } else if (directory[0] != '\0' && chdir(directory) != 0) {
    error = errno;
  } else {
    execvp(args[0], args);
    error = errno;
  }
  // Four bytes to a pipe go in one piece or not at all.
  while (write(report, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Reads the errno the child reports when its exec failed; 0 once the exec
// closed the report pipe.
int exec_error(int report) {
  int error = 0;
  ssize_t n = 0;
  do {
    n = read(report, &error, sizeof error);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof error) ? error : 0;
}

}  // namespace

Result<std::unique_ptr<StartedCommand>> RealCommandRunner::start(const Argv& argv, const StartOptions& options) {
  if (argv.empty()) return fail("cannot start an empty command");
  auto output = make_pipe();
  if (!output) return fail(output.error());
  auto errors = options.inherit_errors ? Result<Pipe>(Pipe{}) : make_pipe();
  if (!errors) return fail(errors.error());

  int report_fds[2];
  if (pipe2(report_fds, O_CLOEXEC) != 0) return fail(fmt::format("cannot create a pipe: {}", std::strerror(errno)));
  Fd report_read(report_fds[0]);
  Fd report_write(report_fds[1]);

  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  const pid_t agent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(errno)));
  if (pid == 0) {
    become_command(args.data(), options.directory.c_str(), output->write_end.get(), errors->write_end.get(),
                   report_write.get(), agent);
  }
  report_write.reset();
  if (const int error = exec_error(report_read.get()); error != 0) {
    int wait_status = 0;
    while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
    }
    return fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(error)));
  }
  output->write_end.reset();
  errors->write_end.reset();
  return std::unique_ptr<StartedCommand>(std::make_unique<RealStartedCommand>(
      pid, std::move(output->read_end), std::move(errors->read_end), options.output_limit, options.errors_limit));
}

}  // namespace corvane_agent
