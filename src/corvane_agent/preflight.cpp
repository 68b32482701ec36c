#include "corvane_agent/preflight.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "corvane_agent/config_warnings.h"
#include "norvoqel/auth/qel_v1_signer.h"
#include "norvoqel/http/http_date.h"
#include "norvoqel/log_value.h"
#include "norvoqel/text_util.h"

namespace corvane_agent {
namespace {

using norvoqel::Result;

CheckLine ok(std::string subject, std::string text) { return {Verdict::ok, std::move(subject), std::move(text), {}}; }
CheckLine warning(std::string subject, std::string text) {
  return {Verdict::warning, std::move(subject), std::move(text), {}};
}
CheckLine failed(std::string subject, std::string text) {
  return {Verdict::fail, std::move(subject), std::move(text), {}};
}

std::string url_of(const norvoqel::Endpoint& endpoint) {
  // A colon in the host marks an IPv6 address, which a URL needs in brackets to set it apart from
  // the port: host ::1 with port 443 gives [::1]:443.
  const std::string host = endpoint.host.find(':') == std::string::npos ? endpoint.host : "[" + endpoint.host + "]";
  return fmt::format("{}://{}:{}", endpoint.protocol.name, host, endpoint.port);
}

// "3.2 GiB", "512 KiB".
std::string size_text(std::uint64_t bytes) {
  constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // Stops at the last unit, so very large sizes stay in TiB: 1536 bytes become 1.5 KiB, while 2048
  // TiB print as 2048.0 TiB. Below 1024 the exact integer is printed instead of the rounded
  // double.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{} B", bytes) : fmt::format("{:.1f} {}", value, units[unit]);
}

// Where the programs come from, by family.
std::string package_hint(std::string_view program) {
  if (program == "ssh" || program == "scp" || program == "ssh-keygen") {
    return "install openssh-client (Debian, Ubuntu), openssh-clients (RHEL, CentOS, Rocky, Alma, Oracle Linux, "
           "Amazon Linux) or openssh (SLES, openSUSE)";
  }
  if (program == "lsblk") return "install util-linux";
  return fmt::format("install {}", program);
}

}  // namespace

std::string format_check_line(const CheckLine& line) {
  const char* verdict = line.verdict == Verdict::ok ? "OK" : line.verdict == Verdict::warning ? "WARNING" : "FAIL";
  // The verdict is padded to 7 characters, the length of WARNING, so the subjects of all lines
  // start in the same column. Details go on lines of their own, indented two columns further than
  // the subject.
  std::string text = fmt::format("{:<7} {}: {}", verdict, line.subject, line.text);
  for (const auto& detail : line.details) text += "\n          " + detail;
  return text;
}

// Warnings leave the status at 0, and so does an empty list.
int preflight_status(const std::vector<CheckLine>& lines) {
  return std::ranges::any_of(lines, [](const CheckLine& line) { return line.verdict == Verdict::fail; }) ? 1 : 0;
}

std::string preflight_summary(const std::vector<CheckLine>& lines) {
  const auto count = [&](Verdict verdict) {
    return std::ranges::count_if(lines, [&](const CheckLine& line) { return line.verdict == verdict; });
  };
  return fmt::format("{} checks, {} warnings, {} failures", lines.size(), count(Verdict::warning),
                     count(Verdict::fail));
}

// The parser reports bad input by throwing std::invalid_argument, which becomes an error result
// here so that callers need no try block. Text that parses but leaves the host empty is refused
// separately.
Result<norvoqel::Endpoint> console_endpoint(const AccessConfig& access) {
  try {
    norvoqel::Endpoint endpoint = norvoqel::parse_host_port(access.host, norvoqel::DEFAULT_PROTOCOL);
    if (endpoint.host.empty()) return norvoqel::fail(fmt::format("\"host\" {:?} names no address", access.host));
    return endpoint;
  } catch (const std::invalid_argument& error) {
    return norvoqel::fail(fmt::format("\"host\" is not address[:port] or http(s)://address[:port]: {}", error.what()));
  }
}

std::vector<CheckLine> check_configuration(const Result<AccessConfig>& access, std::optional<mode_t> mode) {
  if (!access) return {failed("configuration", access.error())};
  const auto endpoint = console_endpoint(*access);
  if (!endpoint) return {failed("configuration", endpoint.error() + "; correct it in user_cfg.json")};
  std::vector<CheckLine> lines{
      ok("configuration",
         fmt::format("user_cfg.json names the console {} and the access key {}", url_of(*endpoint), access->ak))};
  if (auto line = readable_by_others_warning(mode)) lines.push_back(warning("configuration", std::move(*line)));
  return lines;
}

// The protocol is tested first because a missing CA bundle matters only for HTTPS; over plain HTTP
// it must not fail the preflight.
CheckLine check_trust_store(const norvoqel::Endpoint& endpoint, const norvoqel::CaBundleChoice& bundle) {
  if (endpoint.protocol != norvoqel::HTTPS) return ok("trust store", "not used: the console is reached over HTTP");
  if (!bundle.path) {
    return failed("trust store",
                  "no CA bundle on this machine, so the console's certificate cannot be verified; install "
                  "ca-certificates");
  }
  return ok("trust store", fmt::format("the console's certificate is verified with {}", *bundle.path));
}

// Any HTTP status counts as an answer, even 404 or 500, since the check is about reaching the
// console and not about what it replied.
CheckLine check_console(const norvoqel::Endpoint& endpoint, const Result<norvoqel::ProbeAnswer>& answer) {
  const std::string url = url_of(endpoint);
  if (!answer) {
    // rfind with position 0 matches only at the start of the text, so this is a prefix test. The
    // prefix chooses between advice on certificates and advice on the network path.
    const bool tls = answer.error().rfind("SSLError", 0) == 0;
    return failed("console", fmt::format("{} did not answer: {}; {}", url, answer.error(),
                                         tls ? "the console's certificate is not trusted here or TLS failed: check the "
                                               "address and this machine's CA bundle"
                                             : "check the address in user_cfg.json, the network path and firewalls"));
  }
  return ok("console", fmt::format("{} answered (HTTP {}){}", url, answer->status,
                                   endpoint.protocol == norvoqel::HTTPS ? " over verified TLS" : ""));
}

// Without an answer the clock gets only a warning, because check_console() already turns the same
// condition into a failure.
CheckLine check_clock(const Result<norvoqel::ProbeAnswer>& answer, double local_seconds) {
  if (!answer) return warning("clock", "not compared: the console did not answer");
  if (!answer->date) {
    return warning("clock",
                   "not compared: the console's answer has no Date header; make sure this machine's clock is "
                   "synchronised (timedatectl)");
  }
  const auto console_seconds = norvoqel::http_date_seconds(*answer->date);
  if (!console_seconds) {
    return warning("clock", fmt::format("not compared: the console's Date {:?} cannot be read", *answer->date));
  }
  // Positive means this machine is ahead. The difference is rounded to whole seconds: local time
  // 1002.6 against a console Date of 1000 gives 3 s ahead, and 0.4 s apart counts as agreeing.
  const auto distance = static_cast<std::int64_t>(std::llround(local_seconds - static_cast<double>(*console_seconds)));
  const std::string where = distance == 0  ? "agrees with the console's"
                            : distance > 0 ? fmt::format("is {} s ahead of the console's", distance)
                                           : fmt::format("is {} s behind the console's", -distance);
  // The failure limit is tested before the warning limit, since a distance that reaches the first
  // would otherwise be reported as a mere warning. A distance equal to the signature's lifetime
  // already fails, while one equal to CLOCK_WARNING_SECONDS is still accepted.
  if (std::llabs(distance) >= norvoqel::SIGNATURE_EXPIRATION_SECONDS) {
    return failed("clock", fmt::format("this machine's clock {}: a request's signature is valid for {} s from its "
                                       "date, so the console refuses every request; set the clock (chrony, "
                                       "systemd-timesyncd or ntpdate)",
                                       where, norvoqel::SIGNATURE_EXPIRATION_SECONDS));
  }
  if (std::llabs(distance) > CLOCK_WARNING_SECONDS) {
    return warning("clock", fmt::format("this machine's clock {}: requests fail once it is {} s apart; synchronise "
                                        "it (chrony, systemd-timesyncd or ntpdate)",
                                        where, norvoqel::SIGNATURE_EXPIRATION_SECONDS));
  }
  return ok("clock", fmt::format("this machine's clock {} (within {} s)", where, CLOCK_WARNING_SECONDS));
}

std::optional<RsyncVersion> rsync_version(std::string_view version_output) {
  // "rsync  version 3.2.7  protocol version 31" (older: "rsync version 3.0.9 ...").
  const std::string_view first_line = version_output.substr(0, version_output.find('\n'));
  // The first "version " on the line is the program's; the protocol version comes later. Skipping
  // its 8 characters leaves "3.2.7  protocol version 31", from which major 3, minor 2 and the text
  // "3.2.7" are taken.
  const size_t word = first_line.find("version ");
  if (first_line.rfind("rsync", 0) != 0 || word == std::string_view::npos) return std::nullopt;
  const std::string_view number = first_line.substr(word + 8);
  int major = 0;
  int minor = 0;
  size_t i = 0;
  // Advances the shared index past the digits and returns false when there were none, so each call
  // continues where the one before stopped.
  const auto read_number = [&](int& into) {
    const size_t start = i;
    while (i < number.size() && number[i] >= '0' && number[i] <= '9') into = into * 10 + (number[i++] - '0');
    return i > start;
  };
  // The order of the conditions matters: each step consumes its part of the number, the dot
  // included, before the next one runs. A major number without a dot and a minor number gives no
  // version.
  if (!read_number(major) || i >= number.size() || number[i++] != '.' || !read_number(minor)) return std::nullopt;
  return RsyncVersion{{major, minor}, std::string(number.substr(0, number.find(' ')))};
}

// The steps build on each other: the path must exist, the program must start, and its output must
// hold a version. The exit status is only quoted in a message; what was printed decides.
CheckLine check_rsync(const std::optional<std::string>& path, const Result<norvoqel::CapturedRun>& version) {
  if (!path) return failed("rsync", "not found in PATH; the copy needs it: " + package_hint("rsync"));
  if (!version) return failed("rsync", fmt::format("{} cannot be run: {}", *path, version.error()));
  const auto found = rsync_version(version->output);
  if (!found) {
    return failed("rsync",
                  fmt::format("{} --version printed no version (status {}); reinstall rsync", *path, version->status));
  }
  const std::string text = fmt::format("{} {}", *path, found->text);
  // Major is compared before minor, and both as numbers, so 3.10 counts as newer than 3.9.
  if (found->major_minor < RSYNC_MINIMUM_VERSION) {
    return failed("rsync", fmt::format("{} is too old: the agent needs {}.{} or newer (--info=progress2); update "
                                       "rsync",
                                       text, RSYNC_MINIMUM_VERSION.first, RSYNC_MINIMUM_VERSION.second));
  }
  return ok("rsync", text);
}

// Only the presence in PATH is judged here; unlike rsync, these programs have no version
// requirement.
CheckLine check_program(std::string_view name, const std::optional<std::string>& path) {
  if (!path) return failed(std::string(name), "not found in PATH; " + package_hint(name));
  return ok(std::string(name), *path);
}

std::vector<CheckLine> check_disk_layout(const Result<norvoqel::CapturedRun>& run,
                                         bool copy_encrypted_volumes_decrypted) {
  if (!run) return {failed("disk layout", fmt::format("get_diskstruct.sh cannot be run: {}", run.error()))};
  std::vector<CheckLine> lines;
  std::vector<DiskRow> rows;
  for (auto& row : parse_disk_struct_rows(run->output)) {
    if (row.size() == 1 && row[0].empty()) continue;  // the end of the last line
    rows.push_back(std::move(row));
  }
  if (run->status != 0) {
    lines.push_back(failed("disk layout", fmt::format("get_diskstruct.sh ended with status {}: {}", run->status,
                                                      norvoqel::trim_text(run->error_output))));
    return lines;
  }
  const auto disks = std::ranges::count_if(rows, [](const DiskRow& row) { return row.size() > 4 && row[4] == "disk"; });
  CheckLine layout = ok("disk layout", fmt::format("{} rows registered, {} of them disks", rows.size(), disks));
  if (rows.empty()) {
    layout = failed("disk layout", "get_diskstruct.sh printed no disk; the console would get no disk to migrate");
  }
  for (const auto& row : rows) layout.details.push_back(fmt::format("{}", fmt::join(row, " ")));
  lines.push_back(std::move(layout));

  const auto root = std::ranges::find_if(rows, [](const DiskRow& row) { return row.size() > 6 && row[6] == "/"; });
  if (root == rows.end()) {
    lines.push_back(warning("root file system",
                            "no disk or partition is mounted at /: a root on LVM, RAID or opened LUKS is flattened "
                            "into a plain partition of its disk, but this root lies on another kind of stacked "
                            "volume (multipath, bcache, ...), which the migration does not carry; move it another "
                            "way"));
  } else if ((*root)[2] != (*root)[0] && !(*root)[2].starts_with((*root)[0])) {
    lines.push_back(ok("root file system",
                       fmt::format("/ is {} ({}), flattened onto {}: the destination gets it as a plain partition "
                                   "of that disk, without its LVM, RAID or encryption layers",
                                   (*root)[2], (*root)[5], (*root)[0])));
  } else {
    lines.push_back(ok("root file system", fmt::format("/ is {} ({}) on {}", (*root)[2], (*root)[5], (*root)[0])));
  }
  const DiskStructNotes notes = parse_disk_struct_notes(run->error_output);
  for (const auto& note : norvoqel::split_lines(run->error_output)) {
    const std::string text = norvoqel::trim_text(note);
    if (text.empty() || text.starts_with("get_diskstruct.sh: encrypted: ")) continue;
    lines.push_back(warning("left out", text + "; the migration does not carry it"));
  }
  // As the start decides: an encrypted volume needs the operator's leave.
  if (const auto refusal = disk_struct_refusal(run->status, notes, copy_encrypted_volumes_decrypted)) {
    lines.push_back(failed("encrypted volumes", *refusal));
  } else if (!notes.encrypted.empty()) {
    lines.push_back(warning("encrypted volumes",
                            fmt::format("{} are copied decrypted, as user_cfg.json allows: on the destination their "
                                        "data is no longer encrypted at rest",
                                        norvoqel::log_text(notes.encrypted))));
  }
  return lines;
}

// The worst place decides the verdict of the single line, while the text lists every place. Taking
// the maximum relies on the Verdict enumerators rising from ok through warning to fail.
CheckLine check_free_space(const std::vector<FreeSpace>& places) {
  std::vector<std::string> texts;
  Verdict verdict = Verdict::ok;
  for (const auto& place : places) {
    // An unknown size has no number to compare, so it raises the verdict to at least a warning and
    // goes on to the next place.
    if (!place.available_bytes) {
      texts.push_back(fmt::format("{}: unknown ({})", place.place, place.available_bytes.error()));
      verdict = std::max(verdict, Verdict::warning);
      continue;
    }
    const std::uint64_t bytes = *place.available_bytes;
    texts.push_back(fmt::format("{}: {} free", place.place, size_text(bytes)));
    // Failure is the highest verdict and can be set directly; the maximum on the next line then
    // keeps it, as it keeps a failure from an earlier place.
    if (bytes < FREE_SPACE_FAIL_BYTES) verdict = Verdict::fail;
    if (bytes < FREE_SPACE_WARNING_BYTES) verdict = std::max(verdict, Verdict::warning);
  }
  std::string text = fmt::format("{}", fmt::join(texts, ", "));
  if (verdict != Verdict::ok) {
    text += fmt::format("; the state file and the ssh keys need room: free at least {} there",
                        size_text(FREE_SPACE_WARNING_BYTES));
  }
  return {verdict, "free space", text, {}};
}

CheckLine check_root(uid_t effective_uid) {
  if (effective_uid == 0) return ok("root", "running as root");
  return failed("root", fmt::format("running as uid {}: the agent needs root (run it with sudo, or as the service)",
                                    effective_uid));
}

CheckLine check_work_dir(const std::string& work_dir, const std::optional<std::string>& write_refusal,
                         const std::vector<std::string>& missing_files) {
  if (write_refusal) {
    return failed("working directory", fmt::format("{} cannot be written ({}): the agent keeps its state file there",
                                                   work_dir, *write_refusal));
  }
  if (!missing_files.empty()) {
    return failed("working directory",
                  fmt::format("{} lacks {}: run corvane-agent from its installed directory (where its launcher and "
                              "user_cfg.json are, such as /opt/corvane-agent), or install the "
                              "agent again",
                              work_dir, fmt::format("{}", fmt::join(missing_files, ", "))));
  }
  return ok("working directory", fmt::format("{} is writable and holds the shipped files", work_dir));
}

// The cases follow what exists: a public key is used without looking at the private one, a private
// key alone needs its public half derived, and with neither a new pair is announced. Nothing is
// written here.
CheckLine check_ssh_keys(const Result<norvoqel::SshKeyFiles>& files,
                         const std::optional<Result<std::string>>& derived_public_line) {
  if (!files) return failed("ssh keys", files.error());
  const std::string dir = files->ssh_dir.string();
  if (files->public_key) {
    return ok("ssh keys", fmt::format("{} is registered with the console as it is", files->public_key_path().string()));
  }
  if (files->private_key) {
    // Two levels are tested: the optional is empty when no derivation was tried, and the result
    // inside it holds an error when one failed. Only the second case is a failure.
    if (derived_public_line && !*derived_public_line) return failed("ssh keys", derived_public_line->error());
    return ok("ssh keys", fmt::format("at its start the agent writes {} from {}", files->public_key_path().string(),
                                      files->private_key_path().string()));
  }
  return ok("ssh keys", fmt::format("at its start the agent makes a new RSA 2048 key pair in {}", dir));
}

}  // namespace corvane_agent
