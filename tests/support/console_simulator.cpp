/*
 * Drives the simulator process through files in a private state directory and through a Unix
 * socket. start() writes the scenario there, spawns the script and polls until a port number
 * appears or the process ends. After that, set_scenario() and refuse_for() go through admin(),
 * which needs a running child, while requests() and what builds on it only read the record file
 * and so still work after stop(). Certificates for TLS are made at most once per process and trust
 * mode, then shared by the instances.
 */
#include "support/console_simulator.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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

// Gives an empty string for a file that cannot be opened, the same as for an empty one. Callers
// that poll for a file rely on this: not there yet simply means nothing to read.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Reads errno when called, so it has to come before any other call that may change errno, such as
// close().
std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

// Runs a helper script to its end; returns (exit status or -1, its output).
std::pair<int, std::string> run_command(const std::vector<std::string>& arguments) {
  // With no input a script cannot wait for a terminal, and with both streams in one text a failure
  // message shows errors beside the output they belong to.
  ChildOptions options;
  options.input = Redirect::null();
  options.output = Redirect::capture();
  options.errors = Redirect::to_output();
  const ChildRun run = run_child(arguments, options);
  if (!run.failure.empty()) return {-1, run.failure};
  return {run.status, run.output};
}

// A CA and server certificate made by make_test_ca.sh for this test process,
// optionally trusted system-wide until the process ends.
class ProcessTestCa {
 public:
  // Failures are kept in error_ instead of being thrown, so a test can report them as an assertion
  // failure. Each step returns at its first failure.
  explicit ProcessTestCa(bool trust) {
    std::string pattern = (fs::temp_directory_path() / "corvane-sim-ca-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      error_ = errno_text("mkdtemp");
      return;
    }
    // Set before the script runs, so that the destructor also removes a directory that the script
    // left half filled.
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
    // Set only after a successful install, because the destructor undoes the system-wide trust
    // only when this is true.
    installed_ = true;
  }
  ~ProcessTestCa() {
    // The removal script is given ca.pem by path, so it has to run before the directory is
    // deleted.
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

// The first call creates the CA, and later calls get the same object, including a stored failure:
// a failed installation is not tried again in this process. The static's destructor withdraws the
// trust at normal exit.
const ProcessTestCa& trusted_process_ca() {
  static const ProcessTestCa ca(true);
  return ca;
}

// A separate static, so that a test asking for an untrusted certificate never touches the system
// trust store.
const ProcessTestCa& untrusted_process_ca() {
  static const ProcessTestCa ca(false);
  return ca;
}

// The directory with server.pem and server.key for the TLS mode, or the failure.
std::pair<fs::path, std::string> certificate_dir(SimulatorTls tls) {
  if (tls == SimulatorTls::trusted) {
    const char* run_ca = std::getenv("CORVANE_SIM_CA_DIR");
    // An unset or empty variable, or a directory without server.pem, falls through to the CA of
    // this process.
    if (run_ca != nullptr && *run_ca != '\0' && fs::exists(fs::path(run_ca) / "server.pem")) return {run_ca, ""};
  }
  const auto& ca = tls == SimulatorTls::trusted ? trusted_process_ca() : untrusted_process_ca();
  // The path may be set even when the second member holds an error, so callers must look at the
  // error first.
  return {ca.dir(), ca.error()};
}

std::optional<std::uint16_t> read_port(const fs::path& path) {
  const std::string text = read_file(path);
  // The final newline marks a complete number. If the file is read while only "80" of "8080\n" is
  // there, the result is empty and the caller polls again instead of using port 80.
  if (text.empty() || text.back() != '\n') return std::nullopt;
  const int port = std::atoi(text.c_str());
  if (port <= 0 || port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

}  // namespace

// port_ is read from options_, not from the moved-from parameter; this works because options_ is
// declared before port_. With port 0, endpoint() names port 0 until start() has learned the real
// one.
ConsoleSimulator::ConsoleSimulator(nlohmann::ordered_json scenario, ConsoleSimulatorOptions options)
    : scenario_(std::move(scenario)), options_(std::move(options)), port_(options_.port) {}

ConsoleSimulator::~ConsoleSimulator() {
  // The child has its log in the state directory, so it must be gone before the directory is
  // removed.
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
  if (child_) return ::testing::AssertionFailure() << "the console simulator is already running";
  // A second start() after stop() reuses the directory, so the log continues in the same file.
  if (state_dir_.empty()) {
    std::string pattern = (fs::temp_directory_path() / "corvane-sim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) return ::testing::AssertionFailure() << errno_text("mkdtemp");
    state_dir_ = pattern;
  }
  const fs::path port_file = state_dir_ / "port";
  std::error_code ignored;
  // A port file left by an earlier run would be taken at once for the new process's answer, before
  // that process listens.
  fs::remove(port_file, ignored);
  // The temporary stream is closed at the end of this statement, so the scenario is completely
  // written before the child starts.
  std::ofstream(state_dir_ / "scenario.json") << scenario_.dump();

  // Passes the configured port, not port_: after a restart with port 0 the simulator chooses
  // again, and endpoint() may change.
  std::vector<std::string> arguments = {"python3",     (kToolDir / "console_sim.py").string(),
                                        "--scenario",  (state_dir_ / "scenario.json").string(),
                                        "--state-dir", state_dir_.string(),
                                        "--host",      options_.listen_address,
                                        "--port",      std::to_string(options_.port)};
  if (options_.tls != SimulatorTls::off) {
    auto [dir, failure] = certificate_dir(options_.tls);
    if (!failure.empty()) return ::testing::AssertionFailure() << "no test certificate: " << failure;
    arguments.insert(arguments.end(),
                     {"--tls-cert", (dir / "server.pem").string(), "--tls-key", (dir / "server.key").string()});
  }
  if (!options_.expected_host.empty()) arguments.insert(arguments.end(), {"--expect-host", options_.expected_host});

  ChildOptions child_options;
  child_options.input = Redirect::null();
  child_options.output = Redirect::append(state_dir_ / "simulator.log");
  child_options.errors = Redirect::to_output();
  child_.emplace(arguments, child_options);
  if (!child_->running()) {
    // Copied because failure() returns a reference into the Child that the next line destroys.
    const std::string failure = child_->failure();
    child_.reset();
    return ::testing::AssertionFailure() << failure;
  }

  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto port = read_port(port_file)) {
      port_ = *port;
      return ::testing::AssertionSuccess();
    }
    // An early end is noticed here, so a script that fails at once does not cost the full start
    // time-out. poll() has already reaped the process, and only the object is left to drop. The
    // status is -1 if a signal ended it.
    if (auto run = child_->poll()) {
      child_.reset();
      return ::testing::AssertionFailure()
             << "the console simulator ended before listening (status " << run->status << "):\n"
             << log_text();
    }
    std::this_thread::sleep_for(kPollInterval);
  }
  // Stopping first lets the log in the message include what the process wrote while shutting down.
  stop();
  return ::testing::AssertionFailure() << "the console simulator did not listen within " << kStartTimeout.count()
                                       << " s:\n"
                                       << log_text();
}

// Does nothing without a child, so it can be called repeatedly and again from the destructor.
// Dropping the Child is also what lets start() run again.
void ConsoleSimulator::stop() {
  if (!child_) return;
  child_->stop(SIGTERM, kStopTimeout);
  child_.reset();
}

std::string ConsoleSimulator::endpoint() const {
  if (options_.tls == SimulatorTls::off) {
    // A colon can only occur in an IPv6 address here, and the brackets keep its colons apart from
    // the one before the port: "::1" with port 8080 gives "[::1]:8080".
    const bool ipv6 = options_.listen_address.find(':') != std::string::npos;
    return ipv6 ? fmt::format("[{}]:{}", options_.listen_address, port_)
                : fmt::format("{}:{}", options_.listen_address, port_);
  }
  return fmt::format("https://localhost:{}", port_);
}

::testing::AssertionResult ConsoleSimulator::set_scenario(const nlohmann::ordered_json& scenario) {
  const AdminAnswer answer = admin("POST", "/_sim/scenario", scenario.dump());
  if (answer.status != 200) return ::testing::AssertionFailure() << "scenario refused: " << answer.body;
  // Stored only once accepted, so a later start() writes the scenario that was last in force.
  scenario_ = scenario;
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult ConsoleSimulator::refuse_for(std::chrono::milliseconds duration) {
  const AdminAnswer answer = admin("POST", "/_sim/refuse", nlohmann::ordered_json{{"for_ms", duration.count()}}.dump());
  if (answer.status != 200) return ::testing::AssertionFailure() << "refusal failed: " << answer.body;
  return ::testing::AssertionSuccess();
}

// Reads and parses the whole file anew on each call. Only lines ended by a newline count, because
// the simulator may be writing the last one: two full lines and a fragment give two records. A
// missing file gives none, and a complete line that is not JSON throws.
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
    // The record is const, and operator[] on const JSON does not check for a missing key, so every
    // record must carry "violations", and those with violations also "seq" and "operation".
    for (const auto& violation : record["violations"]) {
      texts.push_back(fmt::format("#{} {}: {}", record["seq"].get<int>(), record["operation"].get<std::string>(),
                                  violation.get<std::string>()));
    }
  }
  return texts;
}

bool ConsoleSimulator::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the deadline, so even a zero time-out looks once, and a count of 0
  // succeeds immediately.
  while (requests().size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
  return true;
}

// Sends one HTTP request over the admin socket and reads until the peer closes or a read fails.
// Status 0 means that no HTTP answer came, and the body then says why.
ConsoleSimulator::AdminAnswer ConsoleSimulator::admin(const std::string& method, const std::string& path,
                                                      const std::string& body) const {
  if (!child_) return {0, "the console simulator is not running"};
  const std::string socket_path = (state_dir_ / "admin.sock").string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must also hold the terminating zero, so a path exactly as long as the array is
  // already too long. A deep temporary directory can cause this.
  if (socket_path.size() >= sizeof address.sun_path) return {0, "admin socket path too long: " + socket_path};
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);

  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {0, errno_text("socket")};
  // Limits each recv() to 5 s, not the whole exchange, so a silent simulator cannot hang the test.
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
  // MSG_NOSIGNAL turns a peer that has closed into an error from send(); otherwise SIGPIPE would
  // end the test process.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    std::array<char, 4096> buffer{};
    ssize_t count = 0;
    while ((count = recv(fd, buffer.data(), buffer.size(), 0)) > 0) {
      received.append(buffer.data(), static_cast<std::size_t>(count));
    }
  }
  close(fd);
  const std::size_t head_end = received.find("\r\n\r\n");
  // rfind() with position 0 tests only the start of the text, so it acts as a prefix check.
  if (received.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
    answer.body = "no answer from the admin socket";
    return answer;
  }
  // The checked prefix is 9 characters long, so the number starts there: "HTTP/1.1 200 OK" gives
  // 200, as atoi() stops at the space.
  answer.status = std::atoi(received.c_str() + 9);
  answer.body = received.substr(head_end + 4);
  return answer;
}

std::string ConsoleSimulator::log_text() const { return read_file(state_dir_ / "simulator.log"); }

}  // namespace corvane_test
