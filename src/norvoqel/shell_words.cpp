/*
 * Splits a command line into words and quotes single values for a shell. split_shell_words is one
 * forward scan whose index moves past each quoted part as a whole, so adjoining parts join:
 * a'b'"c" is the one word abc. The quoting functions build on each other, with path_operand
 * applied before the quotes.
 */
#include "norvoqel/shell_words.h"

#include <optional>

namespace norvoqel {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_safe_in_shell(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._-:,=@+").find(c) != std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> split_shell_words(std::string_view line) {
  std::vector<std::string> words;
  // Being set is distinct from being empty: '' sets it to an empty text, which is still pushed,
  // while a run of blanks pushes nothing.
  std::optional<std::string> word;  // set once the current word has begun
  size_t i = 0;
  while (i < line.size()) {
    const char c = line[i++];
    if (is_blank(c)) {
      if (word) words.push_back(std::move(*word));
      word.reset();
      continue;
    }
    if (!word) word.emplace();
    if (c == '\\') {
      if (i == line.size()) return fail("No escaped character");
      *word += line[i++];
    } else if (c == '\'') {
      const size_t close = line.find('\'', i);
      if (close == std::string_view::npos) return fail("No closing quotation");
      *word += line.substr(i, close - i);
      i = close + 1;
    } else if (c == '"') {
      for (;;) {
        if (i == line.size()) return fail("No closing quotation");
        const char q = line[i++];
        if (q == '"') break;
        if (q == '\\' && i == line.size()) return fail("No escaped character");
        // Before other characters the backslash itself is kept, so "\n" in double quotes stays two
        // characters.
        if (q == '\\' && i < line.size() && (line[i] == '"' || line[i] == '\\')) {
          *word += line[i++];
        } else {
          *word += q;
        }
      }
    } else {
      *word += c;
    }
  }
  if (word) words.push_back(std::move(*word));
  return words;
}

std::string quote_shell_word(std::string_view value) {
  bool safe = !value.empty();
  for (char c : value) safe = safe && is_safe_in_shell(c);
  if (safe) return std::string(value);
  std::string quoted = "'";
  for (char c : value) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, a double-quoted ' is
      // added and a new quote opened: it's becomes 'it'"'"'s'.
      quoted += "'\"'\"'";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// Quoting alone would not help here, since the shell removes quotes before the command sees its
// arguments.
std::string path_operand(std::string_view path) {
  if (path.starts_with('-')) return "./" + std::string(path);
  return std::string(path);
}

std::string quoted_path_operand(std::string_view path) { return quote_shell_word(path_operand(path)); }

}  // namespace norvoqel
