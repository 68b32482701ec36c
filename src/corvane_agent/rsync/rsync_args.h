// The rsync command line of one copy: a source tree of this machine into
// a directory of the destination, over rsync's default remote shell (ssh,
// with the agent user's own key). The root file system is copied with
// relative paths (-R) from "/", any other tree as its contents ("/data/").
// The options stand after the operands; rsync accepts them there.
//
// The command is a text, as the log shows it, which is then split into
// words by shell rules (no shell runs it). Only the operator's custom
// exclude lines are open to that split; the source, the destination and
// the data-disk mount points are quoted so that each stays one word.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_agent/rsync/utils.h"
#include "norvoqel/result.h"

namespace corvane_agent {

// No --inplace: a changed file is written to a new file beside it and
// renamed over the old one, so a pass never writes through an inode that
// the source no longer shares with another name (-H), and an interrupted
// file is kept (--partial) as the base of the next attempt. No --no-i-r:
// rsync walks the tree as it copies, so its memory does not grow with the
// number of files; the progress figure is read from its byte count.
inline constexpr std::string_view RSYNC_CMD_P1_SYSDISK = "rsync -a -R --timeout=1000 --partial --delete ";
inline constexpr std::string_view RSYNC_CMD_P1_DATADISK = "rsync -a --timeout=1000 --partial --delete ";
inline constexpr std::string_view RSYNC_CMD_P2 = " --info=progress2 --numeric-ids -z --compress-level=6 ";
// P1 followed by P2.
inline constexpr std::string_view RSYNC_CMD_PREFIX_SYSDISK =
    "rsync -a -R --timeout=1000 --partial --delete  --info=progress2 --numeric-ids -z --compress-level=6 ";
inline constexpr std::string_view RSYNC_CMD_PREFIX_DATADISK =
    "rsync -a --timeout=1000 --partial --delete  --info=progress2 --numeric-ids -z --compress-level=6 ";

struct RsyncTarget {
  std::string src_path;   // "/" for the root file system, else a mount point
  std::string dest_path;  // directory on the destination, such as /mnt/sysdisk
  std::string dest_ip;
  std::string user;       // login user on the destination
  long long bwlimit = 0;  // units of 1024 bytes a second; 0 or less: none
  ExcludeList excludes;
  std::optional<std::string> remote_shell = std::nullopt;  // -e, last on the line; none: rsync's default
  // The fidelity options both ends support (copy_features.h), after the
  // prefix: -H -S -A -X when nothing is left out.
  std::vector<std::string> copy_options = {"-H", "-S", "-A", "-X"};
};

// Why `target` cannot make a sound command, or nothing when it can. The
// user and address must pass the destination check (ssh_destination_fault);
// the source must be a plain absolute path (no operand rsync could read as
// an option); the destination directory must be an absolute path of
// letters, digits and "/._-", since an older rsync hands it to the
// destination's shell as it is.
std::optional<std::string> rsync_target_fault(const RsyncTarget& target);

// "user@ip:dir"; an IPv6 address is put in brackets, as rsync wants it.
std::string rsync_destination(const RsyncTarget& target);

// The command as a text, the form the log shows.
std::string rsync_command_text(const RsyncTarget& target);

struct RsyncCommand {
  std::string text;
  std::vector<std::string> argv;
};

// The text and its words; a failure when the target has a fault or the
// text cannot be split (an unbalanced quote in a custom exclude line).
norvoqel::Result<RsyncCommand> rsync_command(const RsyncTarget& target);

}  // namespace corvane_agent
