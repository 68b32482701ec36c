/*
 * Turns JSON values into bytes, and checks bytes for valid UTF-8 by stepping from one sequence to
 * the next; empty input passes.
 */
#include "norvoqel/compat.h"

#include <fmt/format.h>

#include "norvoqel/log_value.h"
#include "norvoqel/utf8.h"

namespace norvoqel {

std::string convert_to_bytes(const Json& value) { return value.is_string() ? value.get<std::string>() : py_str(value); }

Result<std::string> convert_to_string(std::string_view bytes) {
  for (size_t p = 0; p < bytes.size();) {
    const size_t length = utf8_sequence_length(bytes, p);
    if (length == 0) {
      // The position counts bytes, not characters: a two-byte character followed by 0xFF fails at
      // position 2.
      return fail(fmt::format("'utf-8' codec can't decode byte 0x{:02x} in position {}: invalid data",
                              static_cast<unsigned char>(bytes[p]), p));
    }
    p += length;
  }
  return std::string(bytes);
}

}  // namespace norvoqel
