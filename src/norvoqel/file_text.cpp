/*
 * Reads a file in chunks of up to 8192 bytes until read returns 0, so no size is needed
 * beforehand; files under /proc often report size 0.
 */
#include "norvoqel/file_text.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace norvoqel {

Result<std::string> read_text_file(const std::filesystem::path& path, std::string_view shown_name) {
  const auto failure = [&](int error) {
    return fail(fmt::format("cannot read {}: {}", shown_name.empty() ? path.string() : std::string(shown_name),
                            std::strerror(error)));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failure(errno);
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // A directory, or an I/O error part-way: never a shortened text.
      const int error = errno;
      ::close(fd);
      // errno was saved before close, which may change it, and the text gathered so far is
      // dropped.
      return failure(error);
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace norvoqel
