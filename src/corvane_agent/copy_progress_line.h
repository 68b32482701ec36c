// The journal's view of a running copy: a line every COPY_PROGRESS_INTERVAL
// seconds of a path's copy, with the path, its percentage, rsync's speed
// and the time left.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

namespace corvane_agent {

inline constexpr double COPY_PROGRESS_INTERVAL = 300;
// The time left the heartbeat carries when there is no estimate yet.
inline constexpr long long NO_TIME_LEFT_ESTIMATE = 999999;

struct CopyFigures {
  std::string path;
  size_t index = 0;  // counted from 0
  size_t count = 0;
  double fraction = 0;  // of this path, as rsync reports it
  std::optional<std::string> speed;
  long long left_seconds = NO_TIME_LEFT_ESTIMATE;
};

// "/ (path 1 of 2)"
std::string copy_path_text(const CopyFigures& figures);

// "copy of / (path 1 of 2): 45% at 12.34MB/s, 0:01:23 left"
std::string copy_progress_line(const CopyFigures& figures);

}  // namespace corvane_agent
