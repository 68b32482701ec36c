/*
 * Prefers the byte count to rsync's percentage, bounds the fraction and holds it at the highest
 * figure shown.
 */
#include "corvane_agent/rsync/copied_fraction.h"

#include <algorithm>

namespace corvane_agent {

namespace {
constexpr double kFirstFigure = 0.001;
constexpr double kBeforeTheEnd = 0.99;
}  // namespace

double copied_fraction(const ProgressUpdate& update, long long tree_bytes, double shown) {
  if (update.complete) return 1.0;
  double fraction = update.progress;
  if (tree_bytes > 0 && update.bytes >= 0) {
    fraction = static_cast<double>(update.bytes) / static_cast<double>(tree_bytes);
  }
  fraction = std::clamp(fraction, kFirstFigure, kBeforeTheEnd);
  // 500 of 1000 bytes after 0.6 was shown gives 0.6, not 0.5.
  return std::max(shown, fraction);
}

}  // namespace corvane_agent
