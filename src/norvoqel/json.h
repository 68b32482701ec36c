// JSON values and their exact text forms.
//
// Json keeps object members in insertion order, so records serialise in
// field order. The writers produce the byte-exact forms the console and the
// machine-state file expect: one line with ", " and ": " separators, or an
// indented block; non-ASCII characters as \u escapes of their UTF-16 code
// units; bytes that are not UTF-8 (Linux allows them in paths) as the lone
// surrogates \udc80-\udcff, which parse_json reads back as the same bytes;
// doubles in their shortest round-trip form with at least one digit after
// the point.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "norvoqel/result.h"

namespace norvoqel {

using Json = nlohmann::ordered_json;

// One line: {"a": 1, "b": [true, null]}.
std::string write_json(const Json& value);

// `indent` spaces per level, one member per line, {} and [] for empty
// containers, no line feed after the last closing bracket.
std::string write_json_indented(const Json& value, int indent);

// Shortest text that reads back as the same double: 0.0, 0.42, 1e-05, 1e+16.
std::string format_double(double value);

// Arrays and objects nest at most this deep in a text that parse_json
// accepts, so that no reader of a parsed value runs out of stack.
inline constexpr int MAX_JSON_NESTING = 64;

// Parses UTF-8 JSON text. Of two equal keys in one object the later value
// wins; invalid UTF-8, trailing garbage and deeper nesting are failures.
// A lone \udc80-\udcff reads back as its byte; any other lone surrogate
// is a failure.
Result<Json> parse_json(std::string_view text);

}  // namespace norvoqel
