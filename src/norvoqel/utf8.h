// UTF-8 sequences, for the writers that must tell valid text from stray
// bytes (the JSON writer, the log's text rendering, the client's decoder).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace norvoqel {

// Length of the valid UTF-8 sequence starting at `p`, or 0 when the bytes
// there do not form one (overlong forms, surrogates and values above
// U+10FFFF included). REQUIRES: p < s.size().
size_t utf8_sequence_length(std::string_view s, size_t p);

// The code point of the valid sequence of `length` bytes at `p`.
uint32_t utf8_code_point(std::string_view s, size_t p, size_t length);

}  // namespace norvoqel
