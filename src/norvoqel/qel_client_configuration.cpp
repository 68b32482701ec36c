/*
 * Merges console client configurations and turns an endpoint text into protocol, host and port.
 * parse_host_port first makes sure the text holds "//", then split_url cuts off the scheme and
 * network location, and the location is taken apart into host and port, with parse_port checking
 * the digits. Bad input leaves as std::invalid_argument, and nothing is kept between calls.
 */
#include "norvoqel/qel_client_configuration.h"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "norvoqel/text_util.h"

namespace norvoqel {
namespace {

// Works for both optionals and shared pointers, as each tests false when it holds nothing. An
// optional holding 0 or an empty text is present, so it does replace the field.
template <class T>
void overlay(T& field, const T& other) {
  if (other) field = other;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

std::invalid_argument invalid_endpoint(std::string_view endpoint, std::string_view cause) {
  return std::invalid_argument(fmt::format("Invalid endpoint:{}, error:{}", endpoint, cause));
}

struct SplitUrl {
  std::string scheme;
  std::string netloc;
};

// The scheme and network location of a URL, read the way the console's
// address has always been read: a scheme is letters, digits, "+", "-" or
// "." up to the first colon; the location follows "//" up to "/", "?" or "#".
SplitUrl split_url(std::string_view url, std::string_view default_scheme) {
  SplitUrl split{std::string(default_scheme), ""};
  const size_t colon = url.find(':');
  if (colon != std::string_view::npos && colon > 0 && is_alpha(url[0]) &&
      std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char)) {
    split.scheme = lower_text(url.substr(0, colon));
    url.remove_prefix(colon + 1);
  }
  // Without a leading "//" the location stays empty, and so does the host that parse_host_port
  // returns.
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    split.netloc = std::string(url.substr(0, url.find_first_of("/?#")));
  }
  return split;
}

int parse_port(std::string_view endpoint, std::string_view port) {
  if (!std::all_of(port.begin(), port.end(), is_digit)) {
    throw invalid_endpoint(endpoint, fmt::format("Port could not be cast to integer value as '{}'", port));
  }
  // Leading zeros go first, so that "00080" is read as 80 and the length test counts significant
  // digits. More than five digits is refused before std::stoi runs, which keeps a long number from
  // overflowing int.
  const size_t first_significant = port.find_first_not_of('0');
  const std::string digits(first_significant == std::string_view::npos ? "0" : port.substr(first_significant));
  if (digits.size() > 5 || std::stoi(digits) > 65535) throw invalid_endpoint(endpoint, "Port out of range 0-65535");
  return std::stoi(digits);
}

}  // namespace

const QelClientConfiguration DEFAULT_CONFIG{
    .protocol = DEFAULT_PROTOCOL,
    .region = BEIJING,
    .connection_timeout_in_mills = DEFAULT_CONNECTION_TIMEOUT_IN_MILLIS,
    .send_buf_size = DEFAULT_SEND_BUF_SIZE,
};

void QelClientConfiguration::merge_non_none_values(const QelClientConfiguration& other) {
  overlay(credentials, other.credentials);
  overlay(endpoint, other.endpoint);
  overlay(protocol, other.protocol);
  overlay(region, other.region);
  overlay(connection_timeout_in_mills, other.connection_timeout_in_mills);
  overlay(send_buf_size, other.send_buf_size);
  // A configuration built without naming a policy still carries the default back-off, so merging
  // it replaces whatever policy was here before.
  overlay(retry_policy, other.retry_policy);
}

Endpoint parse_host_port(std::string_view endpoint, Protocol default_protocol) {
  // The added "//" makes split_url read a bare "host:8080" as a location and not as a scheme named
  // "host".
  const std::string url =
      endpoint.find("//") == std::string_view::npos ? "//" + std::string(endpoint) : std::string(endpoint);
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    throw invalid_endpoint(endpoint, "the endpoint holds a character outside ASCII");
  }
  const SplitUrl split = split_url(url, default_protocol.name);
  const bool open_bracket = split.netloc.find('[') != std::string::npos;
  const bool close_bracket = split.netloc.find(']') != std::string::npos;
  if (open_bracket != close_bracket) throw invalid_endpoint(endpoint, "Invalid IPv6 URL");

  Endpoint result{HTTP, "", 0};
  if (split.scheme == HTTP.name) {
    result.protocol = HTTP;
  } else if (split.scheme == HTTPS.name) {
    result.protocol = HTTPS;
  } else {
    throw std::invalid_argument(fmt::format("Unsupported protocol {}", split.scheme));
  }
  result.port = result.protocol.default_port;

  const std::string_view netloc = split.netloc;
  // User information is dropped by starting after the last "@": "user@h:81" leaves "h:81".
  const std::string_view host_and_port =
      netloc.substr(netloc.rfind('@') == std::string_view::npos ? 0 : netloc.rfind('@') + 1);
  std::string_view host = host_and_port;
  std::string_view port;
  // Brackets are looked for before colons because an IPv6 address holds colons itself:
  // "[::1]:8080" gives host "::1" and port "8080".
  if (const size_t bracket = host_and_port.find('['); bracket != std::string_view::npos) {
    const std::string_view bracketed = host_and_port.substr(bracket + 1);
    const size_t closing = bracketed.find(']');
    host = bracketed.substr(0, closing);
    const std::string_view after = closing == std::string_view::npos ? "" : bracketed.substr(closing + 1);
    if (const size_t colon = after.find(':'); colon != std::string_view::npos) port = after.substr(colon + 1);
  } else if (const size_t colon = host_and_port.find(':'); colon != std::string_view::npos) {
    host = host_and_port.substr(0, colon);
    port = host_and_port.substr(colon + 1);
  }
  result.host = lower_text(host);
  // An empty port, as in "host:", keeps the protocol's default port set above.
  if (!port.empty()) result.port = parse_port(endpoint, port);
  return result;
}

}  // namespace norvoqel
