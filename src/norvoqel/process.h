// Commands the agent runs on the source machine and waits for (they block
// every cooperative task while they run).
#pragma once

#include <string>
#include <vector>

#include "norvoqel/result.h"

namespace norvoqel {

struct CommandOutput {
  std::string output;  // standard output, as read
  int status;          // exit status; 128 + n when killed by signal n
};

struct CapturedRun {
  std::string output;        // standard output, as read
  std::string error_output;  // standard error, as read
  int status;                // exit status; 128 + n when killed by signal n
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs `command_line` through /bin/sh in `work_dir` and waits for it.
  // Standard input is /dev/null; standard error is the agent's own.
  // A failure to start the shell is an error; a non-zero status is not.
  virtual Result<CommandOutput> run_shell(const std::string& command_line, const std::string& work_dir) = 0;
  // Runs `argv` without a shell (argv[0] is looked up in PATH) and waits for
  // it; each argument reaches the program as it is. Standard input is
  // /dev/null; standard output and standard error are captured. A failure to
  // start the program is an error; a non-zero status is not.
  virtual Result<CapturedRun> run_captured(const std::vector<std::string>& argv) = 0;
};

class RealProcessRunner : public ProcessRunner {
 public:
  Result<CommandOutput> run_shell(const std::string& command_line, const std::string& work_dir) override;
  Result<CapturedRun> run_captured(const std::vector<std::string>& argv) override;
};

}  // namespace norvoqel
