// The text forms in which values appear inside log lines: True and False,
// None, texts as they are, numbers as the JSON writer writes them, lists as
// ['a', 1] and maps as {'k': 'v'}. Every log call site renders values here,
// so one value always looks the same in every line.
#pragma once

#include <string>
#include <string_view>

#include "norvoqel/json.h"

namespace norvoqel {

// A value standing alone in a log line: a text is written as it is.
std::string py_str(const Json& value);

// A value inside a list or map: a text is quoted, 'like this'.
std::string py_repr(const Json& value);

// A text quoted as an element of a list or map.
std::string py_quote(std::string_view text);

}  // namespace norvoqel
