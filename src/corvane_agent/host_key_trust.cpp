/*
 * Makes sure a host key for the destination is on record before ssh commands need one. It asks ssh
 * for its effective settings, searches the known-hosts files those name, and only when no file has
 * an entry fetches the keys and adds them to the user's first file. An address is remembered once
 * settled, so later calls for it return at once.
 */
#include "corvane_agent/host_key_trust.h"

#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "corvane_agent/runtime.h"
#include "norvoqel/child_text.h"
#include "norvoqel/file_replacement.h"
#include "norvoqel/file_text.h"
#include "norvoqel/log.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {

namespace fs = std::filesystem;
namespace log = norvoqel::log;

namespace {

// How long ssh-keyscan waits for the destination, in seconds.
constexpr std::string_view kScanTimeout = "10";

bool is_file(const std::string& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);
}

}  // namespace

// Pauses through the runtime in slices of at most one second until the command ends. A command
// that cannot start throws; one that starts and fails is reported only by its status.
EndedProcess run_to_end(CommandRunner& runner, Runtime& runtime, const Argv& command) {
  log::info("execute cmd is:{}", command);
  auto started = runner.start(command);
  if (!started) throw CommandStartError(started.error());
  StartedCommand& process = **started;
  while (!process.ended()) runtime.wait(Until{.ended = process.end_fd(), .seconds = 1});
  const CommandEnd end = process.end();
  return EndedProcess{norvoqel::text_from_child(end.output), norvoqel::text_from_child(end.errors), end.status};
}

norvoqel::Result<void> HostKeyTrust::trust(const std::string& user, const std::string& ip) {
  if (mode_ == HostKeyMode::accept_new || trusted_.contains(ip)) return {};
  const EndedProcess config = run({"ssh", "-G", user + "@" + ip});
  if (config.returncode != 0) {
    log::warning("ssh -G {}@{} ended with status {}; the host key is looked up as ssh's defaults name it", user, ip,
                 config.returncode);
  }
  // When ssh -G fails, its output is replaced by an empty text, and the lookup goes on from the
  // address and home directory alone.
  const SshHostView view = ssh_host_view(config.returncode == 0 ? config.output : "", ip, home_);
  const std::string name = known_hosts_name(view);

  std::vector<std::string> files = view.user_known_hosts;
  files.insert(files.end(), view.global_known_hosts.begin(), view.global_known_hosts.end());
  for (const std::string& file : files) {
    if (!is_file(file)) continue;
    const EndedProcess found = run({"ssh-keygen", "-F", name, "-f", file});
    if (found.returncode == 0 && !norvoqel::trim_text(found.output).empty()) {
      log::info("the host key of {} is known from {}", name, file);
      trusted_.insert(ip);
      return {};
    }
  }

  Argv scan = {"ssh-keyscan"};
  // Keeps the new entries hashed when ssh's settings ask for hashed host names.
  if (view.hash_known_hosts) scan.push_back("-H");
  scan.insert(scan.end(), {"-p", std::to_string(view.port), "-T", std::string(kScanTimeout), view.host});
  const EndedProcess scanned = run(scan);
  auto keys = scanned_host_keys(scanned.output, scanned.errors, name);
  if (!keys) return norvoqel::fail(keys.error());

  const std::string& known_hosts = view.user_known_hosts.front();
  std::string content;
  mode_t mode = 0600;
  if (is_file(known_hosts)) {
    auto existing = norvoqel::read_text_file(known_hosts);
    if (!existing) return norvoqel::fail(fmt::format("cannot read {}: {}", known_hosts, existing.error()));
    content = std::move(*existing);
    // Without this newline the first new key would be joined to an unfinished last line, spoiling
    // both entries.
    if (!content.empty() && content.back() != '\n') content += '\n';
    struct stat status {};
    // The file is replaced as a whole, so its present permission bits are carried over; 0600
    // serves a new file or a failed stat.
    if (::stat(known_hosts.c_str(), &status) == 0) mode = status.st_mode & 07777;
  } else {
    std::error_code error;
    const fs::path dir = fs::path(known_hosts).parent_path();
    if (!dir.empty() && !fs::exists(dir, error)) {
      fs::create_directories(dir, error);
      // Only a directory made here gets owner-only permissions; an existing one is left as it is.
      if (!error) fs::permissions(dir, fs::perms::owner_all, error);
    }
  }
  content += *keys;
  if (auto written = norvoqel::replace_file(known_hosts, content, mode); !written) {
    return norvoqel::fail(fmt::format("cannot add the host keys of {} to {}: {}", name, known_hosts, written.error()));
  }
  log::info("the host keys of {} were added to {} (fetched with ssh-keyscan, first contact)", name, known_hosts);
  // Recorded only after the write succeeded, so a failed attempt is made again at the next call.
  trusted_.insert(ip);
  return {};
}

}  // namespace corvane_agent
