/*
 * Reads a fixed-width date in stages, each relying on the one before: the shape check makes the
 * later substrings safe to cut, the fields are parsed and range-checked, and timegm's own
 * normalising then exposes dates that do not exist.
 */
#include "norvoqel/http/http_date.h"

#include <array>
#include <ctime>

namespace norvoqel {
namespace {

constexpr std::array<std::string_view, 7> DAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The decimal number of exactly text.size() digits.
std::optional<int> digits(std::string_view text) {
  // A sign or a space is refused, so "+6" gives none. Callers pass at most four characters, which
  // keeps the value far below the int limit.
  int value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

template <size_t N>
std::optional<int> index_of(const std::array<std::string_view, N>& names, std::string_view name) {
  // The match is case-sensitive. The position found doubles as the number that std::tm uses: "Nov"
  // gives 10 and "Sun" gives 0.
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> http_date_seconds(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": fixed columns.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  const auto weekday = index_of(DAYS, text.substr(0, 3));
  const auto day = digits(text.substr(5, 2));
  const auto month = index_of(MONTHS, text.substr(8, 3));
  const auto year = digits(text.substr(12, 4));
  const auto hour = digits(text.substr(17, 2));
  const auto minute = digits(text.substr(20, 2));
  const auto second = digits(text.substr(23, 2));
  if (!weekday || !day || !month || !year || !hour || !minute || !second) return std::nullopt;
  if (*day < 1 || *day > 31 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  std::tm utc{};
  // tm_year counts from 1900, so 1994 is stored as 94.
  utc.tm_year = *year - 1900;
  utc.tm_mon = *month;
  utc.tm_mday = *day;
  utc.tm_hour = *hour;
  utc.tm_min = *minute;
  utc.tm_sec = *second;
  // timegm reads the fields as UTC whatever the local time zone, and rewrites them, filling in
  // tm_wday. Its result is not tested for -1, which is also the valid second before the epoch.
  const std::time_t seconds = ::timegm(&utc);
  // timegm carries 31 April into May: a date that moved did not exist.
  if (utc.tm_mday != *day || utc.tm_mon != *month || utc.tm_wday != *weekday) return std::nullopt;
  return static_cast<std::int64_t>(seconds);
}

}  // namespace norvoqel
