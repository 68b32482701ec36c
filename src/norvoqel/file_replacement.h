// Replacing a file so that no reader ever sees it half-written: the new
// content goes to FILE.tmp in the same directory, is flushed to disk, and
// is renamed over FILE. Used for the agent's state file and for the ssh
// key files, which are an operator's own.
//
// FILE.tmp is never followed: whatever stands there (a leftover of a
// crash, or a link someone planted) is removed, and the new one is created
// exclusively. Failures name the file by its last component
// ("cannot create id_rsa.tmp: ...").
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "norvoqel/result.h"

namespace norvoqel {

// Writes `content` to a fresh `file`.tmp with exactly `mode` and flushes it
// to disk; returns its path. On failure nothing is left behind.
Result<std::filesystem::path> write_beside(const std::filesystem::path& file, std::string_view content, mode_t mode);

enum class Placement {
  replace,     // take the place of whatever `file` is
  only_if_new  // fail, leaving `file` alone, when something is there
};

// Renames `temporary` to `file` and flushes the directory; on failure the
// temporary file is removed and `file` is as it was.
Result<void> rename_into_place(const std::filesystem::path& temporary, const std::filesystem::path& file,
                               Placement placement);

// Both steps.
Result<void> replace_file(const std::filesystem::path& file, std::string_view content, mode_t mode,
                          Placement placement = Placement::replace);

}  // namespace norvoqel
