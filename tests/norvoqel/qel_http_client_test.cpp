/*
 * Follows a request from preparation to the answer: fixed headers and target are built once, each
 * attempt adds its signature and date, and the finished headers are checked before an exchange
 * function sends them. Replacing that function lets tests count attempts without a network, or
 * lower the body limit and still use a real loopback connection. Errors in preparation reach the
 * caller as exceptions, while a failed attempt goes to the retry policy and, once that gives up,
 * ends in ProcessExit. A virtual clock takes the waits between attempts.
 */
#include "norvoqel/http/qel_http_client.h"

#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvoqel/auth/qel_v1_signer.h"
#include "norvoqel/exception.h"
#include "norvoqel/http/handler.h"
#include "norvoqel/process_exit.h"
#include "support/log_capture.h"
#include "support/loopback_server.h"
#include "support/test_clocks.h"

namespace norvoqel {
namespace {

// Fixed, so that prepared headers can be compared as a whole.
constexpr char kRequestId[] = "0e8f3c52-3e0b-11f1-8a3b-a1b2c3d4e5f6";

// Adapts sign to the five-argument signer that send_request expects.
std::string sign_now(const QelCredentials& credentials, std::string_view method, std::string_view path,
                     const Json& headers, const Json& params) {
  return sign(credentials, method, path, headers, params);
}

// Always configures HTTP, even for an endpoint that says https, which the Host test relies on. No
// retry policy is set, so the default one applies unless a test replaces it.
QelClientConfiguration configuration(std::string endpoint) {
  return QelClientConfiguration{.credentials = std::make_shared<const QelCredentials>("AK", "SK"),
                                .endpoint = std::move(endpoint),
                                .protocol = HTTP};
}

TEST(PrepareRequest, SetsTheFixedHeadersInWireOrder) {
  const PreparedRequest request = prepare_request(configuration("10.0.0.5:8080"), "POST", "/p",
                                                  std::string("{\"a\": \"\\u00e9\"}"), nullptr, nullptr, kRequestId);
  EXPECT_EQ(request.headers, (Json{{"User-Agent", user_agent()},
                                   {"Host", "10.0.0.5:8080"},
                                   {"Content-Length", 15},
                                   {"Content-Type", "application/json"},
                                   {"x-qel-request-id", kRequestId}}));
  // The caller gave no x-qel-date, so each attempt has to supply one.
  EXPECT_TRUE(request.owns_date);
  // The order matters here: Authorization and the date follow the prepared headers, and the
  // numeric length has become text.
  EXPECT_EQ(attempt_headers(request, "qel-auth-v1/x", "2026-12-14T09:26:47Z"),
            (HeaderPairs{{"User-Agent", user_agent()},
                         {"Host", "10.0.0.5:8080"},
                         {"Content-Length", "15"},
                         {"Content-Type", "application/json"},
                         {"x-qel-request-id", kRequestId},
                         {"Authorization", "qel-auth-v1/x"},
                         {"x-qel-date", "2026-12-14T09:26:47Z"}}));
}

TEST(PrepareRequest, UserAgentHasFourFieldsWithoutLineFeeds) {
  const std::string agent = user_agent();
  // The expression has to match the entire string; the third field may hold anything but a slash
  // or a line feed, and must not be empty.
  EXPECT_THAT(agent, ::testing::MatchesRegex("norvoqel-cpp/0\\.1\\.0/[^/\n]+/Linux"));
}

TEST(PrepareRequest, HostCarriesThePortUnlessItIsTheConfiguredProtocolsDefault) {
  struct Case {
    std::string endpoint;
    Protocol protocol;
    int port;
    std::string host;
  };
  // IPv6 hosts lose their brackets in the parsed endpoint but need them again in Host, where
  // "[::1]:8080" would otherwise be ambiguous.
  const std::vector<Case> cases = {
      {"10.0.0.5:8080", HTTP, 8080, "10.0.0.5:8080"},
      {"10.0.0.5", HTTP, 80, "10.0.0.5"},
      {"https://10.0.0.5", HTTPS, 443, "10.0.0.5:443"},
      {"https://Console.Example:443", HTTPS, 443, "console.example:443"},
      {"[::1]:8080", HTTP, 8080, "[::1]:8080"},
      {"[::1]", HTTP, 80, "[::1]"},
      {"https://[FE80::1]", HTTPS, 443, "[fe80::1]:443"},
  };
  for (const auto& c : cases) {
    const PreparedRequest request =
        prepare_request(configuration(c.endpoint), "GET", "/p", std::nullopt, nullptr, nullptr, kRequestId);
    EXPECT_EQ(request.endpoint, (Endpoint{c.protocol, parse_host_port(c.endpoint, HTTP).host, c.port})) << c.endpoint;
    EXPECT_EQ(request.headers["Host"], c.host) << c.endpoint;
  }
}

TEST(PrepareRequest, GetWithoutBodySendsZeroLengthJsonAndAQueryTarget) {
  const PreparedRequest request =
      prepare_request(configuration("10.0.0.5"), "GET", "/api/logic/kx/v1/task/detail", std::nullopt, nullptr,
                      {{"taskId", "t-01 a/b"}, {"Authorization", nullptr}}, kRequestId);
  EXPECT_EQ(request.headers["Content-Length"], 0);
  EXPECT_EQ(request.headers["Content-Type"], "application/json");
  // Parameters come out sorted by name, not in the order given. A null value becomes an empty one,
  // and the space and slash are percent-encoded.
  EXPECT_EQ(request.target, "/api/logic/kx/v1/task/detail?Authorization=&taskId=t-01%20a%2Fb");
  // The path stays free of the query, since the signer receives path and parameters separately.
  EXPECT_EQ(request.path, "/api/logic/kx/v1/task/detail");
}

TEST(PrepareRequest, KeepsACallersDateAndExtraHeadersAhead) {
  const PreparedRequest request = prepare_request(configuration("10.0.0.5"), "POST", "/p", std::nullopt,
                                                  {{"x-qel-date", "2026-12-14T09:26:47Z"}}, nullptr, kRequestId);
  // With a date from the caller no attempt adds its own, which would put the header on the wire
  // twice.
  EXPECT_FALSE(request.owns_date);
  const HeaderPairs wire = attempt_headers(request, "auth", std::nullopt);
  // A caller's header comes before the fixed ones, and the signature is still last because no date
  // follows it.
  EXPECT_EQ(wire.front(), (std::pair<std::string, std::string>{"x-qel-date", "2026-12-14T09:26:47Z"}));
  EXPECT_EQ(wire.back(), (std::pair<std::string, std::string>{"Authorization", "auth"}));
}

// Preparation errors reach the caller and no attempt is made.
TEST(SendRequest, PreparationErrorsReachTheCallerBeforeAnyAttempt) {
  corvane_test::VirtualClock clock;
  int attempts = 0;
  // Takes the place of the network and would answer with success, so a request that slipped
  // through would show in the count.
  const HttpExchange counting = [&](const WireRequest&) -> Result<RawResponse> {
    ++attempts;
    return RawResponse{200, "OK", {}, ""};
  };
  const auto send = [&](const QelClientConfiguration& config, const Json& headers) {
    send_request(config, clock, sign_now, {}, "POST", "/p", std::nullopt, headers, nullptr, counting);
  };
  // The plain exception type matters: an error from inside an attempt would surface as ProcessExit
  // instead.
  EXPECT_THAT([&] { send(configuration("ftp://10.0.0.5"), nullptr); },
              ::testing::ThrowsMessage<std::invalid_argument>("Unsupported protocol ftp"));
  EXPECT_THAT(
      [&] {
        send(configuration("10.0.0.5"), {{"X-Note", "a\nb"}});
      },
      ::testing::ThrowsMessage<QelClientError>("There should not be any \"\\n\" in header[X-Note]:a\nb"));
  // Checked after both calls, so it covers the bad endpoint and the bad header alike.
  EXPECT_EQ(attempts, 0);
}

// The message names the header and the code of the first control character but leaves out the
// value, which for Authorization is derived from credentials.
TEST(CheckWireHeaders, RefusesControlCharactersWithoutQuotingTheValue) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  // In "\r\n" the carriage return comes first, hence 0x0D. The zero byte is appended as a string
  // of length one because a literal would end at it. Tab and bytes above 0x7F are accepted.
  const std::vector<Case> cases = {
      {"qel-auth-v1/AK\r\nX-Injected: 1", "header[Authorization] holds the control character 0x0D and is not sent"},
      {"qel-auth-v1/AK" + std::string(1, '\0') + "tail",
       "header[Authorization] holds the control character 0x00 and is not sent"},
      {"a\nb", "header[Authorization] holds the control character 0x0A and is not sent"},
      {"a\x7f", "header[Authorization] holds the control character 0x7F and is not sent"},
      {"a\tb \xE8\xBF\x81", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    const HeaderPairs headers = {{"Host", "10.0.0.5"}, {"Authorization", c.value}};
    if (c.error.empty()) {
      EXPECT_NO_THROW(check_wire_headers(headers));
    } else {
      EXPECT_THAT([&] { check_wire_headers(headers); }, ::testing::ThrowsMessage<QelClientError>(c.error));
    }
  }
}

// An access key id with a line break would forge a header through the
// Authorization value: the attempt fails and nothing reaches the wire.
TEST(SendRequest, AnAuthorizationWithALineBreakNeverReachesTheWire) {
  corvane_test::VirtualClock clock;
  corvane_test::LogCapture log;
  int attempts = 0;
  const HttpExchange counting = [&](const WireRequest&) -> Result<RawResponse> {
    ++attempts;
    return RawResponse{200, "OK", {}, ""};
  };
  QelClientConfiguration config = configuration("10.0.0.5");
  // The key id enters the headers only with the signature, after preparation has checked the
  // caller's headers, so the check on the finished headers has to catch it.
  config.credentials = std::make_shared<const QelCredentials>("AK\r\nX-Injected: 1", "SK");
  // Makes the first failure final, which gives the "Retried 0 times" in the log.
  config.retry_policy = std::make_shared<NoRetryPolicy>();

  try {
    send_request(config, clock, sign_now, {}, "POST", "/p", std::nullopt, nullptr, nullptr, counting);
    ADD_FAILURE() << "the request returned";
  } catch (const ProcessExit& exit) {
    EXPECT_EQ(exit.status, 1);
  }
  EXPECT_EQ(attempts, 0);
  // Only the start is compared, as more text may follow the message.
  EXPECT_THAT(log.matching("Unable to execute HTTP request."),
              ::testing::ElementsAre(::testing::StartsWith(
                  "ERROR - Unable to execute HTTP request. Retried 0 times. All trace backs:\n"
                  ">>>>QelClientError: header[Authorization] holds the control character 0x0D and is not sent")));
}

// An answer over the body limit is a failed attempt like any other: retried
// under the policy.
TEST(SendRequest, AnAnswerOverTheBodyLimitIsRetried) {
  const auto answer = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Serves two connections in turn, one for each expected attempt. The first body is 2011 bytes,
  // over the limit of 1000 set below, and the second is small enough.
  corvane_test::LoopbackServer server([&](int listener) {
    for (const std::string& body : {"{\"pad\": \"" + std::string(2000, 'x') + "\"}", std::string("{\"ok\": true}")}) {
      const int fd = corvane_test::LoopbackServer::accept_one(listener);
      // Without a connection the script ends here instead of using an invalid descriptor.
      if (fd < 0) return;
      if (corvane_test::LoopbackServer::read_request_head(fd))
        corvane_test::LoopbackServer::send_text(fd, answer(body));
      corvane_test::LoopbackServer::close_after_peer(fd);
    }
  });
  corvane_test::VirtualClock clock;
  std::vector<std::chrono::milliseconds> waits;
  // Records the waits the retry loop asks for, so the test can compare them.
  clock.on_wait(
      [&](Clock::Duration waited) { waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(waited)); });
  // Takes the request by value to change its limit, then hands it to the real curl exchange, so
  // the limit is tested on real traffic.
  const HttpExchange small_limit = [](WireRequest request) {
    request.max_body_bytes = 1000;
    return curl_exchange(request);
  };

  const QelResponse response = send_request(configuration("127.0.0.1:" + std::to_string(server.port())), clock,
                                            sign_now, {handler::parse_error, handler::parse_json}, "GET", "/p",
                                            std::nullopt, nullptr, nullptr, small_limit);

  // Only the second body has this key, so the result comes from the repeated request.
  EXPECT_EQ(response.get("ok"), true);
  // A single wait of 300 ms, the base interval with no retries made so far, shows that exactly one
  // retry took place.
  EXPECT_THAT(waits, ::testing::ElementsAre(std::chrono::milliseconds(300)));
}

}  // namespace
}  // namespace norvoqel
