// The text forms in which values appear inside log lines: True and False,
// None, texts as they are, numbers as the JSON writer writes them, lists as
// ['a', 1] and maps as {'k': 'v'}. Every log call site renders values here,
// so one value always looks the same in every line.
//
// No rendered text ever holds a line break or another control character:
// those are written as \n, \r, \t, \xNN or \uNNNN, and bytes that are not
// UTF-8 as \xNN, so that no value (a console's answer above all) can add or
// forge log lines. Texts without such characters are written unchanged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "norvoqel/json.h"

namespace norvoqel {

// A value standing alone in a log line: a text is written as it is, but
// for the escapes above.
std::string py_str(const Json& value);

// A value inside a list or map: a text is quoted, 'like this'.
std::string py_repr(const Json& value);

// A text quoted as an element of a list or map.
std::string py_quote(std::string_view text);

// A text standing alone in a log line, with the escapes above; for text
// that did not come from the agent itself (a console's directive fields,
// errors that carry them).
std::string printable_text(std::string_view text);
template <class Text>
std::optional<std::string> printable_text(const std::optional<Text>& text) {
  if (!text) return std::nullopt;
  return printable_text(std::string_view(*text));
}

}  // namespace norvoqel
