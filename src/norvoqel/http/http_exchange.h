// One HTTP/1.1 exchange on a connection of its own: the seam between the
// transport's decisions and the network.
//
// The request goes on the wire exactly as given: the request line, the
// headers in order and nothing else, then the body. The answer comes back
// raw; a failure to get one (connection refused, time-out, TLS refusal, an
// answer over the body limit) is a Result failure whose text names its kind
// ("ConnectionError: ...").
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

// The largest answer body that an attempt accepts, and the most that its
// header lines may take together; more fails the attempt.
inline constexpr long MAX_ANSWER_BODY_BYTES = 4L * 1024 * 1024;
// How long one attempt may take from connecting to the last byte of the
// answer, however steadily the bytes trickle in.
inline constexpr long ATTEMPT_DEADLINE_IN_MILLIS = 180000;

struct WireRequest {
  Protocol protocol;
  std::string host;  // an IPv6 literal without brackets
  int port;
  std::string method;
  std::string target;   // path and query, already encoded
  HeaderPairs headers;  // in wire order
  std::string body;
  // Connecting (TLS handshake included) may take this long, and so may each
  // wait for the next byte to go out or come in once connected.
  long timeout_in_millis;
  long max_body_bytes = MAX_ANSWER_BODY_BYTES;
  long deadline_in_millis = ATTEMPT_DEADLINE_IN_MILLIS;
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
// against the host's trust store (ca_bundle.h), no proxy, no redirects followed. An
// interim answer other than 100 Continue is returned as the answer.
Result<RawResponse> curl_exchange(const WireRequest& request);

}  // namespace norvoqel
