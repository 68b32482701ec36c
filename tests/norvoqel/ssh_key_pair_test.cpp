#include "norvoqel/ssh_key_pair.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>

#include "norvoqel/host_inventory.h"
#include "norvoqel/process.h"
#include "support/fixture_host_probe.h"
#include "support/loopback_sshd.h"
#include "support/work_dir.h"

namespace norvoqel {
namespace {

namespace fs = std::filesystem;

std::string run(const std::string& command) {
  RealProcessRunner processes;
  const auto result = processes.run_shell(command, "");
  return result ? result->output : "cannot run: " + result.error();
}

fs::perms mode_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SshKeyPairTest : public ::testing::Test {
 protected:
  SshKeyPairTest() { host_.home_dir = home_.path().string(); }
  fs::path ssh_dir() const { return home_.path() / ".ssh"; }
  void make_ssh_dir() const { fs::create_directory(ssh_dir()); }

  corvane_test::WorkDir home_;
  corvane_test::FixtureHostProbe host_;
};

TEST_F(SshKeyPairTest, ExistingPublicKeyIsReturnedByteForByteAndNoKeyIsMade) {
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
  EXPECT_EQ(fs::perms(0600), mode_of(ssh_dir() / "id_rsa"));
  EXPECT_EQ(fs::perms(0644), mode_of(ssh_dir() / "id_rsa.pub"));
  EXPECT_EQ(std::vector<std::string>({"id_rsa", "id_rsa.pub"}), names_in(ssh_dir()));

  const std::string private_pem = home_.read(".ssh/id_rsa");
  EXPECT_TRUE(private_pem.starts_with("-----BEGIN PRIVATE KEY-----\n")) << private_pem.substr(0, 40);
  EXPECT_TRUE(private_pem.ends_with("\n-----END PRIVATE KEY-----\n"));

  const std::string key = (ssh_dir() / "id_rsa").string();
  const std::string key_only = line->substr(0, line->rfind(' '));
  EXPECT_EQ(key_only + "\n", run("ssh-keygen -y -f " + key));
  EXPECT_TRUE(run("ssh-keygen -l -f " + key + ".pub").starts_with("2048 SHA256:"));
  EXPECT_NE(std::string::npos,
            run("openssl pkey -in " + key + " -noout -text").find("publicExponent: 65537 (0x10001)"));
}

// Root's own key, in whatever form ssh-keygen made it, is kept byte for byte;
// its public line is derived and written beside it.
TEST_F(SshKeyPairTest, ExistingPrivateKeyIsKeptAndItsPublicLineWritten) {
  corvane_test::WorkDir keys;
  const struct {
    std::string name;
    std::string keygen_options;
    bool linked;  // id_rsa is a link to the key elsewhere
  } cases[] = {
      {"openssh rsa", "-t rsa -b 2048", false},        {"pem rsa", "-t rsa -b 2048 -m PEM", false},
      {"pkcs8 rsa", "-t rsa -b 2048 -m PKCS8", false}, {"ed25519", "-t ed25519", false},
      {"link to a key", "-t ed25519", true},
  };
  for (const auto& c : cases) {
    fs::remove_all(ssh_dir());
    make_ssh_dir();
    const fs::path made = keys.path() / c.name;
    run("ssh-keygen -q -N '' -C someone@else " + c.keygen_options + " -f '" + made.string() + "'");
    fs::remove(made.string() + ".pub");
    if (c.linked) {
      fs::create_symlink(made, ssh_dir() / "id_rsa");
    } else {
      fs::copy_file(made, ssh_dir() / "id_rsa");
    }
    const std::string key_before = home_.read(".ssh/id_rsa");
    const std::string expected_key = run("ssh-keygen -y -f '" + made.string() + "'");

    const auto line = get_ssh_pub_key(host_);
    ASSERT_TRUE(line.ok()) << c.name << ": " << line.error();
    EXPECT_EQ(
        expected_key.substr(0, expected_key.find_first_of(" \n", expected_key.find(' ') + 1)) + " root@source-host\n",
        *line)
        << c.name;
    EXPECT_EQ(*line, home_.read(".ssh/id_rsa.pub")) << c.name;
    EXPECT_EQ(key_before, home_.read(".ssh/id_rsa")) << c.name;
    EXPECT_EQ(c.linked, fs::is_symlink(ssh_dir() / "id_rsa")) << c.name;
    EXPECT_EQ(fs::perms(0644), mode_of(ssh_dir() / "id_rsa.pub")) << c.name;
  }
}

// A private key the agent cannot read stops it with one line that names the
// file and what to do; nothing is written, and never through a link.
TEST_F(SshKeyPairTest, UnreadablePrivateKeyIsOneLineAndNothingIsWritten) {
  corvane_test::WorkDir keys;
  const std::string encrypted = (keys.path() / "encrypted").string();
  run("ssh-keygen -q -N secret -t ed25519 -f " + encrypted);
  const std::string key = (ssh_dir() / "id_rsa").string();
  const std::string what_to_do = "; the agent never replaces an existing key: put its public key in " + key +
                                 ".pub (ssh-keygen -y -f " + key + " > " + key + ".pub) and start the agent again";
  // ssh-keygen's own words between the two parts vary with its version.
  const std::string cannot_load =
      "cannot read the public key of the private key " + key + " (Load key \"" + key + "\": ";
  const struct {
    std::string name;
    std::function<void()> plant;
    std::string error_start;
    std::string error_end;
  } cases[] = {
      {"not a key", [&] { home_.write(".ssh/id_rsa", "not a key\n"); }, cannot_load, ")" + what_to_do},
      {"passphrase", [&] { fs::copy_file(encrypted, key); }, cannot_load,
       "incorrect passphrase supplied to decrypt private key)" + what_to_do},
      {"link to nothing", [&] { fs::create_symlink(keys.path() / "missing", key); },
       "cannot use " + key + ": No such file or directory; repair or remove the link and start the agent again", ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(ssh_dir());
    make_ssh_dir();
    c.plant();
    if (!fs::is_symlink(key)) fs::permissions(key, fs::perms(0600));
    const std::string before = home_.read(".ssh/id_rsa");

    const auto line = get_ssh_pub_key(host_);
    ASSERT_FALSE(line.ok()) << c.name;
    EXPECT_TRUE(line.error().starts_with(c.error_start) && line.error().ends_with(c.error_end))
        << c.name << ": " << line.error();
    EXPECT_EQ(std::string::npos, line.error().find('\n')) << c.name;
    EXPECT_EQ(std::vector<std::string>({"id_rsa"}), names_in(ssh_dir())) << c.name;
    EXPECT_EQ(before, home_.read(".ssh/id_rsa")) << c.name;
  }
  EXPECT_FALSE(fs::exists(keys.path() / "missing"));
}

TEST(SshRefusal, KeyFilesAnotherAccountControlsAreRefusedAsSshRefusesThem) {
  const uid_t agent = 1000;
  const struct {
    KeyFileRole role;
    uid_t owner;
    mode_t mode;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {KeyFileRole::ssh_directory, agent, 040700, ""},
      {KeyFileRole::ssh_directory, 0, 040755, ""},
      {KeyFileRole::public_key, agent, 0100644, ""},
      {KeyFileRole::private_key, agent, 0100600, ""},
      {KeyFileRole::private_key, 0, 0100400, ""},
      {KeyFileRole::ssh_directory, 1001, 040700,
       "/h/.ssh belongs to another account (uid 1001): ssh refuses key files that another account controls; start "
       "the agent with its own HOME (for root: HOME=/root) or give the file to the agent's account (chown 1000 "
       "/h/.ssh) and start the agent again"},
      {KeyFileRole::ssh_directory, agent, 040775,
       "/h/.ssh can be written by other accounts (mode 0775): ssh refuses key files that others can change; take "
       "their write access away (chmod go-w /h/.ssh) and start the agent again"},
      {KeyFileRole::public_key, agent, 0100602,
       "/h/.ssh can be written by other accounts (mode 0602): ssh refuses key files that others can change; take "
       "their write access away (chmod go-w /h/.ssh) and start the agent again"},
      {KeyFileRole::private_key, agent, 0100640,
       "/h/.ssh is open to other accounts (mode 0640): ssh refuses a private key that others can read; make it "
       "private (chmod 600 /h/.ssh) and start the agent again"},
      {KeyFileRole::private_key, 1001, 0100600,
       "/h/.ssh belongs to another account (uid 1001): ssh refuses key files that another account controls; start "
       "the agent with its own HOME (for root: HOME=/root) or give the file to the agent's account (chown 1000 "
       "/h/.ssh) and start the agent again"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.refusal, ssh_refusal("/h/.ssh", c.role, c.owner, c.mode, agent).value_or(""))
        << static_cast<int>(c.role) << " " << c.owner << " " << std::oct << c.mode;
  }
}

// The checks on this machine's files: one clear failure, and no key made.
TEST_F(SshKeyPairTest, KeyFilesThatCannotServeAreOneClearFailure) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files to another account";
  const std::string dir = ssh_dir().string();
  const struct {
    std::string name;
    std::function<void()> plant;
    std::string error_start;
  } cases[] = {
      {"ssh dir of another account",
       [&] {
         fs::create_directory(dir);
         ASSERT_EQ(0, chown(dir.c_str(), 65534, 65534));
       },
       dir + " belongs to another account (uid 65534)"},
      {"ssh dir writable by others",
       [&] {
         fs::create_directory(dir);
         fs::permissions(dir, fs::perms(0777));
       },
       dir + " can be written by other accounts (mode 0777)"},
      {"private key readable by others",
       [&] {
         home_.write(".ssh/id_rsa", "k");
         fs::permissions(dir + "/id_rsa", fs::perms(0644));
       },
       dir + "/id_rsa is open to other accounts (mode 0644)"},
      {"public key of another account",
       [&] {
         home_.write(".ssh/id_rsa.pub", "ssh-rsa AAAA x@y\n");
         ASSERT_EQ(0, chown((dir + "/id_rsa.pub").c_str(), 65534, 65534));
       },
       dir + "/id_rsa.pub belongs to another account (uid 65534)"},
      {"public key is a directory", [&] { fs::create_directories(dir + "/id_rsa.pub"); },
       "cannot read " + dir + "/id_rsa.pub: Is a directory"},
      {"ssh dir is a file", [&] { home_.write(".ssh", ""); }, dir + " is not a directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all(ssh_dir());
    c.plant();
    const auto line = get_ssh_pub_key(host_);
    ASSERT_FALSE(line.ok()) << c.name;
    EXPECT_TRUE(line.error().starts_with(c.error_start)) << c.name << ": " << line.error();
    EXPECT_EQ(std::string::npos, line.error().find('\n')) << c.name;
    EXPECT_EQ(c.name.starts_with("private key") ? "k" : "", home_.read(".ssh/id_rsa")) << c.name;
  }
}

TEST_F(SshKeyPairTest, MissingHomeOrSshDirectoryIsOneClearFailure) {
  const auto without_ssh_dir = get_ssh_pub_key(host_);
  ASSERT_FALSE(without_ssh_dir.ok());
  const std::string dir = ssh_dir().string();
  EXPECT_EQ("the directory " + dir +
                " does not exist: the agent keeps its ssh key pair there; create it (mkdir -m 700 " + dir +
                ") and start the agent again",
            without_ssh_dir.error());

  host_.home_dir = std::nullopt;
  const auto without_home = get_ssh_pub_key(host_);
  ASSERT_FALSE(without_home.ok());
  EXPECT_EQ(
      "HOME is not set: the agent keeps its ssh key pair in $HOME/.ssh; start it with HOME set (for root: "
      "HOME=/root)",
      without_home.error());
}

// An sshd of the test's own on a free loopback port, with its own host key
// and authorized keys; stopped and reaped at the end.
TEST_F(SshKeyPairTest, RealSshdAcceptsALoginWithTheNewKey) {
  if (!corvane_test::LoopbackSshd::available()) GTEST_SKIP() << "needs root and /usr/sbin/sshd";
  make_ssh_dir();
  const auto line = get_ssh_pub_key(host_);
  ASSERT_TRUE(line.ok()) << line.error();
  corvane_test::WorkDir server_dir;
  corvane_test::LoopbackSshd sshd(server_dir.path(), *line);
  ASSERT_TRUE(sshd.wait_until_listening()) << sshd.log();
  const std::string login = "ssh -F /dev/null -i " + (ssh_dir() / "id_rsa").string() + " -p " +
                            std::to_string(sshd.port()) +
                            " -o UserKnownHostsFile=" + (server_dir.path() / "known_hosts").string() +
                            " -o StrictHostKeyChecking=no -o BatchMode=yes -o IdentitiesOnly=yes root@127.0.0.1 "
                            "'echo logged in' 2>&1";
  EXPECT_NE(std::string::npos, run(login).find("logged in")) << sshd.log();
}

}  // namespace
}  // namespace norvoqel
