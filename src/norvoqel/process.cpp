/*
 * Starts child processes with posix_spawn, collects their output through pipes and then reaps
 * them. Both run methods keep one order: create the pipes, set up the file actions, spawn, close
 * the parent's write ends, read to the end, wait. Waiting before reading could hang, because a
 * child blocked on a full pipe does not exit. Setup and spawn failures are returned as errors,
 * while the child's exit status is part of the result.
 */
#include "norvoqel/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace norvoqel {
namespace {

// Releases the spawn actions on every return path. Copying is deleted because two owners would
// destroy the same actions twice.
class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

int wait_for(pid_t pid) {
  int wait_status = 0;
  // A signal can interrupt the wait, so it is repeated; otherwise the status would be decoded
  // before the child had been reaped.
  while (waitpid(pid, &wait_status, 0) < 0 && errno == EINTR) {
  }
  // A child killed by signal 9 yields 128 + 9 = 137.
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

Result<CommandOutput> RealProcessRunner::run_shell(const std::string& command_line, const std::string& work_dir) {
  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the started program; the copy placed on
  // standard output by dup2 does not carry the flag.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
  if (!work_dir.empty()) posix_spawn_file_actions_addchdir_np(actions.get(), work_dir.c_str());

  // posix_spawn takes pointers to mutable characters, so args owns the strings and must stay alive
  // and unchanged until the spawn returns.
  std::vector<std::string> args = {"/bin/sh", "-c", command_line};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawn_error = posix_spawn(&pid, "/bin/sh", actions.get(), nullptr, argv.data(), environ);
  // While the parent holds a write end, read would never report end of file.
  close(pipe_fds[1]);
  if (spawn_error != 0) {
    close(pipe_fds[0]);
    return fail(std::string("cannot run /bin/sh: ") + std::strerror(spawn_error));
  }

  std::string output;
  char buffer[4096];
  for (;;) {
    // End of file comes when the last holder of the write end closes it, so a background process
    // that inherited standard output prolongs this loop.
    const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, static_cast<size_t>(n));
  }
  close(pipe_fds[0]);

  return CommandOutput{std::move(output), wait_for(pid)};
}

Result<CapturedRun> RealProcessRunner::run_captured(const std::vector<std::string>& argv) {
  int out_fds[2];
  int err_fds[2];
  if (pipe2(out_fds, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  if (pipe2(err_fds, O_CLOEXEC) != 0) {
    // Saved first, since the two closes may overwrite errno.
    const int error = errno;
    close(out_fds[0]);
    close(out_fds[1]);
    return fail(std::string("pipe: ") + std::strerror(error));
  }

  FileActions actions;
  posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(actions.get(), out_fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(actions.get(), err_fds[1], STDERR_FILENO);

  std::vector<std::string> args = argv;
  std::vector<char*> arg_pointers;
  for (auto& arg : args) arg_pointers.push_back(arg.data());
  arg_pointers.push_back(nullptr);

  pid_t pid = 0;
  // An empty argv is turned into EINVAL here, before args[0] could be touched.
  const int spawn_error =
      args.empty() ? EINVAL : posix_spawnp(&pid, args[0].c_str(), actions.get(), nullptr, arg_pointers.data(), environ);
  close(out_fds[1]);
  close(err_fds[1]);
  if (spawn_error != 0) {
    close(out_fds[0]);
    close(err_fds[0]);
    return fail("cannot run " + (args.empty() ? std::string("an empty command") : args[0]) + ": " +
                std::strerror(spawn_error));
  }

  // Both pipes at once, so that a child filling one while the other is read
  // never blocks.
  CapturedRun run{"", "", 0};
  pollfd fds[2] = {{out_fds[0], POLLIN, 0}, {err_fds[0], POLLIN, 0}};
  std::string* sinks[2] = {&run.output, &run.error_output};
  int open_pipes = 2;
  char buffer[4096];
  while (open_pipes > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll ignores negative descriptors, which is how a finished pipe is retired. Any event
      // leads to a read, so a hang-up without data is seen as end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
        continue;
      }
      close(fds[i].fd);
      fds[i].fd = -1;
      --open_pipes;
    }
  }
  // Only a failed poll leaves descriptors open here. Closing them before the wait keeps a child
  // that is still writing from blocking on a full pipe.
  for (const pollfd& fd : fds) {
    if (fd.fd >= 0) close(fd.fd);
  }
  run.status = wait_for(pid);
  return run;
}

}  // namespace norvoqel
