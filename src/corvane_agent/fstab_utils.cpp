/*
 * Changes the destination's fstab by copying a script there and running it remotely. The append
 * and cleanup operations differ only in the mode they pass to one shared routine, which copies the
 * script anew each time, runs it and then logs the resulting fstab. A failed copy, a non-zero
 * status and a thrown exception all reach the caller as false, told apart only in the log.
 */
#include "corvane_agent/fstab_utils.h"

#include <exception>

#include "norvoqel/log.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

namespace log = norvoqel::log;

bool persist_temp_mountpoints_to_fstab(const Destination& destination) {
  log::info("begin to persist temp mount points to fstab");
  if (!_execute_fstab_script(destination, APPEND_DATA_DISKS_MODE)) {
    log::error("failed to execute fstab script in append mode");
    return false;
  }
  log::info("succ to persist temp mount points to fstab");
  return true;
}

bool cleanup_data_disks_fstab(const Destination& destination) {
  log::info("begin to cleanup data disks fstab");
  if (!_execute_fstab_script(destination, CLEANUP_DATA_DISKS_MODE)) {
    log::error("failed to execute fstab script in cleanup mode");
    return false;
  }
  log::info("succ to cleanup data disks fstab");
  return true;
}

bool _execute_fstab_script(const Destination& destination, std::string_view mode) {
  try {
    log::info("begin to execute fstab script on remote host");
    if (!_copy_fstab_script_to_remote(destination)) {
      log::error("failed to copy fstab script to remote");
      return false;
    }
    // Only the cleanup mode selects -d; every other value, not just the append mode, runs the
    // script with -a.
    const std::string option = mode == CLEANUP_DATA_DISKS_MODE ? " -d" : " -a";
    const Argv command = destination.remote("bash -x " + std::string(UPDATE_FSTAB_FILE_PATH) + " " + option);
    log::info("fstab cmd: {}", command);
    const OutputPair result = destination.output(command);
    if (result.return_code != 0) {
      log::error("Failed to execute fstab script on remote host. Return code: {}\nOutput: {}", result.return_code,
                 result.output);
      return false;
    }
    // Reached only after status 0. It returns nothing to test, but an exception from it lands in
    // the catch below and makes the result false although the script has already run.
    _verify_fstab(destination);
    log::info("succ to execute fstab script");
    return true;
  } catch (const std::exception& e) {
    log::error("failed to to execute fstab script: {}", e.what());
    return false;
  }
}

bool _copy_fstab_script_to_remote(const Destination& destination) {
  try {
    log::info("begin to copy update_fstab.sh to remote host");
    Argv command = destination.scp_prefix();
    // The source path is relative, so the agent's current directory must hold the script. The
    // target directory plus this file name must equal UPDATE_FSTAB_FILE_PATH, the path the run
    // step executes.
    command.push_back("./" + std::string(UPDATE_FSTAB_FILE_NAME));
    command.push_back(scp_destination(destination.user, destination.ip, UPDATE_FSTAB_BASE_PATH));
    const ErrorPair result = destination.run(command);
    if (result.err) {
      log::error("failed to copy update_fstab.sh to remote, stderr: {}", result.err_log);
      return false;
    }
    log::info("succ copied update_fstab.sh to remote host");
    return true;
  } catch (const std::exception& e) {
    log::error("failed to copy update_fstab.sh to remote: {}", e.what());
    return false;
  }
}

void _verify_fstab(const Destination& destination) {
  log::info("begin to verify etc fstab content");
  const OutputPair result = destination.output(destination.remote_words({"cat", "/etc/fstab"}));
  if (result.return_code == 0) {
    for (const std::string& line : norvoqel::split_lines(result.output)) {
      if (!norvoqel::trim_view(line).empty()) log::info("  {}", line);
    }
  } else {
    // An unreadable fstab is only logged, so the caller still reports success.
    log::warning("failed to read /etc/fstab for verification");
  }
  log::info("succ to verify etc fstab content");
}

}  // namespace corvane_agent
