// Wall-clock texts in local time, as sub-task records and log lines carry them.
#pragma once

#include <chrono>
#include <string>

namespace norvoqel {

// `when` as local time in a strftime `format`.
std::string local_time_text(const char* format, std::chrono::system_clock::time_point when);

// The current local time in a strftime `format`.
inline std::string local_time_text(const char* format) {
  return local_time_text(format, std::chrono::system_clock::now());
}

// `when` as "%Y-%m-%d %H:%M:%S", e.g. 2024-05-01 10:06:15.
inline std::string local_time_of(std::chrono::system_clock::time_point when) {
  return local_time_text("%Y-%m-%d %H:%M:%S", when);
}
inline std::string local_time_now() { return local_time_of(std::chrono::system_clock::now()); }

}  // namespace norvoqel
