// TEMPORARY stand-in until the shell-words utility lands.
#pragma once
#include <string>
#include <string_view>
namespace norvoqel {
std::string shell_quote(std::string_view word);
}
