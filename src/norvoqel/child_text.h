// Text read from child processes. Bytes that are not UTF-8 are dropped
// rather than failing the reader, and line ends are made uniform: "\r\n"
// and a lone "\r" both become "\n".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvoqel {

std::string text_from_child(std::string_view bytes);

// Removes the complete lines from the front of `pending` (bytes as they
// arrived) and returns them as text, each with its "\n". A final "\r" stays
// pending, since a "\n" may still follow it.
std::vector<std::string> take_complete_lines(std::string& pending);

}  // namespace norvoqel
