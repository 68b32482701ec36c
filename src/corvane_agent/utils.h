// Readers of the agent's own files in its working directory, and the
// parsing of the disk-structure rows.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvoqel/json.h"
#include "norvoqel/result.h"

namespace corvane_agent {

using DiskRow = std::vector<std::string>;

struct AccessConfig {
  std::string ak;
  std::string sk;
  std::string host;
};

// A place in a text, both counted from 1.
struct TextPosition {
  size_t line;
  size_t column;
  bool operator==(const TextPosition&) const = default;
};

// Where the first syntax error of the JSON `text` is; none when it has none.
std::optional<TextPosition> syntax_error_position(std::string_view text);

// The whole configuration file as a JSON object. A failure names the file
// and, for text that is not JSON, the place of the error; never the text
// itself (it holds the secret key).
norvoqel::Result<norvoqel::Json> get_user_cfg(const std::filesystem::path& work_dir);

// The three required keys; a failure names the file and the key that is
// missing or holds a control character, never the value.
norvoqel::Result<AccessConfig> get_ak_sk_host(const std::filesystem::path& work_dir);

// One row per line of the disk-structure script's output: the line split at
// every single space, each field trimmed. Two spaces give an empty field; an
// empty line gives one empty field.
std::vector<DiskRow> parse_disk_struct_rows(std::string_view output);

}  // namespace corvane_agent
