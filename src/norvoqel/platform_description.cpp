#include "norvoqel/platform_description.h"

#include <sys/utsname.h>

#include <sstream>
#include <vector>

#include "norvoqel/file_text.h"
#include "norvoqel/text_util.h"

namespace norvoqel {
namespace {

// The reason for a failure is dropped: a missing file and an unreadable one both come back as
// absent.
std::optional<std::string> read_file(const char* path) {
  auto text = read_text_file(path);
  return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
}

// Value of KEY= in an os-release text, unquoted and trimmed; "" if absent.
std::string os_release_value(std::string_view text, std::string_view key) {
  // The "=" keeps ID from matching ID_LIKE=. The scan does not stop at a match, so the last line
  // with the key wins.
  const std::string prefix = std::string(key) + "=";
  std::string value;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    line = trim_text(line);
    if (!line.starts_with(prefix)) continue;
    std::string_view v = std::string_view(line).substr(prefix.size());
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    value = trim_text(v);
  }
  return value;
}

struct ReleaseLine {
  std::string version;    // "7.9.2009"
  std::string code_name;  // "Core"
};

// "CentOS Linux release 7.9.2009 (Core)".
ReleaseLine parse_redhat_release(std::string_view text) {
  const std::string line = trim_text(text.substr(0, text.find('\n')));
  ReleaseLine parsed;
  const size_t at = line.find(" release ");
  if (at != std::string::npos) {
    // 9 is the length of " release ". When no space follows the version, find gives npos and the
    // whole remainder is taken.
    const std::string rest = line.substr(at + 9);
    parsed.version = rest.substr(0, rest.find(' '));
  }
  const size_t open = line.find('(');
  const size_t close = open == std::string::npos ? std::string::npos : line.find(')', open);
  if (close != std::string::npos) parsed.code_name = line.substr(open + 1, close - open - 1);
  return parsed;
}

std::string join_present(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    // Skipping empty parts avoids doubled hyphens, which would shift the fields for code that
    // splits the result.
    if (part.empty()) continue;
    if (!out.empty()) out += '-';
    out += part;
  }
  return out;
}

// Spaces become "_", separators that cannot stand in the description "-",
// and runs of "-" one.
std::string clean_description(std::string text) {
  std::string out;
  for (char c : text) {
    if (c == ' ') c = '_';
    if (std::string_view("/\\:;\"()").find(c) != std::string_view::npos) c = '-';
    // The comparison is with the last character written, after replacement, so mixed separators
    // collapse too: "a/(b" becomes "a-b".
    if (c == '-' && !out.empty() && out.back() == '-') continue;
    out += c;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return lower_text(out);
}

std::vector<std::string> distribution_of(const PlatformFacts& facts) {
  const std::string os_release = facts.os_release.value_or("");
  const std::string id = lower_text(os_release_value(os_release, "ID"));
  const std::string id_like = lower_text(os_release_value(os_release, "ID_LIKE"));
  const std::string version_id = os_release_value(os_release, "VERSION_ID");

  // Families told by their os-release id alone; openSUSE's ids
  // (opensuse-leap, opensuse-tumbleweed) hold a "-", which the description
  // cannot carry.
  if (id == "amzn" || id == "ol" || id == "sles") return {id, version_id};
  if (id.starts_with("opensuse")) return {"opensuse", version_id};
  if (id == "ubuntu") {
    std::string code_name = os_release_value(os_release, "VERSION_CODENAME");
    if (code_name.empty()) code_name = os_release_value(os_release, "UBUNTU_CODENAME");
    return {"ubuntu", version_id, code_name};
  }
  const bool red_hat_family = id.empty() || id == "centos" || id == "rhel" || contains(id_like, "rhel");
  if (facts.redhat_release && red_hat_family) {
    const ReleaseLine release = parse_redhat_release(*facts.redhat_release);
    const bool centos = id == "centos" || (id.empty() && lower_text(*facts.redhat_release).starts_with("centos"));
    return {centos ? "centos" : "redhat", release.version.empty() ? version_id : release.version, release.code_name};
  }
  if (id == "debian" || (id.empty() && facts.debian_version)) {
    const std::string version = facts.debian_version ? trim_text(*facts.debian_version) : "";
    return {"debian", version.empty() ? version_id : version};
  }
  return {};
}

}  // namespace

PlatformFacts current_platform_facts() {
  PlatformFacts facts;
  utsname names{};
  if (uname(&names) == 0) {
    facts.system = names.sysname;
    facts.release = names.release;
    facts.machine = names.machine;
  }
  facts.os_release = read_file("/etc/os-release");
  facts.redhat_release = read_file("/etc/redhat-release");
  facts.debian_version = read_file("/etc/debian_version");
  return facts;
}

std::optional<std::string> libc_version_of(std::string_view text) {
  // "glibc 2.17", or "... release version 2.17, by ..." / "... version 2.36."
  size_t at = std::string_view::npos;
  if (text.starts_with("glibc ")) {
    at = 6;
  } else if (const size_t word = text.find("version "); word != std::string_view::npos) {
    at = word + 8;
  }
  if (at == std::string_view::npos) return std::nullopt;
  size_t end = at;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  while (end > at && text[end - 1] == '.') --end;
  const std::string_view version = text.substr(at, end - at);
  if (version.empty() || version.find('.') == std::string_view::npos) return std::nullopt;
  return std::string(version);
}

std::string platform_description(const PlatformFacts& facts) {
  std::string distribution = join_present(distribution_of(facts));
  if (distribution.empty()) distribution = "glibc" + facts.libc_version;
  // Cleaning after joining covers every part. Linux, 5.15.0-91-generic, x86_64 and ubuntu 22.04
  // jammy give "linux-5.15.0-91-generic-x86_64-with-ubuntu-22.04-jammy".
  return clean_description(join_present({facts.system, facts.release, facts.machine, "with", distribution}));
}

std::optional<std::string> read_os_release_file() { return read_file("/etc/os-release"); }

}  // namespace norvoqel
