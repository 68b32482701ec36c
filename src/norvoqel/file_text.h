// Whole-file reads of the small text files the agent consults (its own
// configuration and state, the host's release and /proc files, keys).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "norvoqel/result.h"

namespace norvoqel {

// The file's bytes, all of them or a failure: a file that opens but cannot
// be read (a directory, an I/O error part-way) is a failure too. A failure
// reads "cannot read NAME: REASON", where NAME is `shown_name` or, when that
// is empty, the path.
Result<std::string> read_text_file(const std::filesystem::path& path, std::string_view shown_name = {});

}  // namespace norvoqel
