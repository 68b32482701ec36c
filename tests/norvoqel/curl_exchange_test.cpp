// The libcurl exchange against hand-scripted loopback servers: the time-outs
// of connecting and of each send or receive, the attempt's deadline and the
// body limit, with small limits in place of the production ones.
#include "norvoqel/http/http_exchange.h"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/loopback_server.h"

namespace norvoqel {
namespace {

using corvane_test::LoopbackServer;
using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

WireRequest get_request(std::uint16_t port, long timeout_in_millis) {
  return WireRequest{.protocol = HTTP,
                     .host = "127.0.0.1",
                     .port = port,
                     .method = "GET",
                     .target = "/p",
                     .headers = {{"Host", "127.0.0.1:" + std::to_string(port)}},
                     .body = "",
                     .timeout_in_millis = timeout_in_millis};
}

// The outcome as one text: "200 <body>" or the failure.
std::string outcome_of(const Result<RawResponse>& result) {
  return result ? std::to_string(result->status) + " " + result->body : result.error();
}

// Takes one request and answers with the head, then each piece of the body
// after its pause.
LoopbackServer::Script answer_in_pieces(std::string head, std::vector<std::string> pieces, milliseconds pause) {
  return [head = std::move(head), pieces = std::move(pieces), pause](int listener) {
    const int fd = LoopbackServer::accept_one(listener);
    if (fd < 0) return;
    if (LoopbackServer::read_request_head(fd) && LoopbackServer::send_text(fd, head)) {
      for (const auto& piece : pieces) {
        std::this_thread::sleep_for(pause);
        if (!LoopbackServer::send_text(fd, piece)) break;
      }
    }
    LoopbackServer::close_after_peer(fd);
  };
}

// The listener's one queue place is taken by a connection of the test, so the
// client's handshake waits; 300 ms later the script frees the place and the
// kernel takes the client's next try (about a second after its first). The
// answer then comes a second after the request: each wait fits the 1.5 s
// time-out, both together would not.
TEST(CurlExchange, ASlowConnectAndASlowAnswerEachHaveTheirOwnTimeOut) {
  const auto started = SteadyClock::now();
  SteadyClock::duration connected_after{};
  LoopbackServer server(
      [&](int listener) {
        std::this_thread::sleep_for(milliseconds(300));
        const int filler = LoopbackServer::accept_one(listener);
        if (filler >= 0) close(filler);
        const int fd = LoopbackServer::accept_one(listener);
        if (fd < 0) return;
        connected_after = SteadyClock::now() - started;
        if (LoopbackServer::read_request_head(fd)) {
          std::this_thread::sleep_for(milliseconds(1000));
          LoopbackServer::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
        }
        LoopbackServer::close_after_peer(fd);
      },
      0);
  const int filler = server.connect_to();
  ASSERT_GE(filler, 0);

  const Result<RawResponse> result = curl_exchange(get_request(server.port(), 1500));

  close(filler);
  EXPECT_EQ(outcome_of(result), "200 {}");
  EXPECT_GE(connected_after, milliseconds(800)) << "the connection was not slow: the test shows nothing";
}

TEST(CurlExchange, AConnectThatNeverCompletesFailsAfterTheTimeOut) {
  LoopbackServer server([](int) {}, 0);    // accepts nothing
  const int filler = server.connect_to();  // never accepted: the queue stays full
  ASSERT_GE(filler, 0);
  const auto started = SteadyClock::now();

  const Result<RawResponse> result = curl_exchange(get_request(server.port(), 500));

  const auto took = SteadyClock::now() - started;
  close(filler);
  EXPECT_THAT(outcome_of(result), ::testing::StartsWith("TimeoutError: "));
  EXPECT_LT(took, milliseconds(1500));
}

// A receive waits at most the time-out for its next byte; the attempt as a
// whole ends at its deadline however steadily the bytes come.
TEST(CurlExchange, EachReceiveHasItsTimeOutAndTheAttemptItsDeadline) {
  struct Case {
    std::string name;
    long timeout_in_millis;
    long deadline_in_millis;
    std::vector<std::string> pieces;
    std::string outcome;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\n";
  const std::vector<Case> cases = {
      {"trickle within both limits", 600, 5000, {"{", "\"", "\"", "}"}, "200 {\"\"}"},
      {"trickle past the deadline",
       600,
       1000,
       {"{", "\"", "\"", "}"},
       "TimeoutError: the attempt did not end within 1000 ms"},
      {"head, then silence", 600, 5000, {}, "TimeoutError: no progress within 600 ms"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(answer_in_pieces(head, c.pieces, milliseconds(400)));
    WireRequest request = get_request(server.port(), c.timeout_in_millis);
    request.deadline_in_millis = c.deadline_in_millis;
    const auto started = SteadyClock::now();

    EXPECT_EQ(outcome_of(curl_exchange(request)), c.outcome);
    EXPECT_LT(SteadyClock::now() - started, milliseconds(c.deadline_in_millis + 500));
  }
}

TEST(CurlExchange, ABodyOverTheLimitFailsTheAttempt) {
  struct Case {
    std::string name;
    std::string head;
    std::vector<std::string> pieces;
    std::string outcome;
  };
  const std::string kilobyte(1024, 'x');
  const std::string chunk = "400\r\n" + kilobyte + "\r\n";
  const std::string too_large = "ResponseTooLargeError: the answer's body exceeds 4096 bytes";
  const std::vector<Case> cases = {
      {"declared length at the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n",
       {kilobyte + kilobyte + kilobyte + kilobyte},
       "200 " + kilobyte + kilobyte + kilobyte + kilobyte},
      {"declared length over the limit",
       "HTTP/1.1 200 OK\r\nContent-Length: 4097\r\n\r\n",
       {kilobyte + kilobyte + kilobyte + kilobyte + "x"},
       too_large},
      {"undeclared length over the limit",
       "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n",
       {kilobyte + kilobyte + kilobyte + kilobyte + "x"},
       too_large},
      {"header lines over the limit", "HTTP/1.1 200 OK\r\n",
       std::vector<std::string>(64, "X-Pad: " + std::string(90, 'p') + "\r\n"),
       "ResponseTooLargeError: the answer's header lines exceed 4096 bytes"},
      {"chunks over the limit", "HTTP/1.1 500 Oops\r\nTransfer-Encoding: chunked\r\n\r\n",
       std::vector<std::string>(64, chunk), too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackServer server(answer_in_pieces(c.head, c.pieces, milliseconds(1)));
    WireRequest request = get_request(server.port(), 5000);
    request.max_body_bytes = 4096;

    EXPECT_EQ(outcome_of(curl_exchange(request)), c.outcome);
  }
}

}  // namespace
}  // namespace norvoqel
