// The seam through which the agent starts programs of the source machine:
// an argument vector goes straight to the program, never through a shell.
//
// A StartedCommand is polled, never waited for: ended() and take_output()
// return at once, so the caller can pause its cooperative task between
// polls, or wait for the descriptors it offers (output_fd(), end_fd()).
// The real runner captures standard output and standard error through
// pipes of their own, which a thread of the command's own drains as the
// command writes (OutputDrain), so a command writing much to either stream
// is never held up by the agent, however long the agent is busy elsewhere.
// Standard input is the agent's own; standard error may be too, for a
// command whose diagnostics go straight to the agent's log stream. A
// StartedCommand always reaps its
// process: destroying one whose command still runs (for instance when the
// runtime unwinds the calling task) kills the command and waits for it. A
// command never outlives the agent's process: should that end without
// reaping it (a SIGKILL of the agent), the kernel kills the command.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "norvoqel/result.h"

namespace corvane_agent {

using Argv = std::vector<std::string>;

// What an ended command leaves, as the bytes it wrote.
struct CommandEnd {
  std::string output;  // standard output not yet handed out by take_output()
  std::string errors;  // all of standard error
  int status = 0;      // the exit status, or -N when signal N ended it
};

class StartedCommand {
 public:
  virtual ~StartedCommand() = default;
  // Whether the command has ended; reads what it wrote so far.
  virtual bool ended() = 0;
  // Standard output that arrived since the last call.
  virtual std::string take_output() = 0;
  // REQUIRES: ended() returned true.
  virtual CommandEnd end() = 0;
  // Sends `signum` to the command's process; does nothing once the process
  // has been reaped.
  virtual void signal(int signum) = 0;
  // A descriptor that is readable while take_output() has something to
  // hand out, for a task to wait on; -1 when there is none.
  virtual int output_fd() const { return -1; }
  // A descriptor that becomes readable when the command's process ends
  // (ended() then reaps it) and stays so, for a task to wait on; -1 when
  // there is none (a kernel before Linux 5.3). Both descriptors stay open
  // as long as the object.
  virtual int end_fd() const { return -1; }
};

struct StartOptions {
  bool inherit_errors = false;      // standard error goes to the agent's own
  std::filesystem::path directory;  // where it runs; empty: the agent's own
  // Above 0: standard output keeps only its newest lines, at most this many
  // bytes, between two take_output() calls (keep_newest_lines in
  // output_drain.h); for a command whose reader wants only the newest line.
  size_t output_limit = 0;
  // Above 0: standard error keeps only its newest lines, at most this many
  // bytes; for a command that may write a line per file to it.
  size_t errors_limit = 0;
};

class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // Starts the program named by argv[0] (looked up in PATH when it holds no
  // "/"). A program that cannot be started is a failure naming it.
  virtual norvoqel::Result<std::unique_ptr<StartedCommand>> start(const Argv& argv, const StartOptions& options) = 0;
  norvoqel::Result<std::unique_ptr<StartedCommand>> start(const Argv& argv) { return start(argv, StartOptions{}); }
};

class RealCommandRunner : public CommandRunner {
 public:
  using CommandRunner::start;
  norvoqel::Result<std::unique_ptr<StartedCommand>> start(const Argv& argv, const StartOptions& options) override;
};

}  // namespace corvane_agent
