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

// What the copy of "/" leaves out, and what no copy would carry.
struct RootCopyPlan {
  // The paths copied on their own (the map's keys but "/"), in map order,
  // then the mount points of file systems that are not this machine's own
  // (network, memory and pseudo file systems) outside the directories the
  // root's exclude list empties anyway; each once.
  std::vector<std::string> left_out;
  // This machine's own file systems that are neither copied on their own
  // nor carried by the copy of the tree they lie in: those mounted at or
  // below /mnt, whose contents the root's exclude list leaves out.
  std::vector<std::string> left_behind;
};

// Every other file system of this machine travels with the copy of the
// tree it lies in (rsync crosses into it). `own` and `others` are the
// device-backed and the other mount points of the mount table.
RootCopyPlan plan_root_copy(const SrcToDest& src_to_dest, const std::vector<std::string>& own,
                            const std::vector<std::string>& others);

// What the copy of the tree at `src` (not "/") leaves out, as patterns
// anchored at that copy's top ("/efi" for /boot/efi in the copy of /boot):
// the map's other paths below it, each copied on its own (carried here too,
// a file system would land twice, once in a file system sized for its
// parent), and the paths of `result.data_disk_mount_point` below it. Each
// once, in map order, then in list order.
std::vector<std::string> nested_left_out(std::string_view src, const MountResult& result);

// Every fault of a mount result, one text per refused item, in map order,
// then in list order.
std::vector<std::string> mount_result_faults(const MountResult& result,
                                             const std::vector<std::string>& own_mount_points);

}  // namespace corvane_agent
