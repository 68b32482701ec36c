// The "qel-auth-v1" request signature and the canonical forms it is made of.
//
// Pure functions of their arguments (and, for a timestamp of 0, of the
// current UTC time); safe to call from any cooperative task. The percent-
// encoding and the canonical query string also build the request target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvoqel/auth/qel_credentials.h"
#include "norvoqel/json.h"

namespace norvoqel {

// How long a signature is valid from the date it carries. A console whose
// clock is this far from the agent's refuses every request.
inline constexpr int SIGNATURE_EXPIRATION_SECONDS = 1800;

// UTC as "2026-12-14T09:26:47Z"; 0 means now, otherwise whole seconds since
// the epoch.
std::string get_canonical_time(std::int64_t timestamp = 0);

// The value's UTF-8 bytes with every byte but A-Z, a-z, 0-9, ".", "~", "-"
// and "_" written as %XX (upper-case hex): "a b/c" -> "a%20b%2Fc".
std::string normalize_string(const Json& value);

// "name=value" entries of the `params` object (null: none) sorted by bytes
// and joined with "&"; a null value is empty. For the signature a parameter
// named "authorization" in any case is left out.
std::string get_canonical_querystring(const Json& params, bool for_signature);

// The signed header block: entries "name:value" (name trimmed and lower-
// cased, value trimmed, both percent-encoded) of every "x-qel-" header and
// of the headers to sign (host, content-md5, content-length, content-type
// when none are named), sorted by bytes and joined with line feeds.
std::string _get_canonical_headers(const Json& headers, const std::vector<std::string>& headers_to_sign);

// The Authorization value "qel-auth-v1/ak/time/expiration/signed-headers/
// signature" for one attempt. `headers` and `params` are objects or null.
std::string sign(const QelCredentials& credentials, std::string_view http_method, std::string_view path,
                 const Json& headers, const Json& params, std::int64_t timestamp = 0,
                 int expiration_in_seconds = SIGNATURE_EXPIRATION_SECONDS,
                 const std::optional<std::vector<std::string>>& headers_to_sign = std::nullopt);

}  // namespace norvoqel
