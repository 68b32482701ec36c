#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace corvane_test {

// A hand-scripted TCP server on 127.0.0.1 for tests of the HTTP transport:
// answers that trickle, never end, grow without bound or come late. The
// script runs on the server's own thread with the listening socket and does
// its own accepts, so it also decides when a connection is taken. The
// destructor shuts the listener down (a pending accept then fails) and joins
// the thread; a script must end once its accept or its socket fails.
class LoopbackServer {
 public:
  using Script = std::function<void(int listener)>;

  // `backlog` 0 leaves room for one connection that nobody accepts: a second
  // connection attempt then waits until the script accepts the first.
  explicit LoopbackServer(Script script, int backlog = 16);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }

  // A connected socket to the server (blocking), or -1.
  int connect_to() const;

  // Helpers for scripts. accept_one returns -1 once the listener is shut.
  static int accept_one(int listener);
  // Reads up to the end of the request's header block; false when the
  // connection ended first.
  static bool read_request_head(int fd);
  // Writes everything; false when the peer is gone. Never raises SIGPIPE.
  static bool send_text(int fd, const std::string& text);
  // Reads and drops whatever comes until the peer closes (10 s at most),
  // then closes `fd`: the client, not the server, ends the exchange.
  static void close_after_peer(int fd);

 private:
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace corvane_test
