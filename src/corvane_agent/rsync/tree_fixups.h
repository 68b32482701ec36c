// What a copy does around rsync on the destination, from the walk of the
// source (tree_scan.h):
// - before each attempt, the flags the last copy set on the destination are
//   cleared (an immutable file there would refuse rsync's update), from the
//   script that copy left beside the destination directory, so that a
//   restarted agent clears them too;
// - before each attempt, each sparse giant is sent by its data extents
//   (dd over ssh) into a new file of its apparent size, given its owner,
//   mode and time and renamed into place; rsync leaves it out;
// - after a copy that succeeded, the immutable and append-only flags are
//   set again, and the script that clears them is left for the next copy.
// Commands run through the runner on the main task.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "corvane_agent/command_runner.h"
#include "corvane_agent/rsync/tree_scan.h"
#include "corvane_agent/ssh_trust.h"

namespace corvane_agent {

class Runtime;

struct FixupPlace {
  std::string user;
  std::string ip;
  std::string dest_dir;  // the copy's destination directory, a plain absolute path
  std::string src_top;   // the copied tree's top on this machine
  HostKeyMode host_keys = HostKeyMode::accept_new;
};

// The destination path of `rel`, a path relative to the copied tree's top.
std::string destination_path(const FixupPlace& place, const std::string& rel);

// The scripts that set and clear the flags of `scan` on the destination.
std::string set_flags_script(const FixupPlace& place, const TreeScan& scan);
std::string clear_flags_script(const FixupPlace& place, const TreeScan& scan);

// Names of the scripts on the destination, beside the destination directory.
std::string clear_flags_script_path(const FixupPlace& place);
std::string set_flags_script_path(const FixupPlace& place);

// Each returns the reason when a command failed.
std::optional<std::string> clear_destination_flags(CommandRunner& runner, Runtime& runtime, const FixupPlace& place);
std::optional<std::string> send_sparse_giant(CommandRunner& runner, Runtime& runtime, const FixupPlace& place,
                                             const SparseGiant& giant);
std::optional<std::string> set_destination_flags(CommandRunner& runner, Runtime& runtime,
                                                 const std::filesystem::path& work_dir, const FixupPlace& place,
                                                 const TreeScan& scan);

}  // namespace corvane_agent
