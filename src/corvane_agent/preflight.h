// The decisions of the preflight check (`corvane-agent --check`): each
// takes the facts gathered about this machine as values and gives the lines
// to print, one per finding, with OK, WARNING or FAIL and what to do. They
// change nothing and never quote the secret key. preflight_run.h gathers the
// facts.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "corvane_agent/utils.h"
#include "norvoqel/console_probe.h"
#include "norvoqel/host_inventory.h"
#include "norvoqel/http/ca_bundle.h"
#include "norvoqel/process.h"
#include "norvoqel/qel_client_configuration.h"
#include "norvoqel/result.h"

namespace corvane_agent {

enum class Verdict { ok, warning, fail };

struct CheckLine {
  Verdict verdict = Verdict::ok;
  std::string subject;               // what was checked: "configuration", "rsync", ...
  std::string text;                  // the finding and, unless OK, what to do
  std::vector<std::string> details;  // printed indented below the line
  bool operator==(const CheckLine&) const = default;
};

// "OK      subject: text", the details below, each on its own line.
std::string format_check_line(const CheckLine& line);

// 1 when any line failed, else 0.
int preflight_status(const std::vector<CheckLine>& lines);

// Below which a clock distance from the console's is worth a warning.
inline constexpr std::int64_t CLOCK_WARNING_SECONDS = 60;
// Free space below which the state file and the keys may not be written,
// and below which that is a risk.
inline constexpr std::uint64_t FREE_SPACE_FAIL_BYTES = 1024 * 1024;
inline constexpr std::uint64_t FREE_SPACE_WARNING_BYTES = 64 * 1024 * 1024;
// rsync's --info=progress2 came with 3.1.
inline constexpr std::pair<int, int> RSYNC_MINIMUM_VERSION = {3, 1};

// The console's address of the configuration's host; a failure names it.
norvoqel::Result<norvoqel::Endpoint> console_endpoint(const AccessConfig& access);

// The configuration: the keys (a failure of get_ak_sk_host), the endpoint,
// and who may read the file (`mode`: its permission bits, when it could be
// read).
std::vector<CheckLine> check_configuration(const norvoqel::Result<AccessConfig>& access, std::optional<mode_t> mode);

// The CA bundle that TLS verifies the console's certificate with.
CheckLine check_trust_store(const norvoqel::Endpoint& endpoint, const norvoqel::CaBundleChoice& bundle);

// The probe's answer, or why there was none.
CheckLine check_console(const norvoqel::Endpoint& endpoint, const norvoqel::Result<norvoqel::ProbeAnswer>& answer);

// The distance of this machine's clock from the console's Date header;
// `local_seconds` is this machine's time, since the epoch, halfway through
// the probe. No answer or no Date: a warning that the clock was not compared.
CheckLine check_clock(const norvoqel::Result<norvoqel::ProbeAnswer>& answer, double local_seconds);

// The version on the first line of `rsync --version`.
struct RsyncVersion {
  std::pair<int, int> major_minor;
  std::string text;  // as printed: "3.2.7"
};
std::optional<RsyncVersion> rsync_version(std::string_view version_output);

// rsync found at `path` (none: not in PATH) and the run of `rsync --version`.
CheckLine check_rsync(const std::optional<std::string>& path, const norvoqel::Result<norvoqel::CapturedRun>& version);

// Another program the agent runs, found at `path` or not in PATH.
CheckLine check_program(std::string_view name, const std::optional<std::string>& path);

// The run of get_diskstruct.sh: its rows (as details), "/" among them,
// every volume it left out (its lines on standard error), and its
// encrypted volumes, which fail as at the agent's start unless the
// configuration allows copying them decrypted.
std::vector<CheckLine> check_disk_layout(const norvoqel::Result<norvoqel::CapturedRun>& run,
                                         bool copy_encrypted_volumes_decrypted = false);

// The last line of the check: "N checks, W warnings, F failures".
std::string preflight_summary(const std::vector<CheckLine>& lines);

// Free space where the agent writes (the working directory, ~/.ssh): each
// place with the bytes available to root, or why that is not known.
struct FreeSpace {
  std::string place;
  norvoqel::Result<std::uint64_t> available_bytes;
};
CheckLine check_free_space(const std::vector<FreeSpace>& places);

CheckLine check_root(uid_t effective_uid);

// The working directory: why it cannot be written (none: it can), and the
// shipped files that are missing from it.
CheckLine check_work_dir(const std::string& work_dir, const std::optional<std::string>& write_refusal,
                         const std::vector<std::string>& missing_files);

// The key pair's place as find_ssh_key_files judged it, and, for a private
// key without its public half, whether the public line can be derived.
CheckLine check_ssh_keys(const norvoqel::Result<norvoqel::SshKeyFiles>& files,
                         const std::optional<norvoqel::Result<std::string>>& derived_public_line);

}  // namespace corvane_agent
