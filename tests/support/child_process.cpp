/*
 * Starts child programs for tests through posix_spawnp, with one shared setup for redirections and
 * signals. run_child blocks until the child's captured output has ended and the child is reaped;
 * Child leaves it running, to be polled, waited for with a limit, or stopped. Both report a failed
 * start as text in the ChildRun. Once a Child's process is reaped its pid is dropped, because the
 * system may give that number to another process.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace corvane_test {
namespace {

using namespace std::chrono_literals;

// A child's end may be noticed about this much late.
constexpr auto kPollInterval = 10ms;

// The read and write ends of one capture pipe, closed when it goes.
struct CapturePipe {
  int read_end = -1;
  int write_end = -1;
  CapturePipe() = default;
  // A copy would close the same descriptors twice.
  CapturePipe(const CapturePipe&) = delete;
  CapturePipe& operator=(const CapturePipe&) = delete;
  ~CapturePipe() {
    close_write();
    if (read_end >= 0) close(read_end);
  }
  bool open() {
    int ends[2];
    // Close-on-exec keeps stray copies of the write end out of started programs; one left open
    // there would keep the reader from seeing the end.
    if (pipe2(ends, O_CLOEXEC) != 0) return false;
    read_end = ends[0];
    write_end = ends[1];
    return true;
  }
  void close_write() {
    if (write_end >= 0) close(write_end);
    // Reset so the destructor does not close the number again after it has been reused.
    write_end = -1;
  }
};

// Owns the file actions and attributes of one posix_spawnp call.
class SpawnSetup {
 public:
  // Blocked and ignored signals are inherited across exec. Emptying the mask and restoring the
  // defaults lets SIGTERM work on the child whatever the test process has set up.
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    // Without these flags the mask and the default set above would not be applied.
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Points `target` (0, 1 or 2) where `redirect` says; `pipe_end` is the
  // write end for a capture.
  void redirect(int target, const Redirect& redirect, int pipe_end) {
    switch (redirect.kind) {
      case Redirect::Kind::inherit:
        break;
      case Redirect::Kind::null:
        posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Redirect::Kind::capture:
        // The duplicate does not carry close-on-exec, so it stays open in the program while the
        // original end closes.
        posix_spawn_file_actions_adddup2(&actions_, pipe_end, target);
        break;
      case Redirect::Kind::to_output:
        // Actions run in the order they were added, so output must be redirected before errors for
        // this to follow it.
        posix_spawn_file_actions_adddup2(&actions_, STDOUT_FILENO, target);
        break;
      case Redirect::Kind::to_fd:
        posix_spawn_file_actions_adddup2(&actions_, redirect.fd, target);
        break;
      case Redirect::Kind::append:
        posix_spawn_file_actions_addopen(&actions_, target, redirect.file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        break;
    }
  }

  // Called after the redirects, so a relative append file is resolved against the parent's
  // directory, not this one.
  void change_dir(const std::filesystem::path& dir) {
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions_, dir.c_str());
  }

  // The child's pid, or -1 with the failure text.
  std::pair<pid_t, std::string> spawn(const std::vector<std::string>& arguments) {
    if (arguments.empty()) return {-1, "no program to start"};
    // argv needs writable strings; the pointers below refer into this copy, which must stay
    // unchanged until the spawn returns.
    std::vector<std::string> words = arguments;
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error comes back as the return value, not in errno.
    const int error = posix_spawnp(&pid, argv[0], &actions_, &attributes_, argv.data(), environ);
    if (error != 0) return {-1, "cannot start " + arguments[0] + ": " + std::strerror(error)};
    return {pid, ""};
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

ChildRun ended(int wait_status) {
  ChildRun run;
  run.wait_status = wait_status;
  // On Linux, exit code 3 arrives as wait status 768 and gives 3; a child killed by SIGKILL gives
  // -1, with the signal still readable from wait_status.
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return run;
}

ChildRun reap(pid_t pid) {
  int wait_status = 0;
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  return ended(wait_status);
}

ChildRun not_started(std::string failure) {
  ChildRun run;
  run.failure = std::move(failure);
  return run;
}

// Reads both pipes (either may be closed: -1) to their ends.
void drain(int output_fd, std::string& output, int errors_fd, std::string& errors) {
  // Both pipes are watched together: reading one to its end first could leave the child stuck
  // writing to the other once that is full. poll skips negative descriptors.
  std::array<pollfd, 2> fds{{{output_fd, POLLIN, 0}, {errors_fd, POLLIN, 0}}};
  std::array<std::string*, 2> texts{&output, &errors};
  std::array<char, 4096> buffer{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // Any event leads to a read, not just POLLIN, since a closed pipe may report only a hang-up;
      // the read then returns 0.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t count = read(fds[i].fd, buffer.data(), buffer.size());
      if (count > 0) {
        texts[i]->append(buffer.data(), static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        // Only drops the pipe from the watch; CapturePipe still owns and closes the descriptor.
        fds[i].fd = -1;
      }
    }
  }
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, const ChildOptions& options) {
  CapturePipe output_pipe;
  CapturePipe errors_pipe;
  if (options.output.kind == Redirect::Kind::capture && !output_pipe.open()) return not_started("cannot make a pipe");
  if (options.errors.kind == Redirect::Kind::capture && !errors_pipe.open()) return not_started("cannot make a pipe");
  SpawnSetup setup;
  setup.redirect(STDIN_FILENO, options.input, -1);
  setup.redirect(STDOUT_FILENO, options.output, output_pipe.write_end);
  setup.redirect(STDERR_FILENO, options.errors, errors_pipe.write_end);
  setup.change_dir(options.work_dir);
  auto [pid, failure] = setup.spawn(argv);
  // The parent's write ends must go before draining, or the pipes would never reach their end.
  output_pipe.close_write();
  errors_pipe.close_write();
  if (pid <= 0) return not_started(failure);
  std::string output;
  std::string errors;
  // Drained before reaping, as a child blocked on a full pipe would never exit. The end comes only
  // when the last holder closes the pipe, including any process the child leaves behind.
  drain(output_pipe.read_end, output, errors_pipe.read_end, errors);
  ChildRun run = reap(pid);
  run.output = std::move(output);
  run.errors = std::move(errors);
  return run;
}

// No pipes are made here, so the options must not ask for capture. A failed start is kept in
// failure_ for wait_for and stop to report.
Child::Child(const std::vector<std::string>& argv, const ChildOptions& options) {
  SpawnSetup setup;
  setup.redirect(STDIN_FILENO, options.input, -1);
  setup.redirect(STDOUT_FILENO, options.output, -1);
  setup.redirect(STDERR_FILENO, options.errors, -1);
  setup.change_dir(options.work_dir);
  auto [pid, failure] = setup.spawn(argv);
  pid_ = pid;
  failure_ = failure;
}

Child::~Child() {
  // A child that ignores SIGTERM is killed after five seconds, so the destructor leaves no process
  // behind.
  if (running()) stop(SIGTERM, 5s);
}

// Empty means either still running or nothing to wait for. The result is given once, since reaping
// clears pid_.
std::optional<ChildRun> Child::poll() {
  if (!running()) return std::nullopt;
  int wait_status = 0;
  if (waitpid(pid_, &wait_status, WNOHANG) != pid_) return std::nullopt;
  pid_ = -1;
  return ended(wait_status);
}

// Past the limit the child is killed and then reaped without a limit. With 25 ms it is polled at
// roughly 0, 10 and 20 ms and killed near 30; a limit of 0 kills without polling.
ChildRun Child::wait_for(std::chrono::milliseconds limit) {
  if (!running()) return not_started(failure_.empty() ? "not running" : failure_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto run = poll()) return *run;
    std::this_thread::sleep_for(kPollInterval);
  }
  kill(pid_, SIGKILL);
  ChildRun run = reap(pid_);
  pid_ = -1;
  return run;
}

// The grace period starts after the signal; if it runs out, wait_for sends SIGKILL.
ChildRun Child::stop(int signal, std::chrono::milliseconds grace) {
  if (!running()) return not_started(failure_.empty() ? "not running" : failure_);
  kill(pid_, signal);
  return wait_for(grace);
}

}  // namespace corvane_test
