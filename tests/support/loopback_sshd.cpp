#include "support/loopback_sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace corvane_test {

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

std::string read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv to its end; its status.
int run(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connection(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = loopback(port);
  const bool connected = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

}  // namespace

LoopbackSshd::LoopbackSshd(const fs::path& dir, const std::string& authorized_line) : dir_(dir) {
  port_ = free_port();
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()});
  write(dir / "authorized_keys", authorized_line);
  write(dir / "sshd_config", "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                                 (dir / "host_key").string() + "\nAuthorizedKeysFile " +
                                 (dir / "authorized_keys").string() +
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

LoopbackSshd::~LoopbackSshd() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

bool LoopbackSshd::available() { return geteuid() == 0 && fs::exists("/usr/sbin/sshd"); }

bool LoopbackSshd::wait_until_listening() const {
  for (int attempt = 0; attempt < 100 && pid_ > 0; ++attempt) {
    if (accepts_connection(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string LoopbackSshd::log() const { return read(dir_ / "sshd.log"); }

LoopbackSshClient::LoopbackSshClient(const fs::path& dir) : dir_(dir) {
  run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "copy-test", "-f", (dir / "id_test").string()});
  public_line_ = read(dir / "id_test.pub");
}

void LoopbackSshClient::use_port(int port) const {
  write(dir_ / "ssh_config", "Host *\n  Port " + std::to_string(port) + "\n  IdentityFile " +
                                 (dir_ / "id_test").string() + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                 (dir_ / "known_hosts").string() +
                                 "\n  StrictHostKeyChecking accept-new\n  BatchMode yes\n  LogLevel ERROR\n");
}

std::string LoopbackSshClient::rsync_rsh() const { return "ssh -F " + (dir_ / "ssh_config").string(); }

}  // namespace corvane_test
