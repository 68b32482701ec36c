// Wall-clock texts in local time, as sub-task records and log lines carry them.
#pragma once

#include <string>

namespace norvoqel {

// The current local time in a strftime `format`.
std::string local_time_text(const char* format);

// The current local time as "%Y-%m-%d %H:%M:%S", e.g. 2024-05-01 10:06:15.
inline std::string local_time_now() { return local_time_text("%Y-%m-%d %H:%M:%S"); }

}  // namespace norvoqel
