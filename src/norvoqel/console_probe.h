// Whether the console can be reached, and what its clock says: one plain
// GET of the console's root, unsigned, carrying only User-Agent and Host.
// It changes nothing on the console and registers nothing; whatever HTTP
// answer comes back (a 404 is the usual one) shows that the address, the
// network path and, for https, the certificate are right, and its Date
// header gives the console's time.
#pragma once

#include <optional>
#include <string>

#include "norvoqel/http/http_exchange.h"
#include "norvoqel/qel_client_configuration.h"
#include "norvoqel/result.h"

namespace norvoqel {

// The probe waits at most this long to connect, and for each next byte.
inline constexpr long PROBE_TIMEOUT_IN_MILLIS = 15000;
// The whole probe takes at most this long.
inline constexpr long PROBE_DEADLINE_IN_MILLIS = 30000;

struct ProbeAnswer {
  int status = 0;
  std::optional<std::string> date;  // the Date header's value, if any
};

// The request for a console at `endpoint` (the configuration's protocol is
// the agent's default).
WireRequest probe_request(const Endpoint& endpoint);

// Sends the probe once (no retry). A failure is the exchange's, naming its
// kind ("SSLError: ...").
Result<ProbeAnswer> probe_console(const Endpoint& endpoint, const HttpExchange& exchange = curl_exchange);

}  // namespace norvoqel
