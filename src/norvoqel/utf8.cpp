/*
 * Measures and decodes one UTF-8 sequence at a time: utf8_sequence_length checks the bytes and
 * gives the length, and utf8_code_point joins their payload bits without checking again, so it
 * needs a nonzero length from the first.
 */
#include "norvoqel/utf8.h"

namespace norvoqel {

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
    // E0 followed by 80 to 9F would encode a value below 0x800, which two bytes can hold.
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

uint32_t utf8_code_point(std::string_view s, size_t p, size_t length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (length == 1) return byte(p);
  const unsigned char lead_bits = length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07;
  uint32_t cp = byte(p) & lead_bits;
  // E2 82 AC grows from 0x2 to 0x82 to 0x20AC.
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(p + i) & 0x3F);
  return cp;
}

}  // namespace norvoqel
