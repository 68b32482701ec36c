// The preflight check of this machine (`corvane-agent --check`): gathers the
// facts that preflight.h decides on (the configuration in the working
// directory, one probe of the console, the programs in PATH, the run of
// get_diskstruct.sh, free space, the account, the working directory and
// ~/.ssh), prints each finding on its own line as soon as it is known and
// returns the status: 0 when nothing failed, 1 otherwise. It changes nothing
// on this machine or on the console: no registration, no key pair, no state
// file.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "norvoqel/host_probe.h"
#include "norvoqel/http/http_exchange.h"
#include "norvoqel/process.h"

namespace corvane_agent {

struct PreflightEnvironment {
  norvoqel::ProcessRunner& processes;
  norvoqel::HostProbe& host;
  std::filesystem::path work_dir;
  norvoqel::HttpExchange exchange;
  // Where a program the agent runs is found, as the agent's own start of it
  // would find it; none when it is not.
  std::function<std::optional<std::string>(std::string_view program)> find_program;
};

int run_preflight(const PreflightEnvironment& environment, std::ostream& out);

// The first executable `program` in the directories of `path_variable`
// (PATH; "/bin:/usr/bin" when it is unset, as execvp does).
std::optional<std::string> find_in_path(std::string_view program, const char* path_variable);

}  // namespace corvane_agent
