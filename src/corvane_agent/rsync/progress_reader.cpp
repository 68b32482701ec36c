#include "corvane_agent/rsync/progress_reader.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstring>
#include <vector>

#include "norvoqel/child_text.h"

namespace corvane_agent {

namespace {

// The scans below test each byte against the few characters by hand:
// find_first_of with a set looks every byte up in the set with a call of
// its own, and rsync writes hundreds of kilobytes a second of lines.
bool is_white(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Where in `text`, from `from` on, the first byte is that `pred` holds for
// (`holds`) or does not (`!holds`); npos for none.
template <typename Pred>
size_t find_from(std::string_view text, size_t from, Pred pred, bool holds) {
  for (size_t i = from; i < text.size(); ++i) {
    if (pred(text[i]) == holds) return i;
  }
  return std::string_view::npos;
}

// Where the first "\r" or "\n" in `text` from `from` on is; npos for none.
// strcspn is the fast scan here; it also stops at a NUL byte, which rsync
// does not write but which is stepped over all the same.
size_t find_line_end(const std::string& text, size_t from) {
  while (from < text.size()) {
    const size_t at = from + std::strcspn(text.c_str() + from, "\r\n");
    if (at >= text.size()) break;
    if (text[at] != '\0') return at;
    from = at + 1;
  }
  return std::string::npos;
}

// The first words of `line` (split at white space as split_words splits),
// without copying them; how many it found, at most `n`.
size_t first_words(std::string_view line, std::string_view* words, size_t n) {
  size_t found = 0;
  size_t at = find_from(line, 0, is_white, false);
  while (found < n && at != std::string_view::npos) {
    const size_t end = find_from(line, at, is_white, true);
    words[found++] = line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? end : find_from(line, end, is_white, false);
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
  ProgressUpdate update{shown / 100, std::string(words[2])};
  long long bytes = 0;
  bool digits = !words[0].empty();
  for (const char c : words[0]) {
    if (c >= '0' && c <= '9') {
      bytes = bytes > (LLONG_MAX - 9) / 10 ? LLONG_MAX : bytes * 10 + (c - '0');
    } else if (c != ',') {
      digits = false;
    }
  }
  if (digits) update.bytes = bytes;
  update.complete = line.find("to-chk=0/") != std::string_view::npos;
  return update;
}

// rsync writes a line per file copied: every line is taken, and they are
// read from the newest back, so that most are never parsed; none is copied
// unless it holds bytes that are not ASCII.
std::optional<ProgressUpdate> newest_progress(ProgressLines& lines) {
  std::vector<std::string_view> complete;
  while (auto line = lines.next_raw_line()) complete.push_back(*line);
  if (auto unfinished = lines.unfinished_raw_line()) {
    if (auto update = parse_raw_line(*unfinished)) return update;
  }
  for (auto line = complete.rbegin(); line != complete.rend(); ++line) {
    if (auto update = parse_raw_line(*line)) return update;
  }
  return std::nullopt;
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
    const size_t end = find_line_end(pending_, start_);
    if (end == std::string::npos) {
      if (pending_.size() - start_ > MAX_LINE_BYTES) {
        // Skipped, not erased: lines handed out before stay readable.
        dropping_line_ = true;
        start_ = pending_.size();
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
