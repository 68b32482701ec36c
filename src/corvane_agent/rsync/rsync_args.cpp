/*
 * Turns a copy target into the rsync command that is logged and run. rsync_command checks the
 * target first, then builds the text and splits it into the argument words, so both forms come
 * from one string. rsync_command_text itself checks nothing and can be called for a target that is
 * refused later.
 */
#include "corvane_agent/rsync/rsync_args.h"

#include <fmt/format.h>

#include "corvane_agent/source_paths.h"
#include "corvane_agent/utils.h"
#include "norvoqel/log_value.h"
#include "norvoqel/shell_words.h"

namespace corvane_agent {

using norvoqel::quote_shell_word;

namespace {

// Spelled-out ASCII ranges do not depend on the locale and refuse every byte of a multi-byte UTF-8
// character.
bool plain_path_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> rsync_target_fault(const RsyncTarget& target) {
  if (auto fault = ssh_destination_fault(target.user, target.dest_ip)) return fault;
  if (!is_plain_absolute_path(target.src_path)) {
    return fmt::format("source path {} is not a plain absolute path", norvoqel::py_quote(target.src_path));
  }
  const std::string& dir = target.dest_path;
  // An empty directory fails here already, as it has no leading slash.
  bool plain = dir.starts_with('/');
  for (const char c : dir) plain = plain && plain_path_char(c);
  if (!plain) return fmt::format("destination directory {} is not a plain absolute path", norvoqel::py_quote(dir));
  return std::nullopt;
}

std::string rsync_destination(const RsyncTarget& target) {
  // Only an IPv6 address holds a colon: fd00::5 gives root@[fd00::5]:/mnt/sysdisk, where the
  // brackets keep its colons apart from the one before the directory.
  const bool ipv6 = target.dest_ip.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + target.dest_ip + "]" : target.dest_ip;
  return target.user + "@" + host + ":" + target.dest_path;
}

std::string rsync_command_text(const RsyncTarget& target) {
  std::string text(target.src_path == "/" ? RSYNC_CMD_PREFIX_SYSDISK : RSYNC_CMD_PREFIX_DATADISK);
  for (const std::string& option : target.copy_options) text += option + " ";
  // The trailing slash makes rsync copy what is in /data; without it a data directory would appear
  // inside the destination.
  text += target.src_path == "/" ? std::string("/") : quote_shell_word(target.src_path + "/");
  text += " " + quote_shell_word(rsync_destination(target));
  for (const std::string& line : target.excludes.custom_lines) text += " --exclude=" + line + " ";
  for (const std::string& path : target.excludes.data_disk_paths) {
    // Quoting comes last, so that the split gives back the finished pattern unchanged.
    text += " --exclude=" + quote_shell_word(literal_exclude_pattern(path)) + " ";
  }
  text += " --exclude-from=" + std::string(DEFAULT_EXCLUDE_CFG_PATH) + " ";
  if (target.src_path == "/") text += "--exclude-from=" + std::string(ROOT_EXCLUDE_CFG_PATH) + " ";
  if (target.bwlimit > 0) text += "--bwlimit=" + std::to_string(target.bwlimit);
  // The leading space matters: the bwlimit option before it ends without one.
  if (target.remote_shell) text += " -e " + quote_shell_word(*target.remote_shell);
  return text;
}

norvoqel::Result<RsyncCommand> rsync_command(const RsyncTarget& target) {
  if (auto fault = rsync_target_fault(target)) return norvoqel::fail(*fault);
  RsyncCommand command{rsync_command_text(target), {}};
  auto words = norvoqel::split_shell_words(command.text);
  if (!words) return norvoqel::fail(words.error());
  command.argv = std::move(*words);
  return command;
}

}  // namespace corvane_agent
