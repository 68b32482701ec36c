/*
 * Renders JSON values in Python's notation, with None, True and quoted strings. py_str returns a
 * top-level string bare and hands everything else to py_repr, which recurses through arrays and
 * objects and quotes strings and keys with py_quote.
 */
#include "norvoqel/py_text.h"

#include <fmt/format.h>

namespace norvoqel {

std::string py_quote(std::string_view text) {
  // Double quotes are used only for text with an apostrophe and no double quote, so it's becomes
  // "it's"; with both present, single quotes are used and the apostrophe is escaped.
  const bool use_double = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out(1, quote);
  // Bytes are read as unsigned so that UTF-8 bytes from 0x80 up are copied unchanged and not taken
  // for control characters.
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c == static_cast<unsigned char>(quote)) {
          out += '\\';
          out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += quote;
  return out;
}

std::string py_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "None";
    case Json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case Json::value_t::string: return py_quote(value.get_ref<const std::string&>());
    case Json::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        out += py_repr(element);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += ", ";
        first = false;
        out += py_quote(key) + ": " + py_repr(member);
      }
      return out + "}";
    }
    default:
      return write_json(value);
  }
}

std::string py_str(const Json& value) {
  // Only the outermost string loses its quotes: "a" gives a, but ["a"] gives ['a'].
  if (value.is_string()) return value.get<std::string>();
  return py_repr(value);
}

}  // namespace norvoqel
