// The console client's response handlers. Each takes the raw answer and the
// response being filled, may throw, and returns true when the chain stops.
#pragma once

#include "norvoqel/exception.h"
#include "norvoqel/http/http_exchange.h"
#include "norvoqel/qel_response.h"

namespace norvoqel::handler {

// A body that cannot be read as the console's JSON.
class ResponseFormatError : public QelError {
 public:
  using QelError::QelError;
  std::string kind() const override { return "ResponseFormatError"; }
};

// Returns false for a 2xx answer. Throws QelClientError for a 1xx answer and
// QelServerError (message, code, request id and status of the error body;
// the reason phrase and the x-qel-request-id header when the body is empty)
// for any other; ResponseFormatError when the error body is unreadable.
bool parse_error(const RawResponse& http_response, QelResponse& response);

// Copies the attributes of a JSON object body, keys normalised, onto
// `response`; an empty body adds nothing. Throws ResponseFormatError for a
// body that is not a JSON object. Returns true.
bool parse_json(const RawResponse& http_response, QelResponse& response);

}  // namespace norvoqel::handler
