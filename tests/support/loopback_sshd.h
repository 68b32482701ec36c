// An sshd of the test's own on a free loopback port, for tests that log in
// with ssh or copy with rsync over it. It accepts the one public key it is
// given, logs to sshd.log in its directory and is ended and reaped when the
// object goes. Needs root and /usr/sbin/sshd (see available()).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.h"

namespace corvane_test {

class LoopbackSshd {
 public:
  // Writes its host key and configuration into `dir` and starts sshd.
  LoopbackSshd(const std::filesystem::path& dir, const std::string& authorized_line);
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  // Whether this process may run a test sshd at all.
  static bool available();
  // Waits up to 5 seconds for the port to accept connections.
  bool wait_until_listening() const;
  int port() const { return port_; }
  std::string log() const;

 private:
  std::filesystem::path dir_;
  int port_ = 0;
  std::optional<Child> sshd_;
};

// The client side of a LoopbackSshd: a key pair, a known_hosts file and an
// ssh_config naming the port, all in `dir`. rsync given no -e option uses
// $RSYNC_RSH as its remote shell; `rsync_rsh()` is the value that makes it
// reach the test sshd.
class LoopbackSshClient {
 public:
  explicit LoopbackSshClient(const std::filesystem::path& dir);
  // The public key line for the sshd's authorized_keys.
  const std::string& public_line() const { return public_line_; }
  // Writes the ssh_config for `port`.
  void use_port(int port) const;
  std::string rsync_rsh() const;

 private:
  std::filesystem::path dir_;
  std::string public_line_;
};

}  // namespace corvane_test
