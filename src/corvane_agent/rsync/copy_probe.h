// Learns, before the first copy of a path, which fidelity options the copy
// can use (copy_features.h): `rsync --version` here and, over ssh, on the
// destination; then rsync itself copies a probe file carrying an ACL with
// a named entry, and one carrying a user.* attribute, into the destination
// directory, and the probe files are removed. What is left out is logged
// as one warning line. Runs the commands through the runner on the main
// task; takes a few seconds.
#pragma once

#include <filesystem>

#include "corvane_agent/command_runner.h"
#include "corvane_agent/rsync/copy_features.h"
#include "corvane_agent/transfer.h"

namespace corvane_agent {

class Runtime;

// The probe files beside the agent (in `work_dir`) and under the
// destination directory are named so.
inline constexpr std::string_view COPY_PROBE_NAME = ".corvane-copy-probe";

CopyFeatures probe_copy_features(CommandRunner& runner, Runtime& runtime, const std::filesystem::path& work_dir,
                                 const TransferOrder& order);

}  // namespace corvane_agent
