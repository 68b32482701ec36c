/*
 * Builds one GET of "/", passes it to the given exchange and reduces the answer to its status and
 * Date header. Only a failed exchange is an error; an HTTP error status is returned like any
 * other.
 */
#include "norvoqel/console_probe.h"

#include "norvoqel/http/http_headers.h"
#include "norvoqel/http/qel_http_client.h"
#include "norvoqel/text_util.h"

namespace norvoqel {

WireRequest probe_request(const Endpoint& endpoint) {
  return WireRequest{.protocol = endpoint.protocol,
                     .host = endpoint.host,
                     .port = endpoint.port,
                     .method = "GET",
                     .target = "/",
                     .headers = {{USER_AGENT, user_agent()}, {HOST, host_header_value(endpoint, DEFAULT_PROTOCOL)}},
                     .body = "",
                     .timeout_in_millis = PROBE_TIMEOUT_IN_MILLIS,
                     .max_body_bytes = MAX_ANSWER_BODY_BYTES,
                     .deadline_in_millis = PROBE_DEADLINE_IN_MILLIS};
}

Result<ProbeAnswer> probe_console(const Endpoint& endpoint, const HttpExchange& exchange) {
  const auto answer = exchange(probe_request(endpoint));
  if (!answer) return fail(answer.error());
  ProbeAnswer probe{answer->status, std::nullopt};
  for (const auto& [name, value] : answer->headers) {
    // The name is matched in any case, and if the header is repeated the last value is kept.
    if (lower_text(name) == "date") probe.date = value;
  }
  return probe;
}

}  // namespace norvoqel
