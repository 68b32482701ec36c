// The source's os type (e.g. centos-7, ubuntu-20.04, openeuler-22.03) and
// what the registration derives from it: the OS name the console shows, the
// destination image properties and the transit image name.
//
// All pure functions of their inputs; the os-release text is asked for only
// when the platform description cannot tell the os type by itself.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "norvoqel/json.h"
#include "norvoqel/result.h"

namespace norvoqel {

// Reads /etc/os-release; absent when the file is missing.
using OsReleaseReader = std::function<std::optional<std::string>()>;

// Distribution and version from the platform description; for the Red Hat
// family, Rocky, Amazon Linux, Oracle Linux, SLES, openSUSE and sources
// whose description names no distribution, id and version from the
// os-release text instead. A failure when that text is
// needed but missing.
Result<std::string> os_type_of(std::string_view platform, const OsReleaseReader& read_os_release);

// "CentOS", "Redhat", "Rocky Linux", "AlmaLinux", "Ubuntu", "Debian" or
// "Others".
std::string os_info_of(std::string_view platform, std::string_view os_type);

// {"os_name", "os_version", "os_arch"}, in that order.
Json dstimg_property_of(std::string_view os_type);

// "tiv#<OS name>#<version>#AMD64": the image the console starts the
// transit machine from.
std::string transvm_img_of(std::string_view os_type);

}  // namespace norvoqel
