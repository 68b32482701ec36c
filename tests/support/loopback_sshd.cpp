/*
 * Sets up both ends of an ssh login over loopback from files in the directories it is given. The
 * client makes its key pair first, because its public line goes into the server's authorized_keys;
 * the server then picks a port and starts, and the client writes its ssh_config for that port.
 */
#include "support/loopback_sshd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/free_port.h"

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

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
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
  run_child({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()});
  write(dir / "authorized_keys", authorized_line);
  // StrictModes no lets sshd read authorized_keys below a directory whose owner or mode it would
  // otherwise refuse; prohibit-password still lets root in by key.
  write(dir / "sshd_config", "Port " + std::to_string(port_) + "\nListenAddress 127.0.0.1\nHostKey " +
                                 (dir / "host_key").string() + "\nAuthorizedKeysFile " +
                                 (dir / "authorized_keys").string() +
                                 "\nPidFile none\nUsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\n"
                                 "PasswordAuthentication no\nKbdInteractiveAuthentication no\n");
  fs::create_directories("/run/sshd");  // sshd's privilege separation directory
  // -D keeps sshd in the foreground, so the child held here is the server itself and not a parent
  // that exits after forking.
  sshd_.emplace(std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", (dir / "sshd_config").string(), "-E",
                                         (dir / "sshd.log").string()});
}

bool LoopbackSshd::available() { return geteuid() == 0 && fs::exists("/usr/sbin/sshd"); }

bool LoopbackSshd::wait_until_listening() const {
  // 100 tries 50 ms apart make the 5 seconds; an sshd that has exited ends the wait early with
  // false.
  for (int attempt = 0; attempt < 100 && sshd_->running(); ++attempt) {
    if (accepts_connection(port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

std::string LoopbackSshd::log() const { return read(dir_ / "sshd.log"); }

LoopbackSshClient::LoopbackSshClient(const fs::path& dir) : dir_(dir) {
  run_child({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "copy-test", "-f", (dir / "id_test").string()});
  public_line_ = read(dir / "id_test.pub");
}

void LoopbackSshClient::use_port(int port) const {
  // accept-new records the host key at the first login without asking, and BatchMode makes ssh
  // fail where it would prompt and hang the test. A later call replaces the file, and with it the
  // port.
  write(dir_ / "ssh_config", "Host *\n  Port " + std::to_string(port) + "\n  IdentityFile " +
                                 (dir_ / "id_test").string() + "\n  IdentitiesOnly yes\n  UserKnownHostsFile " +
                                 (dir_ / "known_hosts").string() +
                                 "\n  StrictHostKeyChecking accept-new\n  BatchMode yes\n  LogLevel ERROR\n");
}

// ssh gives up when the file named by -F is missing, so use_port() must have run before this value
// is used.
std::string LoopbackSshClient::rsync_rsh() const { return "ssh -F " + (dir_ / "ssh_config").string(); }

}  // namespace corvane_test
