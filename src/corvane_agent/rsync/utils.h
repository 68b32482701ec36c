// The exclude lists of a copy. Three files in "./excludes/": the default
// list, which rsync reads itself (--exclude-from=) in its own syntax for
// every copy; the root list, read the same way by the copy of the root
// file system only; and the operator's custom list, which the agent reads:
// every line, the empty ones too, becomes one --exclude= option. The copy
// of the root file system also leaves out the mount points of the data
// disks, which are copied on their own.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvoqel/result.h"

namespace corvane_agent {

inline constexpr std::string_view EXCLUDE_CFG_DIR = "./excludes/";
inline constexpr std::string_view DEFAULT_EXCLUDE_CFG_FILE_NAME = "default_exclude.txt";
inline constexpr std::string_view CUSTOM_EXCLUDE_CFG_FILE_NAME = "custom_exclude.txt";
inline constexpr std::string_view DEFAULT_EXCLUDE_CFG_PATH = "./excludes/default_exclude.txt";
inline constexpr std::string_view CUSTOM_EXCLUDE_CFG_PATH = "./excludes/custom_exclude.txt";
// What only the copy of the root file system leaves out (/proc/*, /dev/*,
// /tmp/*, swap files, ...): anchored at the top of a data disk, those
// patterns would leave out the disk's own folders.
inline constexpr std::string_view ROOT_EXCLUDE_CFG_FILE_NAME = "root_exclude.txt";
inline constexpr std::string_view ROOT_EXCLUDE_CFG_PATH = "./excludes/root_exclude.txt";

// The lines of a custom exclude file as they go into the command text: each
// with its "\n" (the last one may lack it), "\r\n" and a lone "\r" read as
// "\n", bytes that are not UTF-8 dropped.
std::vector<std::string> custom_exclude_lines(std::string_view file_bytes);

// The lines of the custom exclude file at `path`: none when the file does
// not exist; a failure when it exists but cannot be read.
norvoqel::Result<std::vector<std::string>> read_custom_exclude_lines(const std::filesystem::path& path);

// The excludes of one copy, in command order: the custom lines, which the
// command text takes as the operator wrote them (their quotes and white
// space are read when the text is split into words), then the data-disk
// mount points, which are literal paths and stay one word each.
struct ExcludeList {
  std::vector<std::string> custom_lines;
  std::vector<std::string> data_disk_paths;

  // Both, in order: the list as the log shows it.
  std::vector<std::string> exclude_paths() const;
  bool operator==(const ExcludeList&) const = default;
};

// The custom lines followed by the data-disk mount points, when given.
ExcludeList make_exclude_list(std::vector<std::string> custom_lines,
                              const std::optional<std::vector<std::string>>& data_disk_mount_path);

// A pattern by which rsync matches exactly `path`: rsync reads "*", "?"
// and "[" as wildcards, and a backslash as an escape only in a pattern
// with a wildcard, so those are escaped only then.
std::string literal_exclude_pattern(std::string_view path);

}  // namespace corvane_agent
