// The agent's trust in the destination's host key, for an ssh older than
// OpenSSH 7.6 (ssh_trust.h): before the first command of a step reaches a
// destination address, its key is looked up in the known_hosts files ssh
// reads for it (`ssh -G` names them, with the port and the name ssh uses),
// and when none holds it, fetched once with ssh-keyscan and added to the
// user's known_hosts (created 0600, replaced through a temporary file
// beside it). With a newer ssh it does nothing: ssh records the key itself.
//
// Commands run through the command runner, pausing the calling task while
// they run; only the main task uses the object. An address trusted once
// is not looked up again in the same process.
#pragma once

#include <memory>
#include <set>
#include <string>

#include "corvane_agent/ssh_trust.h"
#include "corvane_agent/transfer.h"
#include "corvane_agent/utils.h"
#include "norvoqel/result.h"

namespace corvane_agent {

class Runtime;

// Runs `command` to its end, pausing the calling task until it has (no
// output is logged while it runs); a program that cannot be started throws
// CommandStartError.
EndedProcess run_to_end(CommandRunner& runner, Runtime& runtime, const Argv& command);

class HostKeyTrust {
 public:
  // `home` is the agent user's home, for a "~" in ssh's known_hosts paths.
  HostKeyTrust(CommandRunner& runner, Runtime& runtime, HostKeyMode mode, std::string home)
      : runner_(runner), runtime_(runtime), mode_(mode), home_(std::move(home)) {}

  HostKeyMode mode() const { return mode_; }

  // Makes sure ssh will find a key for `ip`; a failure says why not (the
  // destination answered no key, known_hosts cannot be written).
  norvoqel::Result<void> trust(const std::string& user, const std::string& ip);

 private:
  EndedProcess run(const Argv& command) { return run_to_end(runner_, runtime_, command); }

  CommandRunner& runner_;
  Runtime& runtime_;
  HostKeyMode mode_;
  std::string home_;
  std::set<std::string> trusted_;
};

// A transfer whose every attempt first makes sure the destination's host
// key is trusted; an attempt that cannot is not started and says why.
class TrustingTransfer : public ForwardingTransfer {
 public:
  TrustingTransfer(std::unique_ptr<Transfer> inner, HostKeyTrust& trust, std::string user, std::string ip)
      : ForwardingTransfer(std::move(inner)), trust_(trust), user_(std::move(user)), ip_(std::move(ip)) {}

  std::optional<std::string> start_sync() override {
    if (auto trusted = trust_.trust(user_, ip_); !trusted) return trusted.error();
    return inner_->start_sync();
  }

 private:
  HostKeyTrust& trust_;
  std::string user_;
  std::string ip_;
};

}  // namespace corvane_agent
