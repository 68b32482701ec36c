#include "norvoqel/compat.h"

#include <fmt/format.h>

#include "norvoqel/py_text.h"

namespace norvoqel {
namespace {

// Length of the UTF-8 sequence starting at `p`, or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
size_t utf8_sequence_length(std::string_view s, size_t p) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(p);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (p + length > s.size()) return 0;
  if (byte(p + 1) < low || byte(p + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (byte(p + i) < 0x80 || byte(p + i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::string convert_to_bytes(const Json& value) {
  return value.is_string() ? value.get<std::string>() : py_str(value);
}

Result<std::string> convert_to_string(std::string_view bytes) {
  for (size_t p = 0; p < bytes.size();) {
    const size_t length = utf8_sequence_length(bytes, p);
    if (length == 0) {
      return fail(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid data",
                              static_cast<unsigned char>(bytes[p]), p));
    }
    p += length;
  }
  return std::string(bytes);
}

}  // namespace norvoqel
