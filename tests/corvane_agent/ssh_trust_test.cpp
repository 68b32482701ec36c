// How the agent trusts the destination's host key by the source's ssh
// release, and what it reads from ssh, ssh-keyscan and rsync to decide.
#include "corvane_agent/ssh_trust.h"

#include <gtest/gtest.h>

#include "corvane_agent/source_tools.h"
#include "corvane_agent/utils.h"

namespace corvane_agent {
namespace {

struct ReleaseCase {
  std::string ssh_v;  // what ssh -V printed
  std::optional<std::string> release;
  HostKeyMode mode;
};

TEST(SshRelease, AcceptNewFromOpenSsh76OnPinnedBeforeAndWhenUnknown) {
  // The border is 7.6, the first release whose StrictHostKeyChecking knows accept-new; 7.5 must
  // still be pinned. The 10.0 row guards the comparison: it is newer than 7.6 as a number but
  // would sort before it as text.
  const std::vector<ReleaseCase> cases = {
      {"OpenSSH_7.4p1, OpenSSL 1.0.2k-fips  26 Jan 2017\n", "OpenSSH_7.4p1", HostKeyMode::pinned},
      {"OpenSSH_7.2p2 Ubuntu-4ubuntu2.10, OpenSSL 1.0.2g  1 Mar 2016\n", "OpenSSH_7.2p2", HostKeyMode::pinned},
      {"OpenSSH_7.5p1, OpenSSL 1.0.2k  26 Jan 2017\n", "OpenSSH_7.5p1", HostKeyMode::pinned},
      {"OpenSSH_7.6p1 Ubuntu-4ubuntu0.7, OpenSSL 1.0.2n  7 Dec 2017\n", "OpenSSH_7.6p1", HostKeyMode::accept_new},
      {"OpenSSH_8.0p1, OpenSSL 1.1.1c FIPS  28 May 2019\n", "OpenSSH_8.0p1", HostKeyMode::accept_new},
      {"OpenSSH_10.0p2 Debian-5, OpenSSL 3.5.0 8 Apr 2025\n", "OpenSSH_10.0p2", HostKeyMode::accept_new},
      {"Dropbear v2022.83\n", std::nullopt, HostKeyMode::pinned},
      {"", std::nullopt, HostKeyMode::pinned},
  };
  for (const ReleaseCase& c : cases) {
    SCOPED_TRACE(c.ssh_v);
    const auto version = openssh_version(c.ssh_v);
    // The explicit optional gives both branches one type; a bare string beside std::nullopt would
    // not compile.
    EXPECT_EQ(c.release, version ? std::optional<std::string>(version->text) : std::nullopt);
    EXPECT_EQ(c.mode, host_key_mode_for(version));
  }
}

TEST(SshRelease, CommandWordsOfEachMode) {
  EXPECT_EQ((Argv{"ssh", "-o", "StrictHostKeyChecking=accept-new", "-v", "root@10.0.0.9"}),
            ssh_command_prefix("root", "10.0.0.9", HostKeyMode::accept_new));
  // With yes, ssh refuses a host whose key is not in its known hosts files, so in this mode the
  // key has to be recorded before the first connection.
  EXPECT_EQ((Argv{"ssh", "-o", "StrictHostKeyChecking=yes", "-v", "root@10.0.0.9"}),
            ssh_command_prefix("root", "10.0.0.9", HostKeyMode::pinned));
  EXPECT_EQ(Argv{}, scp_host_key_options(HostKeyMode::accept_new));
  EXPECT_EQ((Argv{"-o", "StrictHostKeyChecking=yes"}), scp_host_key_options(HostKeyMode::pinned));
  EXPECT_EQ(std::nullopt, rsync_remote_shell(HostKeyMode::accept_new));
  // One string and not an Argv, because rsync takes its remote shell as a single argument and
  // splits it itself.
  EXPECT_EQ("ssh -o StrictHostKeyChecking=yes", rsync_remote_shell(HostKeyMode::pinned));
}

TEST(SshHostView, PortKnownHostsFilesAndHashingAsSshPrintsThem) {
  const SshHostView view = ssh_host_view(
      "host 10.0.0.9\nhostname 10.0.0.9\nport 2222\nhashknownhosts yes\n"
      "userknownhostsfile ~/.ssh/known_hosts ~/.ssh/known_hosts2\n"
      "globalknownhostsfile /etc/ssh/ssh_known_hosts /etc/ssh/ssh_known_hosts2\n",
      "10.0.0.9", "/root");
  EXPECT_EQ("10.0.0.9", view.host);
  EXPECT_EQ(2222, view.port);
  EXPECT_TRUE(view.hash_known_hosts);
  EXPECT_EQ((std::vector<std::string>{"/root/.ssh/known_hosts", "/root/.ssh/known_hosts2"}), view.user_known_hosts);
  EXPECT_EQ((std::vector<std::string>{"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"}),
            view.global_known_hosts);
  // Known hosts files write a host on a port other than 22 as [host]:port; an entry under the bare
  // address would not match port 2222. With port 22, as in the defaults below, the bare address is
  // right.
  EXPECT_EQ("[10.0.0.9]:2222", known_hosts_name(view));

  // ssh -G printed nothing: its defaults.
  const SshHostView defaults = ssh_host_view("", "10.0.0.9", "/root");
  EXPECT_EQ(22, defaults.port);
  EXPECT_FALSE(defaults.hash_known_hosts);
  EXPECT_EQ(std::vector<std::string>{"/root/.ssh/known_hosts"}, defaults.user_known_hosts);
  EXPECT_EQ("10.0.0.9", known_hosts_name(defaults));
}

// A scan that answered nothing is a failure, never an empty entry.
TEST(SshKeyscan, KeyLinesOrAFailureNamingWhy) {
  // The comment line is dropped and both keys are kept, each with its newline. The +, / and = in
  // the second key belong to base64 and must pass the check.
  const auto keys = scanned_host_keys(
      "# 10.0.0.9:22 SSH-2.0-OpenSSH_7.4\n10.0.0.9 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK9b\n"
      "10.0.0.9 ecdsa-sha2-nistp256 AAAAE2VjZHNh+/=\n",
      "", "10.0.0.9");
  ASSERT_TRUE(keys);
  EXPECT_EQ("10.0.0.9 ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIK9b\n10.0.0.9 ecdsa-sha2-nistp256 AAAAE2VjZHNh+/=\n", *keys);

  const auto refused = scanned_host_keys("", "connect (`10.0.0.9'): Connection refused\n", "10.0.0.9");
  ASSERT_FALSE(refused);
  EXPECT_EQ("10.0.0.9 answered no host key to ssh-keyscan: connect (`10.0.0.9'): Connection refused", refused.error());
  // The banner shows that something listened, but without a key line it still counts as no answer.
  // With nothing on standard error to quote, the message falls back to a question about the port.
  EXPECT_EQ("10.0.0.9 answered no host key to ssh-keyscan (is its ssh port open?)",
            scanned_host_keys("# 10.0.0.9:22 SSH-2.0-OpenSSH_7.4\n", "", "10.0.0.9").error());
  // Malformed lines are refused rather than passed on: here the key has characters outside base64,
  // and in the next check the key type is unknown although AAAA is valid base64.
  EXPECT_FALSE(scanned_host_keys("10.0.0.9 ssh-rsa not base64!\n", "", "10.0.0.9"));
  EXPECT_FALSE(scanned_host_keys("10.0.0.9 some-type AAAA\n", "", "10.0.0.9"));
}

TEST(SshLastLine, WhatSshSaidWithoutItsTrace) {
  // The trace goes on after the message, so taking the very last line would give "debug1: exit".
  // The lines end in \r\n, and the \r must go too.
  EXPECT_EQ("root@10.0.0.9: Permission denied (publickey).",
            ssh_last_line("OpenSSH_9.2p1 Debian-2\r\ndebug1: Reading configuration data /etc/ssh/ssh_config\r\n"
                          "root@10.0.0.9: Permission denied (publickey).\r\ndebug1: exit\r\n"));
  EXPECT_EQ("", ssh_last_line("debug1: only a trace\n"));
}

// The start ends, before registering, on an rsync without --info=progress2
// or a missing ssh or rsync; one line says what to install.
TEST(SourceTools, WhatEndsTheStart) {
  // Both releases sit at an edge: ssh 7.4 is too old for accept-new but does not stop the start,
  // and rsync 3.1.0 is the lowest version that passes.
  SourceTools tools{true, openssh_version("OpenSSH_7.4p1, OpenSSL 1.0.2k-fips  26 Jan 2017"), true,
                    rsync_version("rsync  version 3.1.0  protocol version 31\n")};
  EXPECT_EQ(std::nullopt, source_tools_refusal(tools));
  EXPECT_EQ("ssh OpenSSH_7.4p1, rsync 3.1.0", source_tools_text(tools));

  // One object is made worse step by step, so the order of the checks shows too: once rsync is not
  // found, that is reported instead of its unknown version, and a missing ssh is still named when
  // rsync is missing as well.
  tools.rsync = rsync_version("rsync  version 3.0.9  protocol version 30\n");
  ASSERT_TRUE(source_tools_refusal(tools));
  EXPECT_TRUE(source_tools_refusal(tools)->starts_with("rsync 3.0.9 is too old: the copy needs rsync 3.1.0 or newer"));
  tools.rsync = std::nullopt;
  EXPECT_TRUE(source_tools_refusal(tools)->starts_with("rsync --version names no version"));
  tools.rsync_found = false;
  EXPECT_TRUE(source_tools_refusal(tools)->starts_with("rsync cannot be run: it is not found in PATH"));
  tools.ssh_found = false;
  EXPECT_NE(std::string::npos, source_tools_refusal(tools)->find("or openssh (SLES, openSUSE)"));
}

}  // namespace
}  // namespace corvane_agent
