// Constants of the console client library.
#pragma once

namespace norvoqel {

// Second field of the User-Agent header.
inline constexpr char AGENT_VERSION[] = "0.1.0";
// Encoding of every request body.
inline constexpr char DEFAULT_ENCODING[] = "UTF-8";
// Domain of the default endpoint, used only when no endpoint is configured.
inline constexpr char DEFAULT_SERVICE_DOMAIN[] = "corvane-console.internal";

}  // namespace norvoqel
