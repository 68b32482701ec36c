// The platform description of the source: kernel name, kernel release and
// machine type, "with", then the distribution's short name, version and
// code name, joined by "-" and lower-cased, for example
// linux-3.10.0-1160.el7.x86_64-x86_64-with-centos-7.9.2009-core.
//
// platform_description() is a pure function of the facts, so every
// distribution can be checked on recorded release files;
// current_platform_facts() reads this machine.
#pragma once

#include <optional>
#include <string>

namespace norvoqel {

struct PlatformFacts {
  std::string system;                         // kernel name, e.g. Linux
  std::string release;                        // kernel release
  std::string machine;                        // e.g. x86_64
  std::optional<std::string> os_release;      // text of /etc/os-release
  std::optional<std::string> redhat_release;  // text of /etc/redhat-release
  std::optional<std::string> debian_version;  // text of /etc/debian_version
  std::string libc_version;                   // e.g. 2.36
};

PlatformFacts current_platform_facts();

// Names the distribution as centos or redhat (Red Hat family, with the
// fuller version of the release file, e.g. 7.9.2009), ubuntu or debian with
// their release numbers; any other system gets "glibc<version>" after
// "with-", which holds no "-".
std::string platform_description(const PlatformFacts& facts);

// /etc/os-release, absent when the file cannot be read.
std::optional<std::string> read_os_release_file();

}  // namespace norvoqel
