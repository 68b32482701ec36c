#include "norvoqel/ssh_key_pair.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "norvoqel/host_inventory.h"
#include "norvoqel/process.h"
#include "support/fixture_host_probe.h"
#include "support/work_dir.h"

extern char** environ;

namespace norvoqel {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  RealProcessRunner processes;
  const auto result = processes.run_shell(command, "");
  return result ? result->output : "cannot run: " + result.error();
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

class SshKeyPairTest : public ::testing::Test {
 protected:
  SshKeyPairTest() { host_.home_dir = home_.path().string(); }
  fs::path ssh_dir() const { return home_.path() / ".ssh"; }
  void make_ssh_dir() const { fs::create_directory(ssh_dir()); }

  corvane_test::WorkDir home_;
  corvane_test::FixtureHostProbe host_;
};

TEST_F(SshKeyPairTest, ExistingPublicKeyIsReturnedByteForByteWithoutLookingAtThePrivateKey) {
  home_.write(".ssh/id_rsa.pub", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB operator@elsewhere\r\n\n");
  EXPECT_EQ("ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIB operator@elsewhere\r\n\n", *get_ssh_pub_key(host_));
  EXPECT_FALSE(fs::exists(ssh_dir() / "id_rsa"));
}

TEST_F(SshKeyPairTest, NewKeyPairIsWhatSshKeygenAndOpensslRead) {
  make_ssh_dir();
  const auto line = get_ssh_pub_key(host_);
  ASSERT_TRUE(line.ok()) << line.error();
  EXPECT_TRUE(std::regex_match(*line, std::regex("ssh-rsa AAAAB3NzaC1yc2E[A-Za-z0-9+/]+=* root@source-host\n")))
      << *line;
  EXPECT_EQ(*line, home_.read(".ssh/id_rsa.pub"));
  EXPECT_EQ(fs::perms::owner_read | fs::perms::owner_write, mode_of(ssh_dir() / "id_rsa"));

  const std::string private_pem = home_.read(".ssh/id_rsa");
  EXPECT_TRUE(private_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << private_pem.substr(0, 40);
  EXPECT_TRUE(private_pem.ends_with("\n-----END PRIVATE KEY-----\n"));

  const std::string key = (ssh_dir() / "id_rsa").string();
  const std::string key_only = line->substr(0, line->rfind(' '));
  EXPECT_EQ(key_only + "\n", run("ssh-keygen -y -f " + key));
  EXPECT_TRUE(run("ssh-keygen -l -f " + key + ".pub").starts_with("2048 SHA256:"));
  EXPECT_NE(std::string::npos, run("openssl pkey -in " + key + " -noout -text").find("publicExponent: 65537 (0x10001)"));
}

TEST_F(SshKeyPairTest, PrivateKeyFileThatWasReadableBecomesOwnerOnly) {
  home_.write(".ssh/id_rsa", "an old key that others could read");
  fs::permissions(ssh_dir() / "id_rsa", fs::perms(0644));
  ASSERT_TRUE(get_ssh_pub_key(host_).ok());
  EXPECT_EQ(fs::perms(0600), mode_of(ssh_dir() / "id_rsa"));
  EXPECT_TRUE(home_.read(".ssh/id_rsa").starts_with("-----BEGIN PRIVATE KEY-----\n"));
}

TEST_F(SshKeyPairTest, MissingHomeOrSshDirectoryIsOneClearFailure) {
  const auto without_ssh_dir = get_ssh_pub_key(host_);
  ASSERT_FALSE(without_ssh_dir.ok());
  const std::string dir = ssh_dir().string();
  EXPECT_EQ("the directory " + dir + " does not exist: the agent keeps its ssh key pair there; create it (mkdir -m 700 " +
                dir + ") and start the agent again",
            without_ssh_dir.error());

  host_.home_dir = std::nullopt;
  const auto without_home = get_ssh_pub_key(host_);
  ASSERT_FALSE(without_home.ok());
  EXPECT_EQ("HOME is not set: the agent keeps its ssh key pair in $HOME/.ssh; start it with HOME set (for root: "
            "HOME=/root)",
            without_home.error());
}

// An sshd of the test's own on a free loopback port, with its own host key
// and authorized keys; stopped and reaped at the end.
class LoopbackSshd {
 public:
  LoopbackSshd(const fs::path& dir, const std::string& authorized_line) : dir_(dir) {
    port_ = free_port();
    run("ssh-keygen -q -t ed25519 -N '' -f " + (dir / "host_key").string());
    write(dir / "authorized_keys", authorized_line);
    write(dir / "sshd_config",
          "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " + (dir / "host_key").string() +
              "\nAuthorizedKeysFile " + (dir / "authorized_keys").string() +
              "\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
              "PasswordAuthentication no\nKbdInteractiveAuthentication no\n");
    fs::create_directories("/run/sshd");  // sshd's privilege separation directory
    std::string config = (dir / "sshd_config").string();
    std::string log = (dir / "sshd.log").string();
    std::vector<std::string> args = {"/usr/sbin/sshd", "-D", "-e", "-f", config, "-E", log};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
  }
  ~LoopbackSshd() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  LoopbackSshd(const LoopbackSshd&) = delete;
  LoopbackSshd& operator=(const LoopbackSshd&) = delete;

  bool wait_until_listening() const {
    for (int attempt = 0; attempt < 100 && pid_ > 0; ++attempt) {
      if (accepts_connection()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  int port() const { return port_; }

 private:
  static void write(const fs::path& path, const std::string& text) {
    FILE* file = std::fopen(path.c_str(), "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
  }
  static sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
  static int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
  }
  bool accepts_connection() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(port_);
    const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return connected;
  }

  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
};

TEST_F(SshKeyPairTest, RealSshdAcceptsALoginWithTheNewKey) {
  if (geteuid() != 0 || !fs::exists("/usr/sbin/sshd")) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
  make_ssh_dir();
  const auto line = get_ssh_pub_key(host_);
  ASSERT_TRUE(line.ok()) << line.error();
  corvane_test::WorkDir server_dir;
  LoopbackSshd sshd(server_dir.path(), *line);
  ASSERT_TRUE(sshd.wait_until_listening()) << server_dir.read("sshd.log");
  const std::string login = "ssh -F /dev/null -i " + (ssh_dir() / "id_rsa").string() + " -p " +
                            std::to_string(sshd.port()) + " -o UserKnownHostsFile=" +
                            (server_dir.path() / "known_hosts").string() +
                            " -o StrictHostKeyChecking=no -o BatchMode=yes -o IdentitiesOnly=yes root@127.0.0.1 "
                            "'echo logged in' 2>&1";
  EXPECT_NE(std::string::npos, run(login).find("logged in")) << server_dir.read("sshd.log");
}

}  // namespace
}  // namespace norvoqel
