#include "support/console_simulator.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace corvane_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartTimeout = 30s;
constexpr auto kStopTimeout = 5s;
constexpr auto kPollInterval = 10ms;

const fs::path kToolDir = fs::path(CORVANE_SOURCE_DIR) / "tools" / "console_sim";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Owns the file actions and attributes of one posix_spawnp call.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawnattr_init(&attributes_);
    // The child starts with no blocked signals and default SIGTERM/SIGINT,
    // whatever the test process has set up for itself.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes_, &defaults);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }

  // Returns the child's pid, or the failure text.
  std::pair<pid_t, std::string> spawn(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawnp(&pid, argv[0], &actions_, &attributes_, argv.data(), environ);
    if (error != 0) return {-1, fmt::format("cannot start {}: {}", arguments[0], std::strerror(error))};
    return {pid, ""};
  }

 private:
  posix_spawn_file_actions_t actions_{};
  posix_spawnattr_t attributes_{};
};

// Runs a helper script to its end; returns (exit status or -1, its output).
std::pair<int, std::string> run_command(std::vector<std::string> arguments) {
  std::array<int, 2> pipe_ends{};
  if (pipe2(pipe_ends.data(), O_CLOEXEC) != 0) return {-1, errno_text("pipe")};
  SpawnSetup setup;
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(setup.actions(), pipe_ends[1], 1);
  posix_spawn_file_actions_adddup2(setup.actions(), pipe_ends[1], 2);
  auto [pid, failure] = setup.spawn(std::move(arguments));
  close(pipe_ends[1]);
  std::string output = failure;
  std::array<char, 4096> buffer{};
  while (pid > 0) {
    const ssize_t count = read(pipe_ends[0], buffer.data(), buffer.size());
    if (count > 0) {
      output.append(buffer.data(), static_cast<std::size_t>(count));
    } else if (count == 0 || errno != EINTR) {
      break;
    }
  }
  close(pipe_ends[0]);
  if (pid <= 0) return {-1, output};
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

// A CA and server certificate made by make_test_ca.sh for this test process,
// optionally trusted system-wide until the process ends.
class ProcessTestCa {
 public:
  explicit ProcessTestCa(bool trust) {
    std::string pattern = (fs::temp_directory_path() / "corvane-sim-ca-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = errno_text("mkdtemp");
      return;
    }
    dir_ = pattern;
    auto [made, made_output] = run_command({(kToolDir / "make_test_ca.sh").string(), dir_.string()});
    if (made != 0) {
      error_ = "make_test_ca.sh failed: " + made_output;
      return;
    }
    if (!trust) return;
    auto [installed, installed_output] =
        run_command({(kToolDir / "trust_test_ca.sh").string(), "install", (dir_ / "ca.pem").string()});
    if (installed != 0) {
      error_ = "trust_test_ca.sh install failed (it needs root): " + installed_output;
      return;
    }
    installed_ = true;
  }
  ~ProcessTestCa() {
    if (installed_) run_command({(kToolDir / "trust_test_ca.sh").string(), "remove", (dir_ / "ca.pem").string()});
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }
  ProcessTestCa(const ProcessTestCa&) = delete;
  ProcessTestCa& operator=(const ProcessTestCa&) = delete;

  const fs::path& dir() const { return dir_; }
  const std::string& error() const { return error_; }

 private:
  fs::path dir_;
  std::string error_;
  bool installed_ = false;
};

const ProcessTestCa& trusted_process_ca() {
  static const ProcessTestCa ca(true);
  return ca;
}

const ProcessTestCa& untrusted_process_ca() {
  static const ProcessTestCa ca(false);
  return ca;
}

// The directory with server.pem and server.key for the TLS mode, or the failure.
std::pair<fs::path, std::string> certificate_dir(SimulatorTls tls) {
  if (tls == SimulatorTls::trusted) {
    const char* run_ca = std::getenv("CORVANE_SIM_CA_DIR");
    if (run_ca != nullptr && *run_ca != '\0' && fs::exists(fs::path(run_ca) / "server.pem")) return {run_ca, ""};
  }
  const auto& ca = tls == SimulatorTls::trusted ? trusted_process_ca() : untrusted_process_ca();
  return {ca.dir(), ca.error()};
}

std::optional<std::uint16_t> read_port(const fs::path& path) {
  const std::string text = read_file(path);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const int port = std::atoi(text.c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

ConsoleSimulator::ConsoleSimulator(nlohmann::ordered_json scenario, ConsoleSimulatorOptions options)
    : scenario_(std::move(scenario)), options_(std::move(options)), port_(options_.port) {}

ConsoleSimulator::~ConsoleSimulator() {
  stop();
  if (state_dir_.empty()) return;
  if (std::getenv("CORVANE_KEEP_SIM") != nullptr) {
    std::cerr << "console simulator state kept in " << state_dir_.string() << '\n';
    return;
  }
  std::error_code ignored;
  fs::remove_all(state_dir_, ignored);
}

::testing::AssertionResult ConsoleSimulator::start() {
  if (pid_ > 0) return ::testing::AssertionFailure() << "the console simulator is already running";
  if (state_dir_.empty()) {
    std::string pattern = (fs::temp_directory_path() / "corvane-sim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return ::testing::AssertionFailure() << errno_text("mkdtemp");
    state_dir_ = pattern;
  }
  const fs::path port_file = state_dir_ / "port";
  std::error_code ignored;
  fs::remove(port_file, ignored);
  std::ofstream(state_dir_ / "scenario.json") << scenario_.dump();

  std::vector<std::string> arguments = {
      "python3", (kToolDir / "console_sim.py").string(), "--scenario", (state_dir_ / "scenario.json").string(),
      "--state-dir", state_dir_.string(), "--host", options_.listen_address, "--port", std::to_string(options_.port)};
  if (options_.tls != SimulatorTls::off) {
    auto [dir, failure] = certificate_dir(options_.tls);
    if (!failure.empty()) return ::testing::AssertionFailure() << "no test certificate: " << failure;
    arguments.insert(arguments.end(),
                     {"--tls-cert", (dir / "server.pem").string(), "--tls-key", (dir / "server.key").string()});
  }
  if (!options_.expected_host.empty()) arguments.insert(arguments.end(), {"--expect-host", options_.expected_host});

  SpawnSetup setup;
  const std::string log_path = (state_dir_ / "simulator.log").string();
  posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(setup.actions(), 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(setup.actions(), 1, 2);
  auto [pid, failure] = setup.spawn(std::move(arguments));
  if (pid <= 0) return ::testing::AssertionFailure() << failure;
  pid_ = pid;

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto port = read_port(port_file)) {
      port_ = *port;
      return ::testing::AssertionSuccess();
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return ::testing::AssertionFailure() << "the console simulator ended before listening (status " << status
                                           << "):\n" << log_text();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  stop();
  return ::testing::AssertionFailure() << "the console simulator did not listen within "
                                       << kStartTimeout.count() << " s:\n" << log_text();
}

void ConsoleSimulator::stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  int status = 0;
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  pid_ = -1;
}

std::string ConsoleSimulator::endpoint() const {
  if (options_.tls == SimulatorTls::off) {
    const bool ipv6 = options_.listen_address.find(':') != std::string::npos;
    return ipv6 ? fmt::format("[{}]:{}", options_.listen_address, port_)
                : fmt::format("{}:{}", options_.listen_address, port_);
  }
  return fmt::format("https://localhost:{}", port_);
}

::testing::AssertionResult ConsoleSimulator::set_scenario(const nlohmann::ordered_json& scenario) {
  const AdminAnswer answer = admin("POST", "/_sim/scenario", scenario.dump());
  if (answer.status != 200) return ::testing::AssertionFailure() << "scenario refused: " << answer.body;
  scenario_ = scenario;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ConsoleSimulator::refuse_for(std::chrono::milliseconds duration) {
  const AdminAnswer answer =
      admin("POST", "/_sim/refuse", nlohmann::ordered_json{{"for_ms", duration.count()}}.dump());
  if (answer.status != 200) return ::testing::AssertionFailure() << "refusal failed: " << answer.body;
  return ::testing::AssertionSuccess();
}

std::vector<nlohmann::ordered_json> ConsoleSimulator::requests() const {
  std::vector<nlohmann::ordered_json> records;
  if (state_dir_.empty()) return records;
  const std::string text = read_file(state_dir_ / "requests.jsonl");
  std::size_t begin = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', begin)) {
    records.push_back(nlohmann::ordered_json::parse(text.substr(begin, end - begin)));
    begin = end + 1;
  }
  return records;
}

std::vector<std::string> ConsoleSimulator::violations() const {
  std::vector<std::string> texts;
  for (const auto& record : requests()) {
    for (const auto& violation : record["violations"]) {
      texts.push_back(fmt::format("#{} {}: {}", record["seq"].get<int>(), record["operation"].get<std::string>(),
                                  violation.get<std::string>()));
    }
  }
  return texts;
}

bool ConsoleSimulator::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

std::uint16_t ConsoleSimulator::free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  std::uint16_t port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

ConsoleSimulator::AdminAnswer ConsoleSimulator::admin(const std::string& method, const std::string& path,
                                                      const std::string& body) const {
  if (pid_ <= 0) return {0, "the console simulator is not running"};
  const std::string socket_path = (state_dir_ / "admin.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return {0, "admin socket path too long: " + socket_path};
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, errno_text("socket")};
  const timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  AdminAnswer answer;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    answer.body = errno_text("connect to the admin socket");
    close(fd);
    return answer;
  }
  const std::string request =
      fmt::format("{} {} HTTP/1.1\r\nHost: sim\r\nContent-Length: {}\r\n\r\n{}", method, path, body.size(), body);
  std::string received;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::array<char, 4096> buffer{};
    ssize_t count = 0;
    while ((count = recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
      received.append(buffer.data(), static_cast<std::size_t>(count));
    }
  }
  close(fd);
  const std::size_t head_end = received.find("\r\n\r\n");
  if (received.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
    answer.body = "no answer from the admin socket";
    return answer;
  }
  answer.status = std::atoi(received.c_str() + 9);
  answer.body = received.substr(head_end + 4);
  return answer;
}

std::string ConsoleSimulator::log_text() const { return read_file(state_dir_ / "simulator.log"); }

}  // namespace corvane_test
