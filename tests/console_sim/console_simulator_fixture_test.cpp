// The C++ fixture starts, steers, reads and ends the console simulator process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <string>

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/console_simulator.h"
#include "support/free_port.h"

namespace corvane_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sends raw bytes to 127.0.0.1:port and returns the answer's status line;
// "refused" when nobody listens.
std::string status_line(std::uint16_t port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return "refused";
  }
  // MSG_NOSIGNAL turns a connection the peer has closed into a send error instead of a SIGPIPE
  // that would end the whole test program.
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::array<char, 512> buffer{};
  const ssize_t count = recv(fd, buffer.data(), buffer.size(), 0);
  close(fd);
  // recv gives 0 at the end of the stream and -1 on an error; both become an empty answer here, so
  // the caller's comparison fails instead of a negative count turning into a huge size.
  const std::string answer(buffer.data(), count > 0 ? static_cast<std::size_t>(count) : 0);
  return answer.substr(0, answer.find("\r\n"));
}

// Carries no signature and no Content-Length. The simulator answers it all the same and notes what
// is missing as a violation, which the first test reads back.
const std::string kUnsignedDetail = "GET /api/logic/kx/v1/task/detail?taskId=t1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// Fetches the simulator's task detail over HTTPS the way the agent does:
// libcurl with the system trust store. Returns the curl result code.
CURLcode fetch_over_tls(const std::string& endpoint) {
  CURL* curl = curl_easy_init();
  const std::string url = endpoint + "/api/logic/kx/v1/task/detail?taskId=t1";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Drops the body but reports all of it as taken, since libcurl ends with a write error on a
  // smaller count. The unary plus makes the lambda a plain function pointer, which a variadic call
  // can pass on.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, size_t size, size_t count, void*) { return size * count; });
  const CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return result;
}

nlohmann::ordered_json scenario() { return {{"ak", "AK"}, {"sk", "SK"}}; }

TEST(ConsoleSimulatorFixture, RecordsRequestsFollowsScenarioSwapsAndEnds) {
  // Both outlive the inner block, so that the port and the directory can be looked at after the
  // simulator's destructor has run.
  std::filesystem::path state_dir;
  std::uint16_t port = 0;
  {
    ConsoleSimulator sim(scenario());
    ASSERT_TRUE(sim.start());
    port = sim.port();
    state_dir = sim.state_dir();
    EXPECT_EQ(sim.endpoint(), "127.0.0.1:" + std::to_string(port));

    EXPECT_EQ(status_line(port, kUnsignedDetail), "HTTP/1.1 200 OK");
    auto swapped = scenario();
    swapped["detail"] = {{{"status", 404}, {"json", {{"message", "m"}, {"code", "c"}, {"requestId", "r"}}}}};
    ASSERT_TRUE(sim.set_scenario(swapped));
    EXPECT_EQ(status_line(port, kUnsignedDetail), "HTTP/1.1 404 Not Found");
    const auto refused = sim.set_scenario({{"ak", "AK"}});
    EXPECT_FALSE(refused);
    EXPECT_THAT(refused.message(), HasSubstr("sk must be a string"));

    // Waits for the records of the two status_line calls above, so that the checks do not depend
    // on how soon they can be read.
    ASSERT_TRUE(sim.wait_for_requests(2, std::chrono::seconds(5)));
    const auto records = sim.requests();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0]["operation"], "detail");
    EXPECT_EQ(records[1]["answer"]["status"], 404);
    EXPECT_THAT(sim.violations(), ::testing::Contains("#1 detail: missing header Content-Length"));
  }
  EXPECT_EQ(status_line(port, kUnsignedDetail), "refused");
  EXPECT_FALSE(std::filesystem::exists(state_dir));
}

TEST(ConsoleSimulatorFixture, RefusesForAWhileAndStartsLateOnAFixedPort) {
  ConsoleSimulatorOptions options;
  // A port chosen beforehand makes sim.port() usable before start(), while nobody listens there
  // yet.
  options.port = free_port();
  ConsoleSimulator sim(scenario(), options);
  EXPECT_EQ(status_line(sim.port(), kUnsignedDetail), "refused");
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(status_line(sim.port(), kUnsignedDetail), "HTTP/1.1 200 OK");
  ASSERT_TRUE(sim.refuse_for(std::chrono::milliseconds(300)));
  EXPECT_EQ(status_line(sim.port(), kUnsignedDetail), "refused");
  // The test does not sit out the 300 ms: stopping and starting again must bring the same port
  // back to answering.
  sim.stop();
  ASSERT_TRUE(sim.start());
  EXPECT_EQ(status_line(sim.port(), kUnsignedDetail), "HTTP/1.1 200 OK");
}

TEST(ConsoleSimulatorFixture, StartFailureCarriesTheSimulatorsReason) {
  ConsoleSimulator sim(nlohmann::ordered_json{{"ak", "AK"}});
  const auto started = sim.start();
  EXPECT_FALSE(started);
  EXPECT_THAT(started.message(), HasSubstr("cannot start: the scenario needs the access key pair"));
}

TEST(ConsoleSimulatorFixture, TrustedTlsIsAcceptedThroughTheSystemStoreAndUntrustedIsNot) {
  ConsoleSimulatorOptions options;
  options.tls = SimulatorTls::trusted;
  ConsoleSimulator trusted(scenario(), options);
  ASSERT_TRUE(trusted.start());
  EXPECT_EQ(trusted.endpoint(), "https://localhost:" + std::to_string(trusted.port()));
  EXPECT_EQ(fetch_over_tls(trusted.endpoint()), CURLE_OK);
  // The https endpoint names localhost, not the address, because libcurl compares the certificate
  // with the host in the URL.
  ASSERT_TRUE(trusted.wait_for_requests(1, std::chrono::seconds(5)));
  EXPECT_EQ(trusted.requests()[0]["tls"], true);

  options.tls = SimulatorTls::untrusted;
  ConsoleSimulator untrusted(scenario(), options);
  ASSERT_TRUE(untrusted.start());
  EXPECT_EQ(fetch_over_tls(untrusted.endpoint()), CURLE_PEER_FAILED_VERIFICATION);
  // The client gives up during the handshake, before it sends an HTTP request, so there is nothing
  // to record.
  EXPECT_TRUE(untrusted.requests().empty());
}

}  // namespace
}  // namespace corvane_test
