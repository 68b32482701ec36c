// The console client's typed errors, and the one way to end the process.
//
// QelClientError and QelServerError arise inside a request and are retried
// by the transport; callers of the client never see them after the first
// attempt. ProcessExit is thrown wherever the agent must end with a status;
// the cooperative runtime carries it out of whichever task threw it to main.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

namespace norvoqel {

class QelError : public std::runtime_error {
 public:
  explicit QelError(const std::string& message) : std::runtime_error(message) {}
  virtual std::string kind() const { return "QelError"; }
  // "Kind: message", and for a server error the console's details: the text
  // that a failed attempt leaves in the transport's report.
  virtual std::string report() const { return kind() + ": " + what(); }
};

class QelClientError : public QelError {
 public:
  using QelError::QelError;
  std::string kind() const override { return "QelClientError"; }
};

class QelServerError : public QelError {
 public:
  using QelError::QelError;
  std::string kind() const override { return "QelServerError"; }
  // "QelServerError: message (status 404, code c, request id r)"; an absent
  // code or request id reads None. The console's texts are written with
  // their control characters escaped.
  std::string report() const override;

  int status_code = 0;
  std::optional<std::string> code;
  std::optional<std::string> request_id;
};

// Not derived from std::exception, so no handler for ordinary errors can
// swallow it on its way to main.
struct ProcessExit {
  int status;
};

}  // namespace norvoqel
