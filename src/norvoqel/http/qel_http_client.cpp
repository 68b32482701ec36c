#include "norvoqel/http/qel_http_client.h"

#include <sys/utsname.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "norvoqel/auth/qel_v1_signer.h"
#include "norvoqel/compat.h"
#include "norvoqel/exception.h"
#include "norvoqel/http/handler.h"
#include "norvoqel/http/http_headers.h"
#include "norvoqel/log.h"
#include "norvoqel/package.h"
#include "norvoqel/process_exit.h"
#include "norvoqel/text_util.h"

namespace norvoqel {
namespace {

// The compiler's version text goes into User-Agent, and a line feed left in it would make
// check_headers refuse every request.
std::string without_line_feeds(std::string text) {
  std::erase(text, '\n');
  return text;
}

std::string platform_name() {
  struct utsname names {};
  return uname(&names) == 0 ? std::string(names.sysname) : std::string("Linux");
}

// A version-1 (time-based) UUID in its lower-case text form.
std::string new_request_id() {
  uuid_t id;
  uuid_generate_time(id);
  // 36 characters of UUID text and the closing NUL.
  char text[37];
  uuid_unparse_lower(id, text);
  return text;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i > 0 ? "\n" : "") + lines[i];
  return out;
}

// Every line gets the prefix, the first included: "a\nb" becomes ">>>>a\n>>>>b".
std::string prefix_lines(const std::string& text, std::string_view prefix) {
  std::string out(prefix);
  for (const char c : text) {
    out += c;
    if (c == '\n') out += prefix;
  }
  return out;
}

// Response header names and values read as UTF-8, names lower-cased.
Result<HeaderPairs> decode_headers(const HeaderPairs& raw) {
  // Order and repeated names are kept. The first name or value that does not decode fails the
  // whole list, and with it the attempt.
  HeaderPairs pairs;
  for (const auto& [name, value] : raw) {
    Result<std::string> decoded_name = convert_to_string(name);
    Result<std::string> decoded_value = convert_to_string(value);
    if (!decoded_name) return fail("UnicodeDecodeError: " + decoded_name.error());
    if (!decoded_value) return fail("UnicodeDecodeError: " + decoded_value.error());
    pairs.emplace_back(lower_text(*decoded_name), *decoded_value);
  }
  return pairs;
}

// How many attempts the policy gives a request; 0: not known.
int max_attempts(const RetryPolicy& policy) {
  if (const auto* back_off = dynamic_cast<const BackOffRetryPolicy*>(&policy)) return back_off->max_error_retry + 1;
  if (dynamic_cast<const NoRetryPolicy*>(&policy) != nullptr) return 1;
  return 0;
}

// One line per failed attempt, so that the journal shows a console that
// cannot be reached while the retries still run: the attempt, the first
// line of its failure and what comes next.
void log_failed_attempt(const PreparedRequest& request, const RetryPolicy& policy, int retries_attempted,
                        const AttemptFailure& failure, std::optional<long> next_delay_millis) {
  const int limit = max_attempts(policy);
  const std::string attempt = limit > 0 ? fmt::format("attempt {} of {}", retries_attempted + 1, limit)
                                        : fmt::format("attempt {}", retries_attempted + 1);
  const std::string cause = failure.report.substr(0, failure.report.find('\n'));
  const std::string next =
      next_delay_millis ? fmt::format("next try in {:g} s", *next_delay_millis / 1000.0) : std::string("no try left");
  log::warning("console request {} {} failed ({}): {}; {}", request.method, request.path, attempt, cause, next);
}

std::string failure_report(const std::exception& error) {
  if (const auto* qel_error = dynamic_cast<const QelError*>(&error)) return qel_error->report();
  return std::string("Error: ") + error.what();
}

using AttemptOutcome = std::variant<QelResponse, AttemptFailure>;

// Nothing derived from std::exception leaves this function: a throwing signer, header check or
// handler counts as a failed attempt, and the policy decides whether to retry it.
AttemptOutcome run_attempt(const PreparedRequest& request, const QelClientConfiguration& config,
                           const SignFunction& sign_function, const std::vector<ResponseHandler>& handlers,
                           const HttpExchange& exchange) {
  try {
    // Work on a copy, so that one attempt's date never reaches the next.
    Json signed_headers = request.headers;
    std::optional<std::string> date;
    if (request.owns_date) {
      // The clock is read once, and the same text is both signed and sent. Two readings could
      // straddle a second and leave the signature not matching the header.
      date = get_canonical_time();
      signed_headers[QEL_DATE] = *date;
    }
    // The signer gets the bare path and the params separately, not the joined target. The body is
    // not passed to it.
    const std::string authorization =
        sign_function(*config.credentials, request.method, request.path, signed_headers, request.params);
    WireRequest wire{
        .protocol = request.endpoint.protocol,
        .host = request.endpoint.host,
        .port = request.endpoint.port,
        .method = request.method,
        .target = request.target,
        .headers = attempt_headers(request, authorization, date),
        .body = request.body,
        .timeout_in_millis = config.connection_timeout_in_mills.value_or(DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS)};
    // Authorization and the date did not exist when check_headers ran, so this is the first check
    // that covers them.
    check_wire_headers(wire.headers);
    const Result<RawResponse> answer = exchange(wire);
    if (!answer) return AttemptFailure{answer.error()};
    const Result<HeaderPairs> pairs = decode_headers(answer->headers);
    if (!pairs) return AttemptFailure{pairs.error()};
    log::debug("request return: status={}, headers={}", answer->status, *pairs);
    QelResponse response;
    // This must come before the handlers, since parse_error takes the request id from the metadata
    // when the body is empty.
    response.set_metadata_from_headers(*pairs);
    // The first handler to return true ends the chain. If none does, the response is still
    // returned as a success.
    for (const auto& handler : handlers) {
      if (handler(*answer, response)) break;
    }
    return response;
  } catch (const std::exception& error) {
    return AttemptFailure{failure_report(error)};
  }
}

}  // namespace

std::string host_header_value(const Endpoint& endpoint, Protocol configured_protocol) {
  const std::string host = endpoint.host.find(':') == std::string::npos ? endpoint.host : "[" + endpoint.host + "]";
  // The comparison uses the configured protocol, not the endpoint's own: with a configured default
  // of 80, port 443 is written out even for an https endpoint. Host "::1" on a non-default port
  // 8080 gives "[::1]:8080".
  return endpoint.port == configured_protocol.default_port ? host : host + ":" + std::to_string(endpoint.port);
}

std::string user_agent() {
  static const std::string text =
      fmt::format("norvoqel-cpp/{}/{}/{}", AGENT_VERSION,
                  without_line_feeds(fmt::format("C++{} g++ {}", __cplusplus, __VERSION__)), platform_name());
  return text;
}

// Values that are not strings, such as the numeric Content-Length, are passed over.
void check_headers(const Json& headers) {
  for (const auto& [name, value] : headers.items()) {
    if (value.is_string() && value.get<std::string>().find('\n') != std::string::npos) {
      throw QelClientError(
          fmt::format("There should not be any \"\\n\" in header[{}]:{}", name, value.get<std::string>()));
    }
  }
}

void check_wire_headers(const HeaderPairs& headers) {
  for (const auto& [name, value] : headers) {
    const auto bad = std::find_if(value.begin(), value.end(), [](char c) {
      // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and count as below 0x20.
      // The cast keeps such bytes allowed.
      const auto byte = static_cast<unsigned char>(c);
      return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
    if (bad != value.end()) {
      throw QelClientError(fmt::format("header[{}] holds the control character 0x{:02X} and is not sent", name,
                                       static_cast<unsigned char>(*bad)));
    }
  }
}

PreparedRequest prepare_request(const QelClientConfiguration& config, std::string_view http_method,
                                std::string_view path, const std::optional<std::string>& body, const Json& headers,
                                const Json& params, const std::string& request_id) {
  // The attempts and the retry loop dereference both pointers without a test, so they rely on
  // these two checks.
  if (!config.credentials) throw std::invalid_argument("The client configuration holds no credentials.");
  if (!config.retry_policy) throw std::invalid_argument("The client configuration holds no retry policy.");
  const Protocol configured_protocol = config.protocol.value_or(DEFAULT_PROTOCOL);
  const Endpoint endpoint = parse_host_port(config.endpoint.value_or(""), configured_protocol);
  const std::string host = host_header_value(endpoint, configured_protocol);

  // Headers that are not a JSON object, null for one, count as no headers.
  Json all = headers.is_object() ? headers : Json::object();
  // A date given by the caller is kept, and every attempt then signs and sends that same one.
  const bool owns_date = !all.contains(QEL_DATE);
  const std::string encoded_body = body.value_or("");
  // These assignments replace caller's values under the same names. The check follows them so that
  // it sees the final set.
  all[USER_AGENT] = user_agent();
  all[HOST] = host;
  // The length is in bytes, and 0 is sent for an absent body.
  all[CONTENT_LENGTH] = encoded_body.size();
  all[CONTENT_TYPE] = "application/json";
  all[QEL_REQUEST_ID] = request_id;
  check_headers(all);

  const std::string query = get_canonical_querystring(params, false);
  // The "?" appears only with a query: "/a" stays "/a", while the query "x=1" makes it "/a?x=1".
  // The raw params are kept for signing.
  return PreparedRequest{endpoint,          std::string(http_method),
                         std::string(path), query.empty() ? std::string(path) : std::string(path) + "?" + query,
                         std::move(all),    owns_date,
                         encoded_body,      params};
}

HeaderPairs attempt_headers(const PreparedRequest& request, const std::string& authorization,
                            const std::optional<std::string>& date) {
  HeaderPairs pairs;
  for (const auto& [name, value] : request.headers.items()) pairs.emplace_back(name, convert_to_bytes(value));
  pairs.emplace_back(AUTHORIZATION, authorization);
  // The date is set only when the prepared headers lack one, so the header is not sent twice.
  if (date) pairs.emplace_back(QEL_DATE, *date);
  return pairs;
}

QelResponse send_request(const QelClientConfiguration& config, Clock& clock, const SignFunction& sign_function,
                         const std::vector<ResponseHandler>& response_handler_functions, std::string_view http_method,
                         std::string_view path, const std::optional<std::string>& body, const Json& headers,
                         const Json& params, const HttpExchange& exchange) {
  const PreparedRequest request = prepare_request(config, http_method, path, body, headers, params, new_request_id());
  const RetryPolicy& policy = *config.retry_policy;
  std::vector<std::string> failure_texts;
  for (int retries_attempted = 0;; ++retries_attempted) {
    AttemptOutcome outcome = run_attempt(request, config, sign_function, response_handler_functions, exchange);
    if (auto* response = std::get_if<QelResponse>(&outcome)) return std::move(*response);
    const auto& failure = std::get<AttemptFailure>(outcome);
    failure_texts.push_back(prefix_lines(failure.report, ">>>>"));
    if (!policy.should_retry(failure, retries_attempted)) {
      log_failed_attempt(request, policy, retries_attempted, failure, std::nullopt);
      log::error("Unable to execute HTTP request. Retried {} times. All trace backs:\n{}", retries_attempted,
                 join_lines(failure_texts));
      throw ProcessExit{1};
    }
    const long delay = policy.get_delay_before_next_retry_in_millis(failure, retries_attempted);
    log_failed_attempt(request, policy, retries_attempted, failure, delay);
    clock.wait_for(std::chrono::milliseconds(delay));
  }
}

}  // namespace norvoqel
