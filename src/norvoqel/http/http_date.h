// The HTTP Date header: when the answer was made, by the server's clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvoqel {

// Seconds since the epoch of an IMF-fixdate ("Sun, 06 Nov 1994 08:49:37
// GMT"), the form every current server sends; none for anything else,
// an impossible date included.
std::optional<std::int64_t> http_date_seconds(std::string_view text);

}  // namespace norvoqel
