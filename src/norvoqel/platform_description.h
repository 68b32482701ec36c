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
#include <string_view>

namespace norvoqel {

struct PlatformFacts {
  std::string system;                         // kernel name, e.g. Linux
  std::string release;                        // kernel release
  std::string machine;                        // e.g. x86_64
  std::optional<std::string> os_release;      // text of /etc/os-release
  std::optional<std::string> redhat_release;  // text of /etc/redhat-release
  std::optional<std::string> debian_version;  // text of /etc/debian_version
  std::string libc_version;                   // the host's C library, e.g. 2.17; "" when unknown
};

// This machine's kernel names and release files; the C library's version
// is the caller's to fill in, from the host (host_libc_version).
PlatformFacts current_platform_facts();

// The version in what `getconf GNU_LIBC_VERSION` prints ("glibc 2.17") or
// in the banner of the host's libc.so.6 when run ("... release version
// 2.17, ..."); none when neither form is found.
std::optional<std::string> libc_version_of(std::string_view text);

// Where the host's own C library lies, to be run for its banner when
// getconf cannot tell.
inline constexpr const char* HOST_LIBC_PATHS[] = {"/lib64/libc.so.6", "/lib/x86_64-linux-gnu/libc.so.6",
                                                  "/usr/lib64/libc.so.6", "/lib/libc.so.6"};

// Names the distribution as centos or redhat (Red Hat family, with the
// fuller version of the release file, e.g. 7.9.2009), ubuntu or debian with
// their release numbers, and Amazon Linux, Oracle Linux, SLES and openSUSE
// by their os-release ids (amzn, ol, sles, opensuse) and VERSION_ID; any
// other system gets "glibc<version>" after "with-", which holds no "-".
std::string platform_description(const PlatformFacts& facts);

// /etc/os-release, absent when the file cannot be read.
std::optional<std::string> read_os_release_file();

}  // namespace norvoqel
