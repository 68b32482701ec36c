// One HTTP/1.1 exchange on a connection of its own: the seam between the
// transport's decisions and the network.
//
// The request goes on the wire exactly as given: the request line, the
// headers in order and nothing else, then the body. The answer comes back
// raw; a failure to get one (connection refused, time-out, TLS refusal) is a
// Result failure whose text names its kind ("ConnectionError: ...").
// Blocking; callable from any cooperative task.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "norvoqel/protocol.h"
#include "norvoqel/result.h"

namespace norvoqel {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct WireRequest {
  Protocol protocol;
  std::string host;
  int port;
  std::string method;
  std::string target;   // path and query, already encoded
  HeaderPairs headers;  // in wire order
  std::string body;
  long timeout_in_millis;  // per connect, send or receive without progress
};

// An answer as it arrived: names and values are the received bytes.
struct RawResponse {
  int status = 0;
  std::string reason;
  HeaderPairs headers;
  std::string body;
};

using HttpExchange = std::function<Result<RawResponse>(const WireRequest&)>;

// The exchange over libcurl: a new connection each call, TLS verified
// against the system's trust store, no proxy, no redirects followed. An
// interim answer other than 100 Continue is returned as the answer.
Result<RawResponse> curl_exchange(const WireRequest& request);

}  // namespace norvoqel
