/*
 * Checks http_date_seconds against a table: a real date in the one accepted form gives its seconds
 * since 1970, and the other forms, wrong weekdays and impossible times give no value.
 */
#include "norvoqel/http/http_date.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace norvoqel {
namespace {

TEST(HttpDate, ImfFixdateOnlyAndOnlyRealDates) {
  // 0 is a valid result, the epoch itself, so a refusal has to be std::nullopt and the comparison
  // is made on the optional.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Thu, 17 Dec 2026 08:00:00 GMT", 1797494400},
      {"Thu, 29 Feb 2024 23:59:59 GMT", 1709251199},
      {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},  // RFC 850
      {"Sun Nov  6 08:49:37 1994", std::nullopt},        // asctime
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Mon, 06 Nov 1994 08:49:37 GMT", std::nullopt},  // the wrong weekday
      {"Sat, 31 Apr 2027 08:49:37 GMT", std::nullopt},  // no such day
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, seconds] : cases) EXPECT_EQ(seconds, http_date_seconds(text)) << text;
}

}  // namespace
}  // namespace norvoqel
