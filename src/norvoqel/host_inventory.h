// Facts about the source machine: its platform description and os type.
//
// The decisions are pure functions of their inputs (the kernel's names,
// the texts of the release files), so every distribution can be checked on
// fixtures; the current_* functions read this machine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace norvoqel {

// What the platform description is made of.
struct PlatformFacts {
  std::string system;   // kernel name, e.g. Linux
  std::string release;  // kernel release
  std::string machine;  // e.g. x86_64
  std::optional<std::string> os_release;     // text of /etc/os-release
  std::optional<std::string> redhat_release;  // text of /etc/redhat-release (or centos-release)
  std::optional<std::string> debian_version;  // text of /etc/debian_version
  std::string libc_version;                   // e.g. 2.36
};

PlatformFacts current_platform_facts();

// "linux-<release>-<machine>-with-<distribution>-<version>-<code name>", lower
// case; "...-with-glibc<version>" when no known distribution is found.
std::string platform_description(const PlatformFacts& facts);

// Reads /etc/os-release when asked; absent when the file is missing.
using OsReleaseReader = std::function<std::optional<std::string>()>;
std::optional<std::string> read_os_release_file();

// The os type (e.g. centos-7, debian-12, ubuntu-20.04) from the platform
// description, falling back on the os-release text where the description
// cannot tell. Absent only when neither source names a distribution.
std::optional<std::string> get_os_type(std::string_view platform, const OsReleaseReader& read_os_release);

}  // namespace norvoqel
