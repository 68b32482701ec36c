/*
 * Turns what was found out about ssh and rsync on the source into text: a refusal that stops the
 * start, a summary of both versions, and lines for --check. The functions keep no state and run no
 * program; the caller passes in what it gathered. How far an ssh release can be relied on is left
 * to host_key_mode_for, so --check reports the mode that function picks.
 */
#include "corvane_agent/source_tools.h"

#include <fmt/format.h>

namespace corvane_agent {

namespace {

// Worded to follow a colon and to run on into ", then start the agent again" in the three rsync
// refusals.
constexpr std::string_view kRsyncToInstall =
    "install rsync 3.1.0 or newer (yum update rsync on CentOS, RHEL or Oracle Linux 7; zypper install rsync on "
    "SLES; apt-get install rsync on Debian or Ubuntu)";

}  // namespace

// The first fault found is the only one told. An ssh without a known release is no fault here,
// because host_key_mode_for has a mode for it.
std::optional<std::string> source_tools_refusal(const SourceTools& tools) {
  if (!tools.ssh_found) {
    return "ssh cannot be run: it is not found in PATH; the agent reaches the destination with it: install "
           "openssh-client (Debian, Ubuntu), openssh-clients (RHEL, CentOS, Rocky, Alma, Oracle Linux, Amazon Linux) "
           "or openssh (SLES, openSUSE), then start the agent again";
  }
  if (!tools.rsync_found) {
    return fmt::format(
        "rsync cannot be run: it is not found in PATH; the copy needs it: {}, then start the agent again",
        kRsyncToInstall);
  }
  if (!tools.rsync) {
    return fmt::format(
        "rsync --version names no version, so rsync cannot be trusted with the copy: {}, then start "
        "the agent again",
        kRsyncToInstall);
  }
  // Only major and minor count: 3.0.9 is refused because 3.0 is below 3.1.
  if (tools.rsync->major_minor < RSYNC_MINIMUM_VERSION) {
    return fmt::format(
        "rsync {} is too old: the copy needs rsync {}.{}.0 or newer (--info=progress2): {}, then start "
        "the agent again",
        tools.rsync->text, RSYNC_MINIMUM_VERSION.first, RSYNC_MINIMUM_VERSION.second, kRsyncToInstall);
  }
  return std::nullopt;
}

std::string source_tools_text(const SourceTools& tools) {
  return fmt::format("ssh {}, rsync {}", tools.ssh ? tools.ssh->text : "of an unknown release",
                     tools.rsync ? tools.rsync->text : "of an unknown version");
}

CheckLine check_ssh_version(const std::optional<std::string>& path,
                            const norvoqel::Result<norvoqel::CapturedRun>& version) {
  if (!path) return {Verdict::fail, "ssh version", "ssh is not found in PATH", {}};
  if (!version)
    return {Verdict::fail, "ssh version", fmt::format("{} -V cannot be run: {}", *path, version.error()), {}};
  // ssh -V prints its release on standard error, so that text is searched first.
  const auto found = openssh_version(version->error_output + version->output);
  const HostKeyMode mode = host_key_mode_for(found);
  if (!found) {
    return {Verdict::warning,
            "ssh version",
            fmt::format("{} -V names no OpenSSH release; {}", *path, host_key_mode_text(mode)),
            {}};
  }
  return {Verdict::ok, "ssh version", fmt::format("{} {}; {}", *path, found->text, host_key_mode_text(mode)), {}};
}

CheckLine destination_tools_note() {
  return {Verdict::ok,
          "destination tools",
          "not checked from this source: the destination's disk tools, grub and its ssh server are found out only "
          "when the mount step and the boot repair run there",
          {}};
}

}  // namespace corvane_agent
