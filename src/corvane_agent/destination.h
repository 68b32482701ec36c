// The destination machine as the disk steps reach it: every remote command
// is one ssh connection as the destination's root user, run through the
// command runner, which pauses the calling task once a second while the
// command runs. Only the main task uses it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "corvane_agent/ssh_trust.h"
#include "corvane_agent/utils.h"

namespace corvane_agent {

class HostKeyTrust;
class Runtime;

// The watch over the first remote command of a step: when ssh itself fails
// there (status 255: no connection, a refused login or host key, an option
// it does not know), `unreachable` gets ssh's own last line; it ends the
// step and does not return. The watch ends with that first command.
struct FirstContact {
  bool armed = true;
  std::function<void(const std::string& ssh_line)> unreachable;
};

struct Destination {
  CommandRunner& runner;
  Runtime& runtime;
  std::string user;
  std::string ip;
  HostKeyMode host_keys = HostKeyMode::accept_new;
  // Shared by the copies a step hands around; none: no watch.
  std::shared_ptr<FirstContact> first_contact = nullptr;
  // Makes the host key trusted before the first contact; none: nothing to
  // do (ssh records it itself).
  HostKeyTrust* trust = nullptr;

  Argv ssh_prefix() const { return ssh_command_prefix(user, ip, host_keys); }
  // scp's words before the source: "scp" and the host-key option it needs.
  Argv scp_prefix() const;
  // The ssh prefix and `line` as one word: the destination's shell runs it.
  Argv remote(const std::string& line) const;
  // The ssh prefix and several words, which ssh joins with blanks.
  Argv remote_words(const Argv& words) const;

  // Runs a command (remote or local) to its end.
  OutputPair output(const Argv& command) const;
  ErrorPair run(const Argv& command) const;

 private:
  // Hands an ended remote command to the first-contact watch.
  void watch(const Argv& command, const EndedProcess& process) const;
};

}  // namespace corvane_agent
