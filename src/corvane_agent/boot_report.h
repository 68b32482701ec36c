// What the console hears of a failed boot repair: the last lines of the
// script's error output that are its own words (the shell's trace lines,
// which begin with "+", are left out), in the sub-task's two messages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "corvane_agent/rsync/rsync_status.h"

namespace corvane_agent {

// How many of the script's last lines the messages carry.
inline constexpr size_t BOOT_LINES_REPORTED = 5;

// The last BOOT_LINES_REPORTED lines of `err_log` that are not trace lines;
// when every line is a trace line, the last of them. Each is shortened.
std::vector<std::string> boot_failure_lines(std::string_view err_log);

BilingualText boot_failure_message(std::string_view err_log);

}  // namespace corvane_agent
