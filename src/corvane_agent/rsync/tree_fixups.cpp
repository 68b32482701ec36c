/*
 * Builds shell commands and scripts that prepare and finish a copy on the destination, and runs
 * them through the runner, mostly over ssh. Each step returns nothing on success and the reason on
 * failure, and stops at its first failed command. set_destination_flags leaves a clearing script
 * beside the destination directory, and clear_destination_flags runs it before a later copy, so
 * both must derive the same path from the same FixupPlace. The state that links the two lives on
 * the destination, not in this process.
 */
#include "corvane_agent/rsync/tree_fixups.h"

#include <fstream>

#include <fmt/format.h>

#include "corvane_agent/utils.h"
#include "norvoqel/log.h"
#include "norvoqel/log_value.h"
#include "norvoqel/shell_words.h"

namespace corvane_agent {

namespace log = norvoqel::log;
namespace fs = std::filesystem;
using norvoqel::quote_shell_word;

namespace {

// Only dd's buffer size, 1 MiB; the offsets and lengths below are given in bytes and need not be
// multiples of it.
constexpr long long kDdBlock = 1 << 20;

// The whole command is one argument, which the remote shell parses again, so callers must quote
// each path inside it.
Argv remote(const FixupPlace& place, const std::string& command) {
  Argv argv = ssh_command_prefix(place.user, place.ip, place.host_keys);
  argv.push_back(command);
  return argv;
}

std::optional<std::string> run(CommandRunner& runner, Runtime& runtime, const Argv& argv, std::string_view what) {
  const EndedProcess ended = _execute_subprocess_cmd(runner, runtime, argv);
  if (ended.returncode == 0) return std::nullopt;
  return fmt::format("{} failed with status {}: {}", what, ended.returncode, ended.errors);
}

// Makes an argument list safe to embed in a local shell line. A path in a remote command thus gets
// quoted twice, once for each shell that parses it.
std::string joined_words(const Argv& argv) {
  std::string text;
  for (const std::string& word : argv) text += (text.empty() ? "" : " ") + quote_shell_word(word);
  return text;
}

}  // namespace

std::string destination_path(const FixupPlace& place, const std::string& rel) {
  // "/data//" and "a/b" give "/data/a/b"; a lone "/" is kept.
  std::string dir = place.dest_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + "/" + rel;
}

std::string set_flags_script(const FixupPlace& place, const TreeScan& scan) {
  // `set -e` stops at the first chattr that fails, so its status reaches set_destination_flags as
  // a failure.
  std::string script = "set -e\n";
  for (const FlaggedPath& f : scan.flagged) {
    script += "chattr +" + f.flags + " -- " + quote_shell_word(destination_path(place, f.path)) + "\n";
  }
  return script;
}

std::string clear_flags_script(const FixupPlace& place, const TreeScan& scan) {
  std::string script;
  for (const FlaggedPath& f : scan.flagged) {
    // A listed file may have been deleted since, so errors are silenced and the script ends with
    // status 0 regardless. Otherwise one missing file would block the next copy.
    script += "chattr -ia -- " + quote_shell_word(destination_path(place, f.path)) + " 2>/dev/null\n";
  }
  return script + "exit 0\n";
}

std::string clear_flags_script_path(const FixupPlace& place) {
  // Without this, "/data/" would put the script inside the copied tree as
  // "/data/.corvane-clear-flags.sh" instead of beside it as "/data.corvane-clear-flags.sh".
  std::string dir = place.dest_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + ".corvane-clear-flags.sh";
}

std::string set_flags_script_path(const FixupPlace& place) {
  std::string dir = place.dest_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir + ".corvane-set-flags.sh";
}

std::optional<std::string> clear_destination_flags(CommandRunner& runner, Runtime& runtime, const FixupPlace& place) {
  const std::string script = quote_shell_word(clear_flags_script_path(place));
  // A destination without the script, as on a first copy, is a success: the `if` then ends with
  // status 0.
  return run(runner, runtime, remote(place, "if [ -f " + script + " ]; then sh " + script + "; fi"),
             "clearing the inode flags on the destination");
}

std::optional<std::string> send_sparse_giant(CommandRunner& runner, Runtime& runtime, const FixupPlace& place,
                                             const SparseGiant& giant) {
  const std::string final_path = destination_path(place, giant.path);
  // The temporary file sits in the same directory as the final one, so the closing mv is a plain
  // rename that swaps the file in one step.
  const std::string temp = final_path + ".corvane-sparse";
  const std::string parent = fs::path(final_path).parent_path().string();
  long long data = 0;
  for (const auto& extent : giant.extents) data += extent.second;
  log::info("sparse file {} ({} bytes, {} allocated) is copied by its {} data extents ({} bytes), apart from rsync",
            norvoqel::printable_text(giant.path), giant.size, giant.allocated, giant.extents.size(), data);
  const std::string q_temp = quote_shell_word(temp);
  // The old temporary file is removed first because truncate would keep its bytes, and data from
  // an interrupted attempt would show up where the source has holes. truncate then creates a file
  // that is one hole, so only data extents need sending.
  if (auto fault = run(runner, runtime,
                       remote(place, fmt::format("mkdir -p -- {} && rm -f -- {} && truncate -s {} -- {}",
                                                 quote_shell_word(parent), q_temp, giant.size, q_temp)),
                       "making the sparse file")) {
    return fault;
  }
  const std::string source = fs::path(place.src_top) / giant.path;
  for (const auto& [offset, length] : giant.extents) {
    // conv=notrunc is needed because dd would otherwise cut the file at the seek offset and lose
    // the size set above. The seek_bytes, skip_bytes and count_bytes flags make dd take the
    // numbers as bytes instead of blocks.
    const std::string writer =
        fmt::format("dd of={} bs={} oflag=seek_bytes seek={} conv=notrunc status=none", q_temp, kDdBlock, offset);
    const std::string pipeline =
        fmt::format("dd if={} bs={} iflag=skip_bytes,count_bytes skip={} count={} status=none | {}",
                    quote_shell_word(source), kDdBlock, offset, length, joined_words(remote(place, writer)));
    // Without pipefail the status would be that of the last command alone, and a read error on the
    // source would pass as success.
    if (auto fault = run(runner, runtime, {"bash", "-c", "set -o pipefail; " + pipeline}, "sending a data extent")) {
      return fault;
    }
  }
  // chown comes before chmod because changing the owner can clear the setuid and setgid bits. The
  // nanoseconds are padded to nine digits, so 5000 becomes .000005000 and not .5000. mv runs last,
  // after all else succeeded.
  return run(runner, runtime,
             remote(place, fmt::format("chown {}:{} -- {} && chmod {:o} -- {} && touch -m -d @{}.{:09d} -- {} && "
                                       "mv -f -- {} {}",
                                       giant.uid, giant.gid, q_temp, giant.mode, q_temp, giant.mtime_sec,
                                       giant.mtime_nsec, q_temp, q_temp, quote_shell_word(final_path))),
             "placing the sparse file");
}

std::optional<std::string> set_destination_flags(CommandRunner& runner, Runtime& runtime, const fs::path& work_dir,
                                                 const FixupPlace& place, const TreeScan& scan) {
  if (scan.flagged.empty()) return std::nullopt;
  log::info("{} files get their immutable or append-only flag again on the destination", scan.flagged.size());
  // Both scripts go to the destination as files: a long list would not fit
  // one command line.
  const std::pair<std::string, std::string> scripts[] = {
      {clear_flags_script_path(place), clear_flags_script(place, scan)},
      {set_flags_script_path(place), set_flags_script(place, scan)}};
  for (const auto& [path, text] : scripts) {
    const fs::path local = work_dir / fs::path(path).filename();
    {
      // The inner scope closes the stream, so the text is flushed before rsync reads the file.
      std::ofstream out(local, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) return "the flag script cannot be written: " + local.string();
    }
    Argv send = {"rsync", local.string(), scp_destination(place.user, place.ip, path)};
    if (auto shell = rsync_remote_shell(place.host_keys)) send.insert(send.end(), {"-e", *shell});
    auto fault = run(runner, runtime, send, "sending the flag script");
    std::error_code ignored;
    // Removed before the fault is looked at, so the local copy goes away on either outcome; a
    // failure to remove it is not reported.
    fs::remove(local, ignored);
    if (fault) return fault;
  }
  return run(runner, runtime, remote(place, "sh " + quote_shell_word(set_flags_script_path(place))),
             "setting the inode flags on the destination");
}

}  // namespace corvane_agent
