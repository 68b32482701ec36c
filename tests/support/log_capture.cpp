/*
 * Installs itself as the process-wide log sink and stores each line twice, raw and without its
 * stamp. The destructor sets no sink and the info level, whatever was set before, so captures
 * should not be nested.
 */
#include "support/log_capture.h"

namespace corvane_test {

LogCapture::LogCapture(norvoqel::LogLevel threshold) {
  norvoqel::log::set_threshold(threshold);
  norvoqel::log::set_sink([this](std::string_view line) {
    raw_.emplace_back(line);
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    // Only the first " - " ends the stamp, so later ones stay in the message.
    const size_t stamp_end = text.find(" - ");
    lines_.push_back(stamp_end == std::string::npos ? text : text.substr(stamp_end + 3));
  });
}

LogCapture::~LogCapture() {
  norvoqel::log::set_sink(nullptr);
  norvoqel::log::set_threshold(norvoqel::LogLevel::info);
}

std::vector<std::string> LogCapture::matching(const std::string& fragment) const {
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if (line.find(fragment) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::string LogCapture::all_text() const {
  std::string out;
  for (const auto& line : raw_) out += line;
  return out;
}

}  // namespace corvane_test
