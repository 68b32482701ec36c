/*
 * Runs a test's script on its own thread against a listening loopback socket, and offers the
 * socket steps such scripts need. The destructor ends the script by shutting the listener down, so
 * a script must return once accepting fails.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace corvane_test {
namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  return address;
}

}  // namespace

// The socket listens before the thread starts, so clients can connect as soon as the constructor
// returns. Port 0 lets the system choose, and getsockname() tells which port it took.
LoopbackServer::LoopbackServer(Script script, int backlog) {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(listener_, backlog) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener_ >= 0) close(listener_);
    throw std::runtime_error("cannot listen on loopback");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this, script = std::move(script)] { script(listener_); });
}

LoopbackServer::~LoopbackServer() {
  // Shutting down wakes a blocked accept. Closing waits for the join, because the script still
  // uses the descriptor, whose number could otherwise be reused.
  shutdown(listener_, SHUT_RDWR);
  thread_.join();
  close(listener_);
}

int LoopbackServer::connect_to() const {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = loopback(port_);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

int LoopbackServer::accept_one(int listener) {
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Whatever arrives together with the head, such as the start of a body, is read and dropped.
bool LoopbackServer::read_request_head(int fd) {
  std::string received;
  char buffer[4096];
  while (received.find("\r\n\r\n") == std::string::npos) {
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    received.append(buffer, static_cast<size_t>(count));
  }
  return true;
}

bool LoopbackServer::send_text(int fd, const std::string& text) {
  size_t sent = 0;
  // send() may take only part of the text, so the loop continues from the first unsent byte.
  while (sent < text.size()) {
    const ssize_t count = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

// Reads until the peer closes, because closing with unread data can reset the connection and lose
// a reply still on its way. Each read waits at most 10 s.
void LoopbackServer::close_after_peer(int fd) {
  const timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  for (;;) {
    const ssize_t count = recv(fd, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
  }
  close(fd);
}

}  // namespace corvane_test
