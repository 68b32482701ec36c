// Command lines as a POSIX shell reads them, without expanding anything:
// splitting one line into words, and quoting a value so that the shell on
// the other end reads it back as exactly one word.
//
// Splitting: blanks (space, tab, line feed, carriage return) separate
// words; single quotes keep everything up to the next single quote; double
// quotes keep everything up to the next unescaped double quote, inside
// which a backslash escapes only a double quote or a backslash; outside
// quotes a backslash makes the next character literal. Quotes are removed,
// and a quoted empty text is an empty word. "#", "$", "*" and the like are
// ordinary characters.
//
// Quoting: a value made only of letters, digits and / . _ - : , = @ + is
// returned unchanged, so ordinary command lines keep their plain form;
// anything else (the empty value included) is put in single quotes, with
// each single quote inside written as '"'"'.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "norvoqel/result.h"

namespace norvoqel {

// The words of `line`; an unclosed quote or a backslash at the very end
// is a failure ("No closing quotation", "No escaped character").
Result<std::vector<std::string>> split_shell_words(std::string_view line);

// `value` as one word for a POSIX shell.
std::string quote_shell_word(std::string_view value);

// A path as a command's operand, never read as an option: a path that
// starts with "-" is given as "./-..." (a relative path, which names
// nothing the agent's commands may touch); every other path is unchanged.
std::string path_operand(std::string_view path);

// quote_shell_word(path_operand(path)).
std::string quoted_path_operand(std::string_view path);

}  // namespace norvoqel
