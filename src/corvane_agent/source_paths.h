// Which source paths a copy may take. The console names what to copy (the
// source mount points of its plan, kept in the mount result and in the
// machine-state file); it never names a command, an option or a local
// path outside this machine's own file systems. Pure functions on values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_agent/mount_result.h"

namespace corvane_agent {

// Whether `path` is absolute and normalised: it starts with "/", has no
// empty, "." or ".." segment and no trailing "/" (but "/" itself), and
// holds no control character.
bool is_plain_absolute_path(std::string_view path);

// Why `path` may not be copied, or nothing: it must be a plain absolute
// path that is "/" or one of `own_mount_points` (the mount points of this
// machine's own mounted file systems).
std::optional<std::string> source_path_fault(std::string_view path, const std::vector<std::string>& own_mount_points);

// Why `path` may not be left out of the copy of "/", or nothing: it must be
// a plain absolute path other than "/" (leaving out "/" leaves out all).
std::optional<std::string> excluded_path_fault(std::string_view path);

// Every fault of a mount result, one text per refused item, in map order,
// then in list order.
std::vector<std::string> mount_result_faults(const MountResult& result,
                                             const std::vector<std::string>& own_mount_points);

}  // namespace corvane_agent
