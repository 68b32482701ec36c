// The destination machine as the disk steps reach it: every remote command
// is one ssh connection as the destination's root user, run through the
// command runner, which pauses the calling task once a second while the
// command runs. Only the main task uses it.
#pragma once

#include <string>

#include "corvane_agent/utils.h"

namespace corvane_agent {

class Runtime;

struct Destination {
  CommandRunner& runner;
  Runtime& runtime;
  std::string user;
  std::string ip;

  Argv ssh_prefix() const { return ssh_command_prefix(user, ip); }
  // The ssh prefix and `line` as one word: the destination's shell runs it.
  Argv remote(const std::string& line) const;
  // The ssh prefix and several words, which ssh joins with blanks.
  Argv remote_words(const Argv& words) const;

  // Runs a command (remote or local) to its end.
  OutputPair output(const Argv& command) const {
    return execute_subprocess_cmd_and_get_output(runner, runtime, command);
  }
  ErrorPair run(const Argv& command) const { return execute_subprocess_cmd(runner, runtime, command); }
};

}  // namespace corvane_agent
