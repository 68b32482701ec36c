#include "corvane_agent/rsync/progress_reader.h"

#include <charconv>

#include "norvoqel/child_text.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

std::optional<ProgressUpdate> parse_progress_line(std::string_view line) {
  const std::vector<std::string> words = norvoqel::split_words(line);
  if (words.size() < 4) return std::nullopt;
  const std::string_view number = std::string_view(words[1]).substr(0, words[1].size() - 1);
  long long percentage = 0;
  const char* end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, percentage);
  if (number.empty() || number.front() == '-' || error != std::errc() || stop != end) return std::nullopt;
  const double shown = percentage == 0 ? 0.1 : static_cast<double>(percentage);
  return ProgressUpdate{shown / 100, words[2]};
}

std::optional<ProgressUpdate> newest_progress(ProgressLines& lines) {
  std::optional<ProgressUpdate> newest;
  while (auto line = lines.next_line()) {
    if (auto update = parse_progress_line(*line)) newest = std::move(update);
  }
  if (auto unfinished = lines.unfinished_line()) {
    if (auto update = parse_progress_line(*unfinished)) newest = std::move(update);
  }
  return newest;
}

void ProgressLines::add(std::string_view bytes) {
  if (start_ > 0 && start_ >= pending_.size() / 2) {
    pending_.erase(0, start_);
    start_ = 0;
  }
  pending_.append(bytes);
}

std::optional<std::string> ProgressLines::next_line() {
  for (;;) {
    if (after_cr_ && start_ < pending_.size()) {
      if (pending_[start_] == '\n') ++start_;
      after_cr_ = false;
    }
    const size_t end = pending_.find_first_of("\r\n", start_);
    if (end == std::string::npos) {
      if (pending_.size() - start_ > MAX_LINE_BYTES) {
        dropping_line_ = true;
        pending_.clear();
        start_ = 0;
      }
      return std::nullopt;
    }
    const std::string_view line = std::string_view(pending_).substr(start_, end - start_);
    after_cr_ = pending_[end] == '\r';
    start_ = end + 1;
    if (dropping_line_) {
      dropping_line_ = false;
      continue;
    }
    return norvoqel::text_from_child(line);
  }
}

std::optional<std::string> ProgressLines::unfinished_line() const {
  if (dropping_line_ || start_ >= pending_.size()) return std::nullopt;
  return norvoqel::text_from_child(std::string_view(pending_).substr(start_));
}

}  // namespace corvane_agent
