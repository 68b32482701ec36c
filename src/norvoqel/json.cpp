/*
 * Turns Json trees into text and text back into trees, carrying bytes that are not UTF-8 through
 * both directions. Writing is one recursive walk that appends to a single string. Reading runs in
 * a fixed order: a depth scan of the raw text, a rewrite of stray-byte escapes into marks, the
 * library's parse, and a walk that turns the marks back into bytes. The rewrite and the final walk
 * share the mark format and must change together, and the walk runs only when the rewrite produced
 * a marked text.
 */
#include "norvoqel/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "norvoqel/utf8.h"

namespace norvoqel {
namespace {

// A byte that is not part of valid UTF-8 is written as the lone low
// surrogate \udc80-\udcff, which no valid text produces.
constexpr uint32_t ESCAPED_BYTE_BASE = 0xDC00;

void append_escaped_unit(std::string& out, uint32_t unit) { out += fmt::format("\\u{:04x}", unit); }

void write_string(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    const size_t length = utf8_sequence_length(s, i);
    if (length == 0) {
      append_escaped_unit(out, ESCAPED_BYTE_BASE + static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const uint32_t cp = utf8_code_point(s, i, length);
    i += length;
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        // DEL (0x7F) is escaped along with the control characters and everything beyond ASCII, so
        // a written string holds printable ASCII only.
        if (cp < 0x20 || cp >= 0x7F) {
          if (cp >= 0x10000) {
            const uint32_t v = cp - 0x10000;
            append_escaped_unit(out, 0xD800 + (v >> 10));
            append_escaped_unit(out, 0xDC00 + (v & 0x3FF));
          } else {
            append_escaped_unit(out, cp);
          }
        } else {
          out += static_cast<char>(cp);
        }
    }
  }
  out += '"';
}

// `depth` is the level of the value being written: members go on lines at depth + 1 and the
// closing bracket returns to depth. An `indent` of 0 selects the one-line form.
void write_value(std::string& out, const Json& value, int indent, int depth) {
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(indent * level), ' ');
  };
  switch (value.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<uint64_t>());
      return;
    case Json::value_t::number_float:
      out += format_double(value.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : value) {
        // The indented form drops the space after the comma because a line feed follows at once,
        // and the line would otherwise end in a blank.
        if (!first) out += indent > 0 ? "," : ", ";
        first = false;
        if (indent > 0) newline(depth + 1);
        write_value(out, element, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [key, member] : value.items()) {
        if (!first) out += indent > 0 ? "," : ", ";
        first = false;
        if (indent > 0) newline(depth + 1);
        write_string(out, key);
        out += ": ";
        write_value(out, member, indent, depth + 1);
      }
      if (indent > 0) newline(depth);
      out += '}';
      return;
    }
    // Neither kind has a JSON notation, so null keeps the surrounding text well-formed.
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";
      return;
  }
}

// Whether arrays and objects in `text` open inside each other more than
// MAX_JSON_NESTING deep. Brackets inside strings do not count; whatever
// else is wrong with the text is left to the parser.
bool nests_too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Steps over the escaped character, so that \" does not end the string.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // The count rises before the comparison: the 64th open bracket passes and the 65th ends the
      // scan.
      if (++depth > MAX_JSON_NESTING) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The depth > 0 test above keeps surplus closing brackets from driving the count negative,
      // which would let later openers exceed the limit unnoticed.
      --depth;
    }
  }
  return false;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of the four hex digits at `p`, or -1.
int escape_unit_at(std::string_view text, size_t p) {
  if (p + 4 > text.size()) return -1;
  int unit = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int digit = hex_digit(text[p + k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// The parser refuses lone surrogates, so the \udc80-\udcff escapes of
// stray bytes are rewritten before parsing: each becomes a NUL followed by
// the byte's two hex digits, and every genuine NUL is doubled so that the
// marks stay unambiguous. Any other lone surrogate is left for the parser
// to refuse. Gives nothing when the text holds no such escape.
std::optional<std::string> mark_escaped_bytes(std::string_view text) {
  std::string out;
  bool found = false;
  bool in_string = false;
  bool after_high_surrogate = false;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Inside a string, a quote gets here only when it is unescaped, because escapes are consumed
    // whole further down; that is what makes toggling in_string correct.
    if (!in_string || c != '\\' || i + 1 == text.size()) {
      if (c == '"') in_string = !in_string;
      out += c;
      ++i;
      after_high_surrogate = false;
      continue;
    }
    const int unit = text[i + 1] == 'u' ? escape_unit_at(text, i + 2) : -1;
    if (unit < 0) {
      // Both characters are copied together so that the second cannot start an escape of its own:
      // an escaped backslash followed by udc80 is plain text, not a stray byte.
      out.append(text.substr(i, 2));
      i += 2;
      after_high_surrogate = false;
      continue;
    }
    if (unit == 0) {
      out += "\\u0000\\u0000";
    } else if (unit >= 0xDC80 && unit <= 0xDCFF && !after_high_surrogate) {
      out += fmt::format("\\u0000{:02x}", unit & 0xFF);
      found = true;
    } else {
      out.append(text.substr(i, 6));
    }
    after_high_surrogate = unit >= 0xD800 && unit <= 0xDBFF;
    i += 6;
  }
  // Without a mark the copy is dropped, doubled NULs included, because restore_bytes will not run
  // to halve them again.
  if (!found) return std::nullopt;
  return out;
}

// Expects strings parsed from marked text, where a NUL is followed by another NUL or by two hex
// digits. That is why the last branch reads two characters ahead without a check.
std::string restore_bytes(const std::string& marked) {
  std::string out;
  for (size_t i = 0; i < marked.size(); ++i) {
    if (marked[i] != '\0') {
      out += marked[i];
    } else if (i + 1 < marked.size() && marked[i + 1] == '\0') {
      out += '\0';
      ++i;
    } else {
      out += static_cast<char>(hex_digit(marked[i + 1]) * 16 + hex_digit(marked[i + 2]));
      i += 2;
    }
  }
  return out;
}

// Undoes mark_escaped_bytes in every text and key of `value`.
void restore_escaped_bytes(Json& value) {
  if (value.is_string()) {
    value = restore_bytes(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    for (auto& element : value) restore_escaped_bytes(element);
  } else if (value.is_object()) {
    // Keys cannot be changed in place, so the object is rebuilt in iteration order, which keeps
    // the member order. Should two keys become equal once restored, the later value replaces the
    // earlier.
    Json restored = Json::object();
    for (auto& [key, member] : value.items()) {
      restore_escaped_bytes(member);
      restored[restore_bytes(key)] = std::move(member);
    }
    value = std::move(restored);
  }
}

}  // namespace

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  // Negative zero compares equal to 0, so only the sign bit can tell the two apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";

  // Shortest round-trip digits and decimal exponent, then laid out the way
  // the console's reader writes floats: positional from 1e-4 up to 1e16.
  char buffer[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip, e.g.
  // 1.2345e+03 for 1234.5, which fits the buffer with room to spare.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<size_t>(end - buffer));
  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int exponent = std::atoi(std::string(text.substr(e + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out = negative ? "-" : "";
  // The exponent gets a sign and at least two digits: digits "15" with exponent -7 give 1.5e-07.
  if (exponent < -4 || exponent >= 16) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
  } else if (exponent < 0) {
    // For 0.00042 the digits are "42" and the exponent is -4, so three zeros go between the point
    // and the digits.
    out += "0." + std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  } else {
    // `point` counts the digits before the decimal point. 1234.5 has exponent 3 and splits "12345"
    // after four digits; 1500 has only "15", so two zeros and ".0" are added.
    const size_t point = static_cast<size_t>(exponent) + 1;
    if (digits.size() <= point) {
      out += digits + std::string(point - digits.size(), '0') + ".0";
    } else {
      out += digits.substr(0, point) + "." + digits.substr(point);
    }
  }
  return out;
}

std::string write_json(const Json& value) {
  std::string out;
  write_value(out, value, 0, 0);
  return out;
}

std::string write_json_indented(const Json& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

Result<Json> parse_json(std::string_view text) {
  // Runs before the library builds a tree, which also bounds the recursion of
  // restore_escaped_bytes on the result.
  if (nests_too_deep(text)) return fail(fmt::format("JSON nested deeper than {} levels", MAX_JSON_NESTING));
  const std::optional<std::string> marked = mark_escaped_bytes(text);
  try {
    if (!marked) return Json::parse(text);
    Json value = Json::parse(*marked);
    restore_escaped_bytes(value);
    return value;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

}  // namespace norvoqel
