// Names of the HTTP headers that the console client sets, signs or reads.
#pragma once

namespace norvoqel {

inline constexpr char AUTHORIZATION[] = "Authorization";
inline constexpr char CONTENT_LENGTH[] = "Content-Length";
inline constexpr char CONTENT_TYPE[] = "Content-Type";
inline constexpr char ETAG[] = "ETag";
inline constexpr char HOST[] = "Host";
inline constexpr char USER_AGENT[] = "User-Agent";
inline constexpr char QEL_PREFIX[] = "x-qel-";
inline constexpr char QEL_DATE[] = "x-qel-date";
inline constexpr char QEL_REQUEST_ID[] = "x-qel-request-id";

}  // namespace norvoqel
