// What the agent's command line asks for. The agent's normal start takes no
// arguments and ignores any it is given; only --check, --version, --help
// and --status, anywhere on the line, choose another mode (the first of
// them wins).
#pragma once

#include <string_view>
#include <vector>

namespace corvane_agent {

enum class Mode {
  run,      // the migration agent
  check,    // the preflight check (preflight_run.h)
  version,  // the version, on standard output
  help,     // the usage, on standard output
  status,   // where the migration stands, from the working directory's files
};

Mode mode_of(const std::vector<std::string_view>& arguments);

// The text --help prints.
std::string_view usage_text();

}  // namespace corvane_agent
