// Small ASCII text helpers shared by the whole code base.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvoqel {

// ASCII lower case.
std::string lower_text(std::string_view text);

// Without leading and trailing white space (space, tab, CR, LF, VT, FF).
std::string_view trim_view(std::string_view text);
inline std::string trim_text(std::string_view text) { return std::string(trim_view(text)); }

// Pieces between every occurrence of `separator` (which must not be empty);
// "a--b" split at "-" gives "a", "", "b".
std::vector<std::string> split_text(std::string_view text, std::string_view separator);

// The words between runs of white space, none empty: "  a b\t c " gives
// "a", "b", "c".
std::vector<std::string> split_words(std::string_view text);

// The lines of `text`, without their line ends ("\n" or "\r\n").
std::vector<std::string> split_lines(std::string_view text);

// Whether `text` holds an ASCII control character (below 0x20, or DEL).
bool has_control_character(std::string_view text);

bool contains(std::string_view text, std::string_view part);

}  // namespace norvoqel
