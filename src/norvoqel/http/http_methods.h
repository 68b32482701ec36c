// HTTP method names as they appear on the request line and in the signature.
#pragma once

namespace norvoqel {

inline constexpr char GET[] = "GET";
inline constexpr char PUT[] = "PUT";
inline constexpr char POST[] = "POST";
inline constexpr char DELETE[] = "DELETE";
inline constexpr char HEAD[] = "HEAD";

}  // namespace norvoqel
