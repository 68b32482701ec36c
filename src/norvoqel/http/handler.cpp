/*
 * Judges an answer in two steps that share the response being filled. parse_error settles the
 * status first: it lets a 2xx pass with false, so that the chain goes on, and throws for every
 * other status. parse_json then copies the body's members onto the response and ends the chain.
 * Run the other way round, an error body would be stored as if it were a result.
 */
#include "norvoqel/http/handler.h"

#include <optional>
#include <string>

#include "norvoqel/compat.h"
#include "norvoqel/exception.h"

namespace norvoqel::handler {
namespace {

Json parse_body(const std::string& body) {
  // The qualified name is needed: plain parse_json would find this namespace's handler instead.
  Result<Json> parsed = norvoqel::parse_json(body);
  if (!parsed) throw ResponseFormatError(parsed.error());
  return std::move(*parsed);
}

const Json& required_member(const Json& body, const char* key) {
  if (!body.is_object()) throw ResponseFormatError("the error body is not a JSON object");
  const auto it = body.find(key);
  if (it == body.end()) throw ResponseFormatError(std::string("the error body lacks \"") + key + "\"");
  return *it;
}

std::optional<std::string> optional_text(const Json& value) {
  if (value.is_null()) return std::nullopt;
  return convert_to_bytes(value);
}

}  // namespace

bool parse_error(const RawResponse& http_response, QelResponse& response) {
  // Integer division gives the class: 204 becomes 2 and 404 becomes 4. Redirects, and a status of
  // 0, take the error path below.
  const int status_class = http_response.status / 100;
  if (status_class == 2) return false;
  if (status_class == 1) throw QelClientError("Can not handle 1xx http status code");
  if (http_response.body.empty()) {
    QelServerError error(http_response.reason);
    // The metadata must already hold the answer's headers when this handler runs.
    error.request_id = optional_text(response.metadata().get("qel_request_id"));
    error.status_code = http_response.status;
    throw error;
  }
  const Json body = parse_body(http_response.body);
  QelServerError error(convert_to_bytes(required_member(body, "message")));
  // Both keys must be present, but a null value is accepted and leaves the field unset.
  error.code = optional_text(required_member(body, "code"));
  error.request_id = optional_text(required_member(body, "requestId"));
  error.status_code = http_response.status;
  throw error;
}

bool parse_json(const RawResponse& http_response, QelResponse& response) {
  if (http_response.body.empty()) return true;
  const Json body = dict_to_python_object(parse_body(http_response.body));
  if (!body.is_object()) throw ResponseFormatError("the answer's JSON is not an object");
  for (const auto& [name, value] : body.items()) response.set(name, value);
  return true;
}

}  // namespace norvoqel::handler
