#include "norvoqel/local_time.h"

#include <ctime>

namespace norvoqel {

std::string local_time_text(const char* format, std::chrono::system_clock::time_point when) {
  const std::time_t now = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  localtime_r(&now, &local);
  char buffer[64];
  // The formats are the callers' literals; strftime writes no more than the buffer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const size_t n = std::strftime(buffer, sizeof buffer, format, &local);
#pragma GCC diagnostic pop
  return std::string(buffer, n);
}

}  // namespace norvoqel
