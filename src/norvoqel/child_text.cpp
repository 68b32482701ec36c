#include "norvoqel/child_text.h"

namespace norvoqel {
namespace {

// Length of the well-formed UTF-8 sequence at the start of `bytes`, or 0.
size_t utf8_sequence_length(std::string_view bytes) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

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
    const size_t length = utf8_sequence_length(bytes.substr(i));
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
