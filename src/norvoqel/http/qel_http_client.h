// The console transport: turns one console operation into signed HTTP/1.1
// attempts, one connection each, and retries failed attempts under the
// configured policy.
//
// send_request returns only a response that the handlers accepted. Errors
// found while the request is prepared (std::invalid_argument for a bad
// endpoint, QelClientError for a header value with a line feed) reach the
// caller before any attempt. When the policy gives up, the transport logs
// every failure and throws ProcessExit{1}, whichever task made the request.
// Everything blocks, the waits between attempts included (Clock::wait_for):
// no other cooperative task runs meanwhile.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvoqel/auth/qel_credentials.h"
#include "norvoqel/clock.h"
#include "norvoqel/http/http_exchange.h"
#include "norvoqel/json.h"
#include "norvoqel/qel_client_configuration.h"
#include "norvoqel/qel_response.h"

namespace norvoqel {

using SignFunction = std::function<std::string(const QelCredentials& credentials, std::string_view http_method,
                                               std::string_view path, const Json& headers, const Json& params)>;
using ResponseHandler = std::function<bool(const RawResponse& http_response, QelResponse& response)>;

// A request as prepared once, before its first attempt.
struct PreparedRequest {
  Endpoint endpoint;
  std::string method;
  std::string path;    // as signed
  std::string target;  // as sent: the path and the encoded query
  Json headers;        // caller's, then User-Agent, Host, Content-Length, Content-Type, x-qel-request-id
  bool owns_date;      // whether each attempt sets a fresh x-qel-date
  std::string body;
  Json params;
};

// "norvoqel-cpp/0.1.0/<build>/<platform>".
std::string user_agent();

// The Host value for `endpoint`: the port only when it is not the default
// of the configured protocol; an IPv6 literal keeps its brackets, so that
// its colons cannot be read as the port's.
std::string host_header_value(const Endpoint& endpoint, Protocol configured_protocol);

// Builds the headers and the target of a request with the given request id.
// Throws the preparation errors described above.
PreparedRequest prepare_request(const QelClientConfiguration& config, std::string_view http_method,
                                std::string_view path, const std::optional<std::string>& body, const Json& headers,
                                const Json& params, const std::string& request_id);

// Throws QelClientError for the first text header value holding a line feed.
void check_headers(const Json& headers);

// Throws QelClientError naming the first header whose value holds a control
// character other than a tab (CR, LF and NUL among them), and that byte; the
// value itself is never quoted. Every attempt passes here before the wire.
void check_wire_headers(const HeaderPairs& headers);

// The headers of one attempt in wire order: the prepared ones, then
// Authorization, then x-qel-date when the transport owns the date.
HeaderPairs attempt_headers(const PreparedRequest& request, const std::string& authorization,
                            const std::optional<std::string>& date);

QelResponse send_request(const QelClientConfiguration& config, Clock& clock, const SignFunction& sign_function,
                         const std::vector<ResponseHandler>& response_handler_functions, std::string_view http_method,
                         std::string_view path, const std::optional<std::string>& body, const Json& headers,
                         const Json& params, const HttpExchange& exchange = curl_exchange);

}  // namespace norvoqel
