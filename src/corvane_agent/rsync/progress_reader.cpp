#include "corvane_agent/rsync/progress_reader.h"

#include <algorithm>
#include <charconv>

#include "norvoqel/child_text.h"

namespace corvane_agent {

namespace {

constexpr std::string_view kWhite = " \t\r\n\v\f";

// The first words of `line` (split at white space as split_words splits),
// without copying them; how many it found, at most `n`.
size_t first_words(std::string_view line, std::string_view* words, size_t n) {
  size_t found = 0;
  size_t at = line.find_first_not_of(kWhite);
  while (found < n && at != std::string_view::npos) {
    const size_t end = line.find_first_of(kWhite, at);
    words[found++] = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? end : line.find_first_not_of(kWhite, end);
  }
  return found;
}

bool is_ascii(std::string_view bytes) {
  return std::ranges::all_of(bytes, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A raw line read as its UTF-8 text would be: ASCII is left as it is (the
// usual case, and no copy), anything else is cleaned first.
std::optional<ProgressUpdate> parse_raw_line(std::string_view raw) {
  if (is_ascii(raw)) return parse_progress_line(raw);
  return parse_progress_line(norvoqel::text_from_child(raw));
}

}  // namespace

std::optional<ProgressUpdate> parse_progress_line(std::string_view line) {
  std::string_view words[4];
  if (first_words(line, words, 4) < 4) return std::nullopt;
  const std::string_view number = words[1].substr(0, words[1].size() - 1);
  long long percentage = 0;
  const char* end = number.data() + number.size();
  const auto [stop, error] = std::from_chars(number.data(), end, percentage);
  if (number.empty() || number.front() == '-' || error != std::errc() || stop != end) return std::nullopt;
  const double shown = percentage == 0 ? 0.1 : static_cast<double>(percentage);
  return ProgressUpdate{shown / 100, std::string(words[2])};
}

// rsync writes a line per file copied: every line is looked at, none copied
// unless it holds bytes that are not ASCII.
std::optional<ProgressUpdate> newest_progress(ProgressLines& lines) {
  std::optional<ProgressUpdate> newest;
  while (auto line = lines.next_raw_line()) {
    if (auto update = parse_raw_line(*line)) newest = std::move(update);
  }
  if (auto unfinished = lines.unfinished_raw_line()) {
    if (auto update = parse_raw_line(*unfinished)) newest = std::move(update);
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
  const auto raw = next_raw_line();
  if (!raw) return std::nullopt;
  return norvoqel::text_from_child(*raw);
}

std::optional<std::string_view> ProgressLines::next_raw_line() {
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
    return line;
  }
}

std::optional<std::string> ProgressLines::unfinished_line() const {
  const auto raw = unfinished_raw_line();
  if (!raw) return std::nullopt;
  return norvoqel::text_from_child(*raw);
}

std::optional<std::string_view> ProgressLines::unfinished_raw_line() const {
  if (dropping_line_ || start_ >= pending_.size()) return std::nullopt;
  return std::string_view(pending_).substr(start_);
}

}  // namespace corvane_agent
