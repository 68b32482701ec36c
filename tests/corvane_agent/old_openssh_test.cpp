// The agent with an OpenSSH older than 7.6 on the source, against a test
// sshd on loopback: tests/support/openssh_7_4p1 stands first on PATH as
// ssh and scp, answering as 7.4p1 does, and tests/support/loopback_ssh
// points the real ssh and scp at the test sshd (its port, key and
// known_hosts) and records every command line. The remote commands of the
// mount step's destination, a copy and the boot repair take the fallback:
// the host key is fetched once into known_hosts and then required. Needs
// root and /usr/sbin/sshd; skipped otherwise.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "corvane_agent/boot.h"
#include "corvane_agent/destination_steps.h"
#include "corvane_agent/heart_beat.h"
#include "corvane_agent/runtime.h"
#include "support/agent_harness.h"
#include "support/child_process.h"
#include "support/copy_trees.h"
#include "support/fixture_host_probe.h"
#include "support/log_capture.h"
#include "support/loopback_sshd.h"
#include "support/test_clocks.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

const fs::path kSupport = fs::path(CORVANE_SOURCE_DIR) / "tests" / "support";

class OldOpenSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!corvane_test::LoopbackSshd::available()) {
      GTEST_SKIP() << "needs root and /usr/sbin/sshd: ssh runs against a test sshd on loopback";
    }
    client_.emplace(keys_.path());
    sshd_.emplace(server_.path(), client_->public_line());
    ASSERT_TRUE(sshd_->wait_until_listening()) << sshd_->log();
    keys_.write("ssh_config", "Host *\n  Port " + std::to_string(sshd_->port()) + "\n  IdentityFile " +
                                  (keys_.path() / "id_test").string() +
                                  "\n  IdentitiesOnly yes\n  UserKnownHostsFile " + known_hosts().string() +
                                  "\n  BatchMode yes\n");
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "/usr/bin:/bin";
    setenv(
        "PATH",
        ((kSupport / "openssh_7_4p1").string() + ":" + (kSupport / "loopback_ssh").string() + ":" + old_path_).c_str(),
        1);
    setenv("CORVANE_TEST_SSH_CONFIG", (keys_.path() / "ssh_config").c_str(), 1);
    setenv("CORVANE_TEST_SSH_LOG", ssh_log().c_str(), 1);
    work_.write("excludes/default_exclude.txt", "");
    host_.home_dir = home_.path().string();
  }
  void TearDown() override {
    if (!old_path_.empty()) setenv("PATH", old_path_.c_str(), 1);
    unsetenv("CORVANE_TEST_SSH_CONFIG");
    unsetenv("CORVANE_TEST_SSH_LOG");
  }

  fs::path known_hosts() const { return keys_.path() / "known_hosts"; }
  fs::path ssh_log() const { return keys_.path() / "ssh.log"; }
  // The server's host key as known_hosts names it on the test's port.
  std::string server_key() const {
    const std::string line = read_file(server_.path() / "host_key.pub");
    return "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + line.substr(0, line.rfind(' '));
  }

  // What the steps' first command on the destination and a copy give, with
  // the start-up's reading of the source's tools before them; with
  // `copy_first` the copy is the first contact (a restart after the mount
  // step).
  struct Contact {
    std::optional<std::string> refusal;
    OutputPair remote;
    int copy_status = -1;
    std::optional<std::string> copy_fault;  // the copy could not start
  };
  Contact contact(const fs::path& src, const fs::path& dest, bool copy_first = false) {
    Contact seen;
    corvane_test::ScaledClock clock(10);
    Runtime runtime(clock);
    DestinationSteps steps(runner_, runtime, host_, work_.path());
    runtime.run([&] {
      seen.refusal = steps.check_source_tools();
      if (seen.refusal) return;
      const Destination destination = steps.destination("root", "127.0.0.1");
      if (copy_first) {
        seen.copy_status = copy_to_end(steps, src, dest, seen.copy_fault, runtime);
        return;
      }
      if (auto trusted = destination.trust->trust(destination.user, destination.ip); !trusted) {
        ADD_FAILURE() << trusted.error();
        return;
      }
      seen.remote = destination.output(destination.remote("echo reached"));
      seen.copy_status = copy_to_end(steps, src, dest, seen.copy_fault, runtime);
    });
    return seen;
  }

  // The copy's status, or -1 with `fault` set when it could not start.
  static int copy_to_end(DestinationSteps& steps, const fs::path& src, const fs::path& dest,
                         std::optional<std::string>& fault, Runtime& runtime) {
    auto copy = steps.transfer(TransferOrder{src.string(), dest.string(), "127.0.0.1", "root", 0, std::nullopt});
    if ((fault = copy->start_sync())) return -1;
    while (!copy->finished()) runtime.sleep(0.1);
    return copy->returncode();
  }

  corvane_test::WorkDir keys_, server_, work_, home_, src_, dest_;
  std::string old_path_;
  RealCommandRunner runner_;
  corvane_test::FixtureHostProbe host_;
  corvane_test::LogCapture log_;
  std::optional<corvane_test::LoopbackSshClient> client_;
  std::optional<corvane_test::LoopbackSshd> sshd_;
};

// First contact: the key is fetched and recorded, the command and the copy
// run with the key required; no command line asks ssh to accept a new key
// or to skip the check.
TEST_F(OldOpenSshTest, FirstContactFetchesTheKeyAndEveryCommandRequiresIt) {
  corvane_test::plant_file(src_.path() / "etc/app.conf", "listen 80\n", 0644, 0, 0);
  const Contact seen = contact(src_.path(), dest_.path());
  ASSERT_EQ(std::nullopt, seen.refusal);
  EXPECT_EQ("reached", seen.remote.output);
  EXPECT_EQ(0, seen.remote.return_code);
  EXPECT_EQ(std::nullopt, seen.copy_fault);
  EXPECT_EQ(0, seen.copy_status);
  EXPECT_EQ("listen 80\n", read_file(dest_.path() / "etc/app.conf"));

  EXPECT_EQ(std::vector<std::string>{server_key()}, lines_of(read_file(known_hosts())));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, fs::status(known_hosts()).permissions());
  EXPECT_EQ(1u, log_.matching("were added to " + known_hosts().string()).size());

  const std::vector<std::string> commands = lines_of(read_file(ssh_log()));
  std::vector<std::string> connecting;  // the lines that reach the sshd
  for (const std::string& line : commands) {
    EXPECT_EQ(std::string::npos, line.find("accept-new")) << line;
    EXPECT_EQ(std::string::npos, line.find("=no")) << line;
    if (line != "ssh -V" && line.find(" -G ") == std::string::npos) connecting.push_back(line);
  }
  // The remote command, the copy's probes of the destination and the work
  // around rsync, and rsync's own ssh last.
  ASSERT_LE(2u, connecting.size()) << testing::PrintToString(commands);
  EXPECT_TRUE(connecting.front().ends_with(" echo reached")) << connecting.front();
  EXPECT_NE(std::string::npos, connecting.back().find(" rsync --server ")) << connecting.back();
  for (const std::string& line : connecting) {
    EXPECT_NE(std::string::npos, line.find("-o StrictHostKeyChecking=yes")) << line;
  }
  for (const std::string& line : log_.lines()) EXPECT_EQ(std::string::npos, line.find("accept-new")) << line;
}

// A copy that is the first contact (the agent restarted after the mount
// step, known_hosts emptied since) trusts the key before it asks the
// destination's rsync what it supports, so the copy keeps its fidelity
// options.
TEST_F(OldOpenSshTest, ACopyAsFirstContactTrustsTheKeyBeforeItsProbe) {
  corvane_test::plant_file(src_.path() / "etc/app.conf", "listen 80\n", 0644, 0, 0);
  const Contact seen = contact(src_.path(), dest_.path(), true);
  ASSERT_EQ(std::nullopt, seen.refusal);
  EXPECT_EQ(std::nullopt, seen.copy_fault);
  EXPECT_EQ(0, seen.copy_status);
  EXPECT_EQ("listen 80\n", read_file(dest_.path() / "etc/app.conf"));
  EXPECT_EQ(std::vector<std::string>{server_key()}, lines_of(read_file(known_hosts())));
  const auto probed = log_.matching("rsync here: ");
  ASSERT_EQ(1u, probed.size());
  EXPECT_EQ(std::string::npos, probed[0].find("on the destination: unknown")) << probed[0];
}

// A later start finds the key recorded and fetches nothing; when the
// destination's key has changed since (here: known_hosts holds another
// key for it), ssh refuses the command and rsync the copy, and the
// recorded key stays as it was.
TEST_F(OldOpenSshTest, AChangedHostKeyIsRefused) {
  corvane_test::run_child({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys_.path() / "other").string()});
  const std::string other = read_file(keys_.path() / "other.pub");
  const std::string recorded =
      "[127.0.0.1]:" + std::to_string(sshd_->port()) + " " + other.substr(0, other.rfind(' ')) + "\n";
  keys_.write("known_hosts", recorded);

  corvane_test::plant_file(src_.path() / "file", "data\n", 0644, 0, 0);
  const Contact seen = contact(src_.path(), dest_.path());
  ASSERT_EQ(std::nullopt, seen.refusal);
  EXPECT_EQ(255, seen.remote.return_code);
  // Refused by rsync, or already by the work before it on the destination.
  EXPECT_TRUE(seen.copy_fault || seen.copy_status != 0);
  EXPECT_FALSE(fs::exists(dest_.path() / "file"));
  EXPECT_EQ(recorded, read_file(known_hosts()));
  EXPECT_EQ(1u, log_.matching("is known from " + known_hosts().string()).size());
  EXPECT_TRUE(log_.matching("execute cmd is:['ssh-keyscan'").empty());
}

// What ssh prints last when it refuses: the line the console is told.
TEST_F(OldOpenSshTest, SshsLastLineNamesTheRefusal) {
  keys_.write("known_hosts", "");
  corvane_test::ScaledClock clock(10);
  Runtime runtime(clock);
  // A key the sshd does not accept.
  corvane_test::run_child({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (keys_.path() / "stranger").string()});
  keys_.write("ssh_config", "Host *\n  Port " + std::to_string(sshd_->port()) + "\n  IdentityFile " +
                                (keys_.path() / "stranger").string() + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                known_hosts().string() + "\n  BatchMode yes\n");
  DestinationSteps steps(runner_, runtime, host_, work_.path());
  EndedProcess refused;
  runtime.run([&] {
    ASSERT_EQ(std::nullopt, steps.check_source_tools());
    const Destination destination = steps.destination("root", "127.0.0.1");
    ASSERT_TRUE(destination.trust->trust(destination.user, destination.ip));
    refused = _execute_subprocess_cmd(runner_, runtime, destination.remote("true"));
  });
  EXPECT_EQ(255, refused.returncode);
  EXPECT_EQ("root@127.0.0.1: Permission denied (publickey).", ssh_last_line(refused.errors));
}

// The boot repair copies its files and runs the script with the key
// required. It writes under /mnt: only in a small root of its own.
TEST_F(OldOpenSshTest, TheBootRepairTakesTheFallback) {
  if (std::getenv("CORVANE_SMALL_ROOT") == nullptr) {
    GTEST_SKIP() << "writes under /mnt: runs under tests/support/with_small_root.sh (CTest: agent_tests_small_root)";
  }
  fs::create_directories("/mnt/sysdisk");
  for (const ShippedFile& file : BOOT_SHIPPED_FILES) work_.write(std::string(file.local), "shipped\n");
  work_.write("update_target.sh", "echo \"$@\" > /mnt/sysdisk/repaired\n");
  corvane_test::ScriptedHeartBeat sender;
  sender.script.answer = [](long, const nlohmann::ordered_json&) {
    return nlohmann::ordered_json{{"taskMetadata", corvane_test::directive("syncing")}};
  };
  Boot boot("root", "127.0.0.1");
  boot.platform = "linux-3.10.0-1160.el7.x86_64-x86_64-with-centos-7.9.2009-core";
  boot.heart_beat = &sender.heart_beat;
  SrcToDest map;
  map.set("/", "/mnt/sysdisk");
  corvane_test::ScaledClock clock(100);
  Runtime runtime(clock);
  DestinationSteps steps(runner_, runtime, host_, work_.path());
  runtime.run([&] {
    ASSERT_EQ(std::nullopt, steps.check_source_tools());
    steps.repair_boot(boot, map);
  });
  EXPECT_FALSE(boot.err) << boot.err_log.value_or("");
  EXPECT_EQ("-i -t CentOS -m /mnt/sysdisk:/,\n", read_file("/mnt/sysdisk/repaired"));
  EXPECT_EQ("shipped\n", read_file("/mnt/sysdisk/grub_i386-pc_u24.tgz"));
  EXPECT_EQ(std::vector<std::string>{server_key()}, lines_of(read_file(known_hosts())));
  for (const std::string& line : lines_of(read_file(ssh_log()))) {
    EXPECT_EQ(std::string::npos, line.find("accept-new")) << line;
    if (line.starts_with("scp ")) {
      EXPECT_NE(std::string::npos, line.find("-o StrictHostKeyChecking=yes")) << line;
    }
  }
}

}  // namespace
}  // namespace corvane_agent
