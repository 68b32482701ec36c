// How values look in an operator's log line: True and False, None, texts as
// they are, numbers as the JSON writer writes them, lists as ['a', 1], maps
// as {'k': 'v'}, pairs as ('a', 'b') and the console's records as
// {name:u'text',flag:True}. Every log call site renders values here, so one
// value always looks the same in every line.
//
// No rendered text ever holds a line break or another control character:
// those are written as \n, \r, \t, \xNN or \uNNNN, and bytes that are not
// UTF-8 as \xNN, so that no value (a console's answer above all) can add or
// forge log lines. Texts without such characters are written unchanged.
//
// log_text() renders one argument of a log call (log.h); a type takes part
// by offering log_text(const T&) in its own namespace. This header stays
// light: it names Json without pulling in the JSON library.
#pragma once

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace norvoqel {

using Json = nlohmann::ordered_json;

// A text standing alone in a log line, with the escapes above; for text
// that did not come from the agent itself (a console's directive fields,
// errors that carry them).
std::string printable_text(std::string_view text);
template <class Text>
std::optional<std::string> printable_text(const std::optional<Text>& text) {
  if (!text) return std::nullopt;
  return printable_text(std::string_view(*text));
}

// A text quoted as an element of a list or map, 'like this'.
std::string py_quote(std::string_view text);

// A value inside a list or map: a text is quoted.
std::string py_repr(const Json& value);

// A value standing alone in a log line: a text is written as it is, but
// for the escapes above.
std::string py_str(const Json& value);

// A console record: "{name:u'text',count:0,flag:True,child:{...},list:[...]}",
// members whose names start with "__" left out; a value that is not an
// object is written as a record's member would be.
std::string print_object(const Json& record);

inline std::string log_text(const std::string& s) { return s; }
inline std::string log_text(std::string_view s) { return std::string(s); }
inline std::string log_text(const char* s) { return s; }
inline std::string log_text(bool b) { return b ? "True" : "False"; }
inline std::string log_text(std::nullptr_t) { return "None"; }
std::string log_text(double value);
template <std::integral T>
requires(!std::same_as<T, bool> && !std::same_as<T, char>) std::string log_text(T value) {
  return std::to_string(value);
}
std::string log_text(const Json& value);
std::string log_text(const std::vector<std::string>& values);
std::string log_text(const std::vector<std::vector<std::string>>& rows);
// [('content-type', 'application/json'), ...]
std::string log_text(const std::vector<std::pair<std::string, std::string>>& pairs);
// Declared after the others, which it calls.
template <class T>
std::string log_text(const std::optional<T>& value) {
  return value ? log_text(*value) : std::string("None");
}

}  // namespace norvoqel
