// The source's own tools that reach the destination, read once at start,
// before registering: rsync must know --info=progress2 (3.1.0 and later),
// and ssh's release decides how the destination's host key is trusted
// (ssh_trust.h).
#pragma once

#include <optional>
#include <string>

#include "corvane_agent/preflight.h"
#include "corvane_agent/ssh_trust.h"

namespace corvane_agent {

// What `ssh -V` and `rsync --version` told; a version is none when the
// program could not be run or printed none.
struct SourceTools {
  bool ssh_found = false;
  std::optional<OpenSshVersion> ssh;
  bool rsync_found = false;
  std::optional<RsyncVersion> rsync;
};

// The one line that ends the start, or nothing: ssh or rsync missing, or
// an rsync older than 3.1.0 (or one that names no version).
std::optional<std::string> source_tools_refusal(const SourceTools& tools);

// "ssh OpenSSH_7.4p1, rsync 3.0.9" as the log and --check name them.
std::string source_tools_text(const SourceTools& tools);

// --check's line on ssh found at `path` (none: not in PATH) and the run of
// `ssh -V`: its release and how the destination's host key will be trusted.
CheckLine check_ssh_version(const std::optional<std::string>& path,
                            const norvoqel::Result<norvoqel::CapturedRun>& version);

// --check's plain word that the destination's tools are not checked from
// here.
CheckLine destination_tools_note();

}  // namespace corvane_agent
