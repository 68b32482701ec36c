// The console client's typed errors.
//
// They arise inside a request and are retried by the transport; callers of
// the client never see them after the first attempt. What a failed attempt
// reports is report(), whatever the kind.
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

}  // namespace norvoqel
