/*
 * Gathers facts about the machine, hands them as values to the check functions and reports the
 * lines that come back. A fact that could not be gathered travels as a failed Result or an empty
 * optional, so the run goes on to the next check. The console checks need an endpoint, which comes
 * from a readable configuration; the program, disk and key checks run without one. Reported lines
 * are kept, and the closing summary and the returned status are computed from them.
 */
#include "corvane_agent/preflight_run.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "corvane_agent/boot.h"
#include "corvane_agent/config_warnings.h"
#include "corvane_agent/constants.h"
#include "corvane_agent/fstab_utils.h"
#include "corvane_agent/preflight.h"
#include "corvane_agent/rsync/utils.h"
#include "corvane_agent/source_tools.h"
#include "norvoqel/host_inventory.h"
#include "norvoqel/http/ca_bundle.h"
#include "norvoqel/ssh_key_pair.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {
namespace {

namespace fs = std::filesystem;
using norvoqel::Result;

// The programs the agent and its scripts start, besides rsync.
constexpr std::string_view PROGRAMS[] = {"ssh", "scp", "ssh-keygen", "bash", "lsblk"};

// The files the agent reads from its working directory at some step.
std::vector<std::string> missing_shipped_files(const fs::path& work_dir) {
  std::vector<fs::path> shipped = {std::string(VERSION_FILE), "get_diskstruct.sh", std::string(UPDATE_FSTAB_FILE_NAME),
                                   fs::path(DEFAULT_EXCLUDE_CFG_PATH)};
  for (const auto& file : BOOT_SHIPPED_FILES) shipped.emplace_back(file.local);
  std::vector<std::string> missing;
  for (const auto& file : shipped) {
    std::error_code error;
    // The error_code overload does not throw, so a file that cannot be examined is listed as
    // missing instead of ending the check.
    if (!fs::is_regular_file(work_dir / file, error)) missing.push_back(file.lexically_normal().string());
  }
  return missing;
}

std::optional<std::string> write_refusal(const fs::path& dir) {
  if (::access(dir.c_str(), W_OK) == 0) return std::nullopt;
  return std::string(std::strerror(errno));
}

FreeSpace free_space(const fs::path& place) {
  struct statvfs status {};
  // The count is in units of f_frsize: 256 free blocks of 4096 bytes give 1048576, exactly
  // FREE_SPACE_FAIL_BYTES.
  if (::statvfs(place.c_str(), &status) != 0) return {place.string(), norvoqel::fail(std::strerror(errno))};
  // Root may use the blocks reserved for it.
  return {place.string(), static_cast<std::uint64_t>(status.f_bfree) * status.f_frsize};
}

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::string> find_in_path(std::string_view program, const char* path_variable) {
  const std::string_view path = path_variable != nullptr ? path_variable : "/bin:/usr/bin";
  for (const std::string& dir : norvoqel::split_text(path, ":")) {
    // An empty entry in PATH means the current directory, so it becomes "./" plus the program.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    std::error_code error;
    // X_OK also succeeds on a directory that may be searched, hence the test for a regular file
    // first.
    if (fs::is_regular_file(candidate, error) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return std::nullopt;
}

int run_preflight(const PreflightEnvironment& environment, std::ostream& out) {
  std::vector<CheckLine> lines;
  // Flushed at once so that a finding is visible while a slower step, such as the probe, is still
  // running.
  const auto report = [&](CheckLine line) {
    out << format_check_line(line) << '\n' << std::flush;
    lines.push_back(std::move(line));
  };
  const auto report_all = [&](std::vector<CheckLine> more) {
    for (auto& line : more) report(std::move(line));
  };
  const fs::path& work_dir = environment.work_dir;

  report(check_root(::geteuid()));
  report(check_work_dir(work_dir.string(), write_refusal(work_dir), missing_shipped_files(work_dir)));

  const Result<AccessConfig> access = get_ak_sk_host(work_dir);
  report_all(check_configuration(access, permission_bits(work_dir / "user_cfg.json")));
  const auto cfg = get_user_cfg(work_dir);
  // Unknown keys are looked for only when both reads of the configuration succeeded; a failed
  // `access` has already been reported above.
  if (access && cfg) {
    if (auto line = unknown_keys_warning(*cfg)) report(CheckLine{Verdict::warning, "configuration", *line, {}});
  }
  // Stays empty when the keys could not be read or the address could not be parsed; the trust
  // store, console and clock then get no line.
  std::optional<norvoqel::Endpoint> endpoint;
  if (access) {
    if (auto parsed = console_endpoint(*access)) endpoint = *parsed;
  }
  if (endpoint) {
    if (endpoint->protocol == norvoqel::HTTPS) report(check_trust_store(*endpoint, norvoqel::host_ca_bundle()));
    // The clock is read on both sides of the probe and the midpoint compared: sent at 100.0 and
    // received at 100.4 gives 100.2, which keeps the round trip from counting fully as clock
    // distance.
    const double sent = wall_seconds();
    const auto answer = norvoqel::probe_console(*endpoint, environment.exchange);
    const double received = wall_seconds();
    report(check_console(*endpoint, answer));
    report(check_clock(answer, (sent + received) / 2));
  }

  const auto rsync = environment.find_program("rsync");
  // Without a path nothing is run; the failed Result only fills the second argument.
  report(check_rsync(rsync, rsync ? environment.processes.run_captured({*rsync, "--version"})
                                  : Result<norvoqel::CapturedRun>(norvoqel::fail("not found"))));
  for (const std::string_view program : PROGRAMS) report(check_program(program, environment.find_program(program)));
  const auto ssh = environment.find_program("ssh");
  report(check_ssh_version(ssh, ssh ? environment.processes.run_captured({*ssh, "-V"})
                                    : Result<norvoqel::CapturedRun>(norvoqel::fail("not found"))));
  report(destination_tools_note());

  // Stays false when the configuration is unreadable, is not an object or lacks the key, so
  // copying decrypted has to be allowed explicitly.
  bool decrypted_allowed = false;
  if (cfg && cfg->is_object()) {
    const auto allowed = cfg->find(COPY_ENCRYPTED_VOLUMES_DECRYPTED);
    decrypted_allowed = allowed != cfg->end() && *allowed == true;
  }
  // Started through bash, the script needs no execute permission of its own.
  report_all(check_disk_layout(environment.processes.run_captured({"bash", (work_dir / "get_diskstruct.sh").string()}),
                               decrypted_allowed));

  const auto key_files = norvoqel::find_ssh_key_files(environment.host.home());
  std::vector<FreeSpace> places{free_space(work_dir)};
  if (key_files) places.push_back(free_space(key_files->ssh_dir));
  report(check_free_space(places));

  // Empty means there was nothing to derive; a failed Result inside it means the derivation was
  // tried and did not work.
  std::optional<Result<std::string>> derived;
  if (key_files && key_files->private_key && !key_files->public_key) {
    const fs::path private_key = key_files->private_key_path();
    derived = norvoqel::derived_public_line(private_key, environment.host.public_key_of(private_key), "check");
  }
  report(check_ssh_keys(key_files, derived));
  out << preflight_summary(lines) << '\n' << std::flush;
  return preflight_status(lines);
}

}  // namespace corvane_agent
