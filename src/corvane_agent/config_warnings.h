// What the agent warns about in user_cfg.json, at its start and in the
// preflight check: a file that others than its owner may read (it holds
// the secret key), and keys the agent does not know (a misspelt key would
// otherwise silently mean its default).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "norvoqel/json.h"

namespace corvane_agent {

// The permission bits of `file`; none when it cannot be looked at.
std::optional<mode_t> permission_bits(const std::filesystem::path& file);

// The warning when group or others may read the file (`mode`: its
// permission bits); none otherwise.
std::optional<std::string> readable_by_others_warning(std::optional<mode_t> mode);

// The warning naming every top-level key of `cfg` that the agent does not
// read; none when there is none (or `cfg` is not an object).
std::optional<std::string> unknown_keys_warning(const norvoqel::Json& cfg);

// Both, in that order.
std::vector<std::string> user_cfg_warnings(const norvoqel::Json& cfg, std::optional<mode_t> mode);

}  // namespace corvane_agent
