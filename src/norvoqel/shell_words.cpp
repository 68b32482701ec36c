#include "norvoqel/shell_words.h"
namespace norvoqel {
std::string shell_quote(std::string_view word) {
  bool safe = !word.empty();
  for (char c : word) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::string_view("/._-:,=@+").find(c) != std::string_view::npos;
    if (!ok) safe = false;
  }
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
  return out + "'";
}
}
