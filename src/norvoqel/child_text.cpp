/*
 * Cleans the output of child processes and splits it into lines. Pieces are cut only at line ends
 * before they are decoded, so a multi-byte character split between two reads waits in `pending`
 * until its line is complete.
 */
#include "norvoqel/child_text.h"

#include "norvoqel/utf8.h"

namespace norvoqel {
std::string text_from_child(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == '\r') {
      text += '\n';
      i += i + 1 < bytes.size() && bytes[i + 1] == '\n' ? 2 : 1;
      continue;
    }
    const size_t length = utf8_sequence_length(bytes, i);
    // Only the one bad byte is skipped, so "a", 0xFF, "b" gives "ab".
    if (length == 0) {
      ++i;
      continue;
    }
    text.append(bytes.substr(i, length));
    i += length;
  }
  return text;
}

std::vector<std::string> take_complete_lines(std::string& pending) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (;;) {
    const size_t end = pending.find_first_of("\r\n", start);
    if (end == std::string::npos) break;
    size_t next = end + 1;
    if (pending[end] == '\r') {
      // `start` has not moved yet, so the whole line stays pending along with its "\r".
      if (next == pending.size()) break;
      if (pending[next] == '\n') ++next;
    }
    lines.push_back(text_from_child(std::string_view(pending).substr(start, next - start)));
    start = next;
  }
  pending.erase(0, start);
  return lines;
}

}  // namespace norvoqel
