// Where the agent is installed, found from the running program: the
// launcher "corvane-agent" in the installed directory runs
// lib/corvane-agent.bin through the loader in lib/, so the running
// executable (the loader, or the program itself) lies in lib/ beside the
// launcher's directory. --check and --status read that directory's files
// wherever they are started from.
#pragma once

#include <filesystem>
#include <optional>

namespace corvane_agent {

// The installed directory of the program at `executable`: the parent of
// its directory when that directory is named lib and holds
// corvane-agent.bin, and the parent holds the launcher; none otherwise.
std::optional<std::filesystem::path> installed_dir(const std::filesystem::path& executable);

// The working directory of --check and --status: the installed directory
// of the running program, or else the current directory.
std::filesystem::path inspected_work_dir();

}  // namespace corvane_agent
