// Wall-clock texts in local time, as sub-task records carry them.
#pragma once

#include <string>

namespace norvoqel {

// The current local time as "%Y-%m-%d %H:%M:%S", e.g. 2024-05-01 10:06:15.
std::string local_time_now();

}  // namespace norvoqel
