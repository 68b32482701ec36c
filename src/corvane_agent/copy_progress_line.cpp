/*
 * Formats the figures of a running copy as one journal line; copy_path_text supplies the part that
 * names the path.
 */
#include "corvane_agent/copy_progress_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "corvane_agent/status_file.h"

namespace corvane_agent {

std::string copy_path_text(const CopyFigures& figures) {
  return fmt::format("{} (path {} of {})", figures.path, figures.index + 1, figures.count);
}

std::string copy_progress_line(const CopyFigures& figures) {
  // The clamp keeps the printed percentage between 0 and 100: 0.453 prints as 45%, and 1.02 as
  // 100%.
  const double percent = std::clamp(figures.fraction, 0.0, 1.0) * 100;
  // The sentinel and anything above it count as no estimate, so the placeholder is never printed
  // as a duration.
  const std::string left = figures.left_seconds >= NO_TIME_LEFT_ESTIMATE
                               ? std::string("time left not known yet")
                               : duration_text(figures.left_seconds) + " left";
  return fmt::format("copy of {}: {:.0f}% at {}, {}", copy_path_text(figures), percent,
                     figures.speed.value_or("no speed yet"), left);
}

}  // namespace corvane_agent
