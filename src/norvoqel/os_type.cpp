#include "norvoqel/os_type.h"

#include <array>
#include <initializer_list>
#include <sstream>

#include <fmt/format.h>

#include "norvoqel/text_util.h"

namespace norvoqel {
namespace {

template <class Parts>
bool contains_any(std::string_view text, const Parts& parts) {
  for (const std::string_view part : parts) {
    // Empty parts are skipped because an empty string is found in any text, and the unused marker
    // places of a transit row would then match every os type.
    if (!part.empty() && contains(text, part)) return true;
  }
  return false;
}

// A braced list cannot deduce Parts, so this overload accepts one; the explicit template argument
// selects the template above instead of calling itself.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> parts) {
  return contains_any<std::initializer_list<std::string_view>>(text, parts);
}

// Distribution and version after the first "with-" of the description
// (up to a second "with-"); absent when there are fewer than two fields.
std::optional<std::string> os_type_from_platform(std::string_view platform) {
  const size_t with = platform.find("with-");
  if (with == std::string_view::npos) return std::nullopt;
  std::string_view rest = platform.substr(with + 5);
  rest = rest.substr(0, rest.find("with-"));
  // For "...-with-centos-7.9.2009-core" the fields are centos, 7.9.2009 and core; the version is
  // then cut to two components, giving "centos-7.9".
  const auto fields = split_text(rest, "-");
  // A description ending in "with-glibc2.36" has one field only, so the caller turns to
  // os-release.
  if (fields.size() < 2) return std::nullopt;
  std::string os_type = fields[0] + "-" + fields[1];
  if (contains(fields[1], ".")) {
    const auto components = split_text(fields[1], ".");
    os_type = fields[0] + "-" + components[0] + "." + components[1];
  }
  // A Debian version file reading "bookworm/sid" arrives here as "bookworm-sid", whose first field
  // is a code name; the tables need the number.
  if (os_type == "debian-bookworm") return "debian-12";
  return os_type;
}

std::string os_type_from_os_release(std::string_view text) {
  std::string id;
  std::string version;
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    line = trim_text(line);
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string_view value = std::string_view(line).substr(eq + 1);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    const std::string clean = lower_text(trim_text(value));
    // The prefix must open the line, so VERSION_ID= and ID_LIKE= are not taken for ID=. The two
    // keys may come in either order, and a key that is absent leaves its side of the hyphen empty.
    if (line.starts_with("ID=")) id = clean;
    if (line.starts_with("VERSION_ID")) version = clean;
  }
  // These ids are renamed to the markers the tables search for: rhel with 8.6 becomes
  // "redhat-8.6".
  if (id == "rhel") id = "redhat";
  if (id == "opensuse-leap" || id == "sles") id = "opensuse";
  return id + "-" + version;
}

// The marker is searched for in the os type, and version_suffix is appended to the version taken
// from it: "ubuntu-22.04" gives "22.04 LTS".
struct ImageRow {
  std::string_view marker;
  std::string_view os_name;
  std::string_view version_suffix;
  std::string_view os_arch;
};

constexpr std::array<ImageRow, 7> IMAGE_PROPERTIES = {{
    {"centos", "CentOS", "", "x86_64 (64bit)"},
    {"redhat", "Redhat", "", "x86_64 (64bit)"},
    {"rocky", "Rocky Linux", "", "x86_64 (64bit)"},
    {"almalinux", "AlmaLinux", "", "x86_64 (64bit)"},
    {"ubuntu", "Ubuntu", " LTS", "amd64 (64bit)"},
    {"debian", "Debian", ".0", "amd64 (64bit)"},
    {"opensuse", "OpenSUSE", "", "amd64 (64bit)"},
}};
constexpr ImageRow DEFAULT_IMAGE_PROPERTY = {"", "CentOS", "", "x86_64 (64bit)"};

struct TransitImageRow {
  std::array<std::string_view, 4> markers;  // unused places are empty
  std::string_view image;
};

// Markers stop at the major version, so "centos-7" also matches "centos-7.9". Several systems use
// another distribution's image, as debian-12 does with Ubuntu 22.04.
constexpr std::array<TransitImageRow, 15> TRANSIT_IMAGES = {{
    {{"centos-6", "redhat-6"}, "tiv#CentOS#6.8#AMD64"},
    {{"centos-7", "redhat-7"}, "tiv#CentOS#7.9#AMD64"},
    {{"centos-8", "rocky-8", "redhat-8", "almalinux-8"}, "tiv#CentOS#8.4#AMD64"},
    {{"centos-9", "rocky-9", "redhat-9", "almalinux-9"}, "tiv#Rocky Linux#9.4#AMD64"},
    {{"openeuler-22"}, "tiv#CentOS#8.4#AMD64"},
    {{"ubuntu-16"}, "tiv#Ubuntu#16.04 LTS#AMD64"},
    {{"ubuntu-18"}, "tiv#Ubuntu#18.04 LTS#AMD64"},
    {{"ubuntu-20"}, "tiv#Ubuntu#20.04 LTS#AMD64"},
    {{"ubuntu-22"}, "tiv#Ubuntu#22.04 LTS#AMD64"},
    {{"ubuntu-24"}, "tiv#Ubuntu#24.04 LTS#AMD64"},
    {{"debian-9"}, "tiv#Ubuntu#16.04 LTS#AMD64"},
    {{"debian-10"}, "tiv#Ubuntu#18.04 LTS#AMD64"},
    {{"debian-11"}, "tiv#Ubuntu#20.04 LTS#AMD64"},
    {{"debian-12"}, "tiv#Ubuntu#22.04 LTS#AMD64"},
    {{"opensuse-15"}, "tiv#OpenSUSE#15.2#AMD64"},
}};
constexpr std::string_view DEFAULT_TRANSIT_IMAGE = "tiv#CentOS#7.9#AMD64";

}  // namespace

Result<std::string> os_type_of(std::string_view platform, const OsReleaseReader& read_os_release) {
  const std::optional<std::string> from_platform = os_type_from_platform(platform);
  if (from_platform && contains_any(*from_platform, {"centos-6", "redhat-6"})) return *from_platform;
  // The families the description names by their os-release id take their
  // os type from os-release too, where SLES becomes opensuse.
  const bool named_by_os_release =
      from_platform && (from_platform->starts_with("amzn-") || from_platform->starts_with("ol-") ||
                        from_platform->starts_with("sles-") || from_platform->starts_with("opensuse-"));
  if (from_platform && !named_by_os_release && !contains_any(*from_platform, {"centos", "redhat", "rocky"})) {
    return *from_platform;
  }
  const std::optional<std::string> os_release = read_os_release();
  if (!os_release) {
    return fail(
        fmt::format("cannot tell the operating system of this source: /etc/os-release is missing and the platform "
                    "description ({}) does not name the release; restore /etc/os-release (with its ID= and VERSION_ID= "
                    "lines) and start the agent again",
                    platform));
  }
  return os_type_from_os_release(*os_release);
}

std::string os_info_of(std::string_view platform, std::string_view os_type) {
  // The description only decides whether this is the Red Hat family; the name comes from the os
  // type. A description with "redhat-9.4" and the os type "rocky-9.4" give "Rocky Linux".
  if (contains_any(platform, {"centos", "redhat", "rocky"})) {
    if (contains(os_type, "centos")) return "CentOS";
    if (contains(os_type, "redhat")) return "Redhat";
    if (contains(os_type, "rocky")) return "Rocky Linux";
    if (contains(os_type, "almalinux")) return "AlmaLinux";
    return "Others";
  }
  if (contains(platform, "ubuntu")) return "Ubuntu";
  if (contains(platform, "debian")) return "Debian";
  return "Others";
}

Json dstimg_property_of(std::string_view os_type) {
  const size_t first = os_type.find('-');
  const std::string_view after = first == std::string_view::npos ? std::string_view() : os_type.substr(first + 1);
  // The version is the text between the first and second hyphen, and is empty when there is no
  // hyphen.
  const std::string_view version = after.substr(0, after.find('-'));
  // Without a match the default row still keeps the source's own version: "openeuler-22.03"
  // becomes CentOS with version 22.03.
  ImageRow row = DEFAULT_IMAGE_PROPERTY;
  for (const auto& candidate : IMAGE_PROPERTIES) {
    if (contains(os_type, candidate.marker)) {
      row = candidate;
      break;
    }
  }
  Json property = Json::object();
  property["os_name"] = row.os_name;
  property["os_version"] = std::string(version) + std::string(row.version_suffix);
  property["os_arch"] = row.os_arch;
  return property;
}

std::string transvm_img_of(std::string_view os_type) {
  for (const auto& row : TRANSIT_IMAGES) {
    if (contains_any(os_type, row.markers)) return std::string(row.image);
  }
  return std::string(DEFAULT_TRANSIT_IMAGE);
}

}  // namespace norvoqel
