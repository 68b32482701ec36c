#include "norvoqel/file_text.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace norvoqel {

Result<std::string> read_text_file(const std::filesystem::path& path, std::string_view shown_name) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return fail(fmt::format("cannot read {}: {}", shown_name.empty() ? path.string() : std::string(shown_name),
                            std::strerror(errno)));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace norvoqel
