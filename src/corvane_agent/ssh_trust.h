// How the agent's ssh, scp and rsync trust the destination's host key, by
// the source's OpenSSH release, and the pure parts of that trust: reading
// `ssh -V` and `ssh -G`, checking what ssh-keyscan answered, and the words
// each command line carries.
//
// From OpenSSH 7.6 on, ssh records the key on first contact and checks it
// on every later one (StrictHostKeyChecking=accept-new). Older releases do
// not know that value: there the agent fetches the keys once with
// ssh-keyscan, adds them to the user's known_hosts, and every command then
// checks them (StrictHostKeyChecking=yes). Either way a key that changes
// later is refused; the check is never turned off.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane_agent/command_runner.h"
#include "norvoqel/result.h"

namespace corvane_agent {

enum class HostKeyMode {
  accept_new,  // ssh records the key itself on first contact
  pinned       // the key is fetched once with ssh-keyscan, then required
};

// The release `ssh -V` printed: "OpenSSH_7.4p1, OpenSSL 1.0.2k-fips  26 Jan
// 2017" gives 7.4 and "OpenSSH_7.4p1".
struct OpenSshVersion {
  int major = 0;
  int minor = 0;
  std::string text;
};
std::optional<OpenSshVersion> openssh_version(std::string_view ssh_v_output);

// accept_new from 7.6 on; pinned for older releases and for an ssh whose
// release cannot be read (StrictHostKeyChecking=yes is known to every one).
HostKeyMode host_key_mode_for(const std::optional<OpenSshVersion>& version);

// "recorded by ssh on first contact (StrictHostKeyChecking=accept-new)", ...
std::string host_key_mode_text(HostKeyMode mode);

// The words after "ssh" and before "-v": -o StrictHostKeyChecking=...
Argv ssh_host_key_options(HostKeyMode mode);
// The words after "scp": none with accept_new (scp finds the key ssh
// recorded), the -o option when pinned.
Argv scp_host_key_options(HostKeyMode mode);
// rsync's -e value when pinned; none with accept_new (its default ssh).
std::optional<std::string> rsync_remote_shell(HostKeyMode mode);

// What ssh will do for one destination, as `ssh -G user@ip` prints it; the
// defaults when it printed nothing usable.
struct SshHostView {
  std::string host;  // the name ssh connects to
  int port = 22;
  std::vector<std::string> user_known_hosts;    // the first is where keys are added
  std::vector<std::string> global_known_hosts;  // read, never written
  bool hash_known_hosts = false;
};
// `home` expands a leading "~".
SshHostView ssh_host_view(std::string_view ssh_g_output, const std::string& ip, const std::string& home);

// How known_hosts names the destination: "host", or "[host]:port" off port
// 22.
std::string known_hosts_name(const SshHostView& view);

// The key lines ssh-keyscan printed (comments and blank lines dropped),
// each "name type base64", ready to append; a failure when it answered
// none, naming its last line of standard error.
norvoqel::Result<std::string> scanned_host_keys(std::string_view output, std::string_view errors,
                                                const std::string& address);

// The last line of `errors` that is not ssh's own trace (debug1: ...):
// what ssh said when it gave up. Empty when there is none.
std::string ssh_last_line(std::string_view errors);

// ssh's own status for a failure of its own (no connection, a refused
// login or host key, an unknown option).
inline constexpr int SSH_FAILURE_STATUS = 255;

}  // namespace corvane_agent

namespace corvane_agent {

// What the console and the operator are told when ssh cannot reach the
// destination: ssh's own last line and what to do about it.
struct UnreachableMessages {
  std::string english;
  std::string chinese;
};
UnreachableMessages unreachable_messages(const std::string& ip, const std::string& ssh_line);

}  // namespace corvane_agent
