#include "norvoqel/host_inventory.h"

#include <gnu/libc-version.h>
#include <sys/utsname.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace norvoqel {
namespace {

std::optional<std::string> read_text_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

std::vector<std::string> split(std::string_view s, std::string_view separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + separator.size();
  }
}

// Value of KEY= in an os-release text, unquoted and trimmed; "" if absent.
std::string os_release_value(std::string_view text, std::string_view key) {
  std::string value;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.rfind(std::string(key) + "=", 0) != 0) continue;
    std::string v = line.substr(key.size() + 1);
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.pop_back();
    value = trim(v);
  }
  return value;
}

// "CentOS Linux release 7.9.2009 (Core)" -> {"7.9.2009", "core"}.
std::pair<std::string, std::string> redhat_release_version(std::string_view text) {
  const std::string line = trim(text.substr(0, text.find('\n')));
  std::string version;
  const size_t at = line.find(" release ");
  if (at != std::string::npos) {
    const std::string rest = line.substr(at + 9);
    version = rest.substr(0, rest.find(' '));
  }
  std::string code_name;
  const size_t open = line.find('(');
  const size_t close = line.find(')', open == std::string::npos ? 0 : open);
  if (open != std::string::npos && close != std::string::npos) code_name = line.substr(open + 1, close - open - 1);
  std::replace(code_name.begin(), code_name.end(), ' ', '_');
  return {version, lower(code_name)};
}

std::string join_nonempty(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!out.empty()) out += '-';
    out += part;
  }
  return out;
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
  facts.os_release = read_text_file("/etc/os-release");
  facts.redhat_release = read_text_file("/etc/redhat-release");
  facts.debian_version = read_text_file("/etc/debian_version");
  facts.libc_version = gnu_get_libc_version();
  return facts;
}

std::string platform_description(const PlatformFacts& facts) {
  const std::string os_release = facts.os_release.value_or("");
  const std::string id = lower(os_release_value(os_release, "ID"));
  const std::string id_like = lower(os_release_value(os_release, "ID_LIKE"));
  std::vector<std::string> distribution;
  if (id == "ubuntu") {
    distribution = {"ubuntu", os_release_value(os_release, "VERSION_ID"),
                    lower(os_release_value(os_release, "VERSION_CODENAME"))};
  } else if (id == "debian") {
    std::string version = facts.debian_version ? trim(*facts.debian_version) : "";
    if (version.empty()) version = os_release_value(os_release, "VERSION_ID");
    std::replace(version.begin(), version.end(), '/', '-');
    distribution = {"debian", lower(version)};
  } else if (facts.redhat_release &&
             (id == "centos" || id == "rhel" || id_like.find("rhel") != std::string::npos)) {
    const auto [version, code_name] = redhat_release_version(*facts.redhat_release);
    distribution = {id == "centos" ? "centos" : "redhat",
                    version.empty() ? os_release_value(os_release, "VERSION_ID") : version, code_name};
  }
  std::string with = join_nonempty(distribution);
  if (with.empty()) with = "glibc" + facts.libc_version;
  std::string description = join_nonempty({facts.system, facts.release, facts.machine, "with", with});
  std::replace(description.begin(), description.end(), ' ', '_');
  return lower(description);
}

std::optional<std::string> read_os_release_file() { return read_text_file("/etc/os-release"); }

std::optional<std::string> get_os_type(std::string_view platform, const OsReleaseReader& read_os_release) {
  std::optional<std::string> os_type;
  const size_t with = platform.find("with-");
  if (with != std::string_view::npos) {
    std::string_view rest = platform.substr(with + 5);
    rest = rest.substr(0, rest.find("with-"));
    const auto fields = split(rest, "-");
    if (fields.size() >= 2) {
      const std::string& version = fields[1];
      if (version.find('.') != std::string::npos) {
        const auto components = split(version, ".");
        os_type = fields[0] + "-" + components[0] + "." + components[1];
      } else {
        os_type = fields[0] + "-" + version;
      }
      if (*os_type == "debian-bookworm") os_type = "debian-12";
    }
  }
  if (os_type && (os_type->find("centos-6") != std::string::npos || os_type->find("redhat-6") != std::string::npos)) {
    return os_type;
  }
  const bool ask_os_release = !os_type || os_type->find("centos") != std::string::npos ||
                              os_type->find("redhat") != std::string::npos ||
                              os_type->find("rocky") != std::string::npos;
  if (ask_os_release) {
    const std::optional<std::string> text = read_os_release();
    if (!text) return std::nullopt;
    std::string id;
    std::string version;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
      line = trim(line);
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string value = line.substr(eq + 1);
      while (!value.empty() && value.front() == '"') value.erase(0, 1);
      while (!value.empty() && value.back() == '"') value.pop_back();
      value = lower(trim(value));
      if (line.rfind("ID=", 0) == 0) id = value;
      if (line.rfind("VERSION_ID", 0) == 0) version = value;
    }
    if (id == "rhel") id = "redhat";
    if (id == "opensuse-leap" || id == "sles") id = "opensuse";
    os_type = id + "-" + version;
  }
  return os_type;
}

}  // namespace norvoqel
