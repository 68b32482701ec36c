/*
 * Renders Json values and plain texts for log lines in two styles: a list-and-map style with
 * quoted keys, and a record style with bare names. Both recurse through nested values and send
 * their texts through one escaping routine, so the rule that no value can break a line is kept in
 * a single place. Numbers are left to the JSON writer.
 */
#include "norvoqel/log_value.h"

#include <fmt/format.h>

#include "norvoqel/json.h"
#include "norvoqel/utf8.h"

namespace norvoqel {
namespace {

// Appends `text` with every character that could break a log line apart
// escaped; with a `quote`, also the backslash and that quote.
void append_escaped(std::string& out, std::string_view text, char quote) {
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    const uint32_t cp = utf8_code_point(text, i, length);
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      // The range up to 0x9F covers the second block of control characters: U+0085, a next-line
      // control, comes out as \x85.
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp == 0x2028 || cp == 0x2029) {
      // U+2028 and U+2029 are the Unicode line and paragraph separators, which some viewers show
      // as line breaks.
      out += fmt::format("\\u{:04x}", cp);
    } else if (quote != 0 && (cp == '\\' || cp == static_cast<unsigned char>(quote))) {
      out += '\\';
      out += static_cast<char>(cp);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
}

// Declared ahead because print_list and print_record_value call each other for nested containers.
std::string print_record_value(const Json& value);

std::string print_list(const Json& list) {
  std::string out = "[";
  bool first = true;
  for (const auto& element : list) {
    if (!first) out += ", ";
    first = false;
    // Texts take the py_repr path, so a text in a list prints as 'a', without the u prefix that a
    // record's direct member gets.
    out += element.is_object() || element.is_array() ? print_record_value(element) : py_repr(element);
  }
  return out + "]";
}

std::string print_record_value(const Json& value) {
  if (value.is_object()) return print_object(value);
  if (value.is_array()) return print_list(value);
  return py_repr(value);
}

}  // namespace

std::string printable_text(std::string_view text) {
  std::string out;
  append_escaped(out, text, 0);
  return out;
}

std::string py_quote(std::string_view text) {
  // Double quotes are chosen only when they save escaping: it's becomes "it's", while a text
  // holding both kinds stays in single quotes with its single quotes escaped.
  const bool use_double = text.find('\'') != std::string_view::npos && text.find('"') == std::string_view::npos;
  const char quote = use_double ? '"' : '\'';
  std::string out(1, quote);
  append_escaped(out, text, quote);
  out += quote;
  return out;
}

std::string py_repr(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "None";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::string:
      return py_quote(value.get_ref<const std::string&>());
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
  if (value.is_string()) return printable_text(value.get_ref<const std::string&>());
  return py_repr(value);
}

std::string print_object(const Json& record) {
  // This cannot loop: print_record_value comes back to print_object only for objects.
  if (!record.is_object()) return print_record_value(record);
  std::string out = "{";
  bool first = true;
  for (const auto& [name, value] : record.items()) {
    // Skipped before `first` is cleared, so a hidden leading member leaves no stray comma.
    if (name.rfind("__", 0) == 0) continue;
    if (!first) out += ",";
    first = false;
    out += printable_text(name) + ":";
    // Only characters that could break the line are escaped here; quotes and backslashes stay as
    // they are, unlike in py_quote.
    out += value.is_string() ? "u'" + printable_text(value.get_ref<const std::string&>()) + "'"
                             : print_record_value(value);
  }
  return out + "}";
}

std::string log_text(double value) { return format_double(value); }

std::string log_text(const Json& value) { return py_str(value); }

std::string log_text(const std::vector<std::string>& values) { return py_repr(Json(values)); }

std::string log_text(const std::vector<std::vector<std::string>>& rows) { return py_repr(Json(rows)); }

// Written out by hand because a pair converted to Json becomes an array and would print in square
// brackets.
std::string log_text(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "[";
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "(" + py_quote(pairs[i].first) + ", " + py_quote(pairs[i].second) + ")";
  }
  return out + "]";
}

}  // namespace norvoqel
