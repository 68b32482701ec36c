#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/child_process.h"

namespace corvane_test {

enum class SimulatorTls {
  off,        // plain HTTP
  trusted,    // TLS with a certificate that the system trust store accepts
  untrusted,  // TLS with a certificate from a CA that nobody trusts
};

struct ConsoleSimulatorOptions {
  SimulatorTls tls = SimulatorTls::off;
  std::uint16_t port = 0;                    // 0: the simulator picks a free port
  std::string listen_address = "127.0.0.1";  // or "::1"
  std::string expected_host;  // Host value agent requests must carry; empty: the host of endpoint() with ":PORT"
};

// One console simulator process (tools/console_sim/console_sim.py, described in
// its README) for one test. start() spawns it and returns once it listens;
// stop() and the destructor end it and reap it, so no child outlives the object.
// Each instance has its own state directory, removed on destruction unless the
// environment variable CORVANE_KEEP_SIM is set. Scenarios are nlohmann JSON in
// the simulator's scenario format. Not thread-safe: use it from the test's
// thread. For SimulatorTls::trusted the certificate comes from the directory
// named by CORVANE_SIM_CA_DIR (a CA that the ctest run trusts) or, without it,
// from a CA that this process creates, trusts and removes again at exit.
class ConsoleSimulator {
 public:
  explicit ConsoleSimulator(nlohmann::ordered_json scenario, ConsoleSimulatorOptions options = {});
  ~ConsoleSimulator();
  ConsoleSimulator(const ConsoleSimulator&) = delete;
  ConsoleSimulator& operator=(const ConsoleSimulator&) = delete;

  ::testing::AssertionResult start();
  void stop();

  std::uint16_t port() const { return port_; }
  // What the agent's "host" setting should hold: "127.0.0.1:PORT" (an IPv6
  // listening address in brackets: "[::1]:PORT"), or "https://localhost:PORT"
  // with TLS.
  std::string endpoint() const;
  const std::filesystem::path& state_dir() const { return state_dir_; }

  // Replaces the scenario of the running simulator and restarts every answer list.
  ::testing::AssertionResult set_scenario(const nlohmann::ordered_json& scenario);
  // Closes the listening socket for that long: connection attempts are refused.
  ::testing::AssertionResult refuse_for(std::chrono::milliseconds duration);

  // The records of the agent's requests so far, in arrival order.
  std::vector<nlohmann::ordered_json> requests() const;
  // Every violation of every request, each as "#SEQ OPERATION: text".
  std::vector<std::string> violations() const;
  // Waits until at least `count` requests are recorded; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct AdminAnswer {
    int status = 0;
    std::string body;
  };
  AdminAnswer admin(const std::string& method, const std::string& path, const std::string& body) const;
  std::string log_text() const;

  nlohmann::ordered_json scenario_;
  ConsoleSimulatorOptions options_;
  std::filesystem::path state_dir_;
  std::optional<Child> child_;  // while it runs
  std::uint16_t port_ = 0;
};

}  // namespace corvane_test
