// The console client's configuration: where the console is, how to sign,
// how long a network operation may take and how to retry.
//
// A plain value: fields left absent stay absent, except the retry policy,
// which every configuration has (a default back-off unless given). The
// credentials and the policy are shared between copies, never changed.
// Build one with designated initialisers:
//   QelClientConfiguration{.credentials = ..., .endpoint = "10.0.0.5:8080"}
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "norvoqel/auth/qel_credentials.h"
#include "norvoqel/protocol.h"
#include "norvoqel/region.h"
#include "norvoqel/retry/retry_policy.h"

namespace norvoqel {

struct QelClientConfiguration {
  std::shared_ptr<const QelCredentials> credentials{};
  std::optional<std::string> endpoint{};
  std::optional<Protocol> protocol{};
  std::optional<Region> region{};
  std::optional<long> connection_timeout_in_mills{};
  std::optional<long> send_buf_size{};
  std::shared_ptr<const RetryPolicy> retry_policy = std::make_shared<BackOffRetryPolicy>();

  // Lays every field that `other` has over this configuration.
  void merge_non_none_values(const QelClientConfiguration& other);
};

inline constexpr Protocol DEFAULT_PROTOCOL = HTTP;
inline constexpr long DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS = 50000;
inline constexpr long DEFAULT_SEND_BUF_SIZE = 1048576;
// HTTP, region BEIJING, 50 s, 1 MiB pieces, default back-off; no endpoint,
// no credentials.
extern const QelClientConfiguration DEFAULT_CONFIG;

// Where one request goes.
struct Endpoint {
  Protocol protocol;
  std::string host;  // lower case, without the brackets of an IPv6 literal
  int port;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// Splits "host", "host:port", "//host:port" or "scheme://host[:port][/...]";
// the scheme defaults to `default_protocol`'s. Throws std::invalid_argument
// "Invalid endpoint:%s, error:%s" for an unparsable endpoint or port, and
// "Unsupported protocol %s" for a scheme other than http or https. An
// endpoint without a host gives an empty host.
Endpoint parse_host_port(std::string_view endpoint, Protocol default_protocol);

}  // namespace norvoqel
