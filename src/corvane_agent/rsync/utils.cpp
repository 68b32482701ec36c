/*
 * Prepares the excludes that go into the command text. The custom file is read whole, turned into
 * clean text and cut into lines, which stay apart from the mount points in ExcludeList because
 * only the latter are literal paths to be escaped.
 */
#include "corvane_agent/rsync/utils.h"

#include <system_error>

#include "norvoqel/child_text.h"
#include "norvoqel/file_text.h"

namespace corvane_agent {

std::vector<std::string> custom_exclude_lines(std::string_view file_bytes) {
  const std::string text = norvoqel::text_from_child(file_bytes);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // Steps past the newline so the line keeps it: "ab\nc" gives "ab\n" and "c", and a final
    // newline adds no empty line.
    const size_t next = end == std::string::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, next - start));
    start = next;
  }
  return lines;
}

norvoqel::Result<std::vector<std::string>> read_custom_exclude_lines(const std::filesystem::path& path) {
  std::error_code error;
  // A check that itself fails sets the error and goes on to the read, so it is not taken for an
  // absent file.
  if (!std::filesystem::exists(path, error) && !error) return std::vector<std::string>{};
  auto bytes = norvoqel::read_text_file(path);
  if (!bytes) return norvoqel::fail(bytes.error());
  return custom_exclude_lines(*bytes);
}

std::vector<std::string> ExcludeList::exclude_paths() const {
  std::vector<std::string> paths = custom_lines;
  paths.insert(paths.end(), data_disk_paths.begin(), data_disk_paths.end());
  return paths;
}

ExcludeList make_exclude_list(std::vector<std::string> custom_lines,
                              const std::optional<std::vector<std::string>>& data_disk_mount_path) {
  ExcludeList list{std::move(custom_lines), {}};
  if (data_disk_mount_path) list.data_disk_paths = *data_disk_mount_path;
  return list;
}

std::string literal_exclude_pattern(std::string_view path) {
  constexpr std::string_view wildcards = "*?[";
  if (path.find_first_of(wildcards) == std::string_view::npos) return std::string(path);
  std::string pattern;
  for (const char c : path) {
    // With a wildcard present, backslashes are doubled too: "/d\a*" becomes "/d\\a\*".
    if (c == '\\' || wildcards.find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern;
}

}  // namespace corvane_agent
