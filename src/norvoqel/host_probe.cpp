#include "norvoqel/host_probe.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "norvoqel/file_text.h"
#include "norvoqel/platform_description.h"
#include "norvoqel/ssh_key_pair.h"
#include "norvoqel/text_util.h"

namespace norvoqel {
RealHostProbe::RealHostProbe(ProcessRunner& processes, std::optional<std::string> home)
    : processes_(processes), home_(std::move(home)) {}

Result<CommandOutput> RealHostProbe::hostname_addresses() { return processes_.run_shell("hostname -I", ""); }

NodeId RealHostProbe::node_id() {
  uuid_t uuid;
  uuid_generate_time(uuid);
  NodeId node;
  // A time-based UUID has 16 bytes, of which the last six, at offsets 10 to 15, are the node; the
  // bytes before them hold the time and clock sequence.
  std::memcpy(node.data(), uuid + 10, node.size());
  return node;
}

std::string RealHostProbe::platform() {
  PlatformFacts facts = current_platform_facts();
  facts.libc_version = host_libc_version();
  return platform_description(facts);
}

// The agent may carry a C library of its own; the host's is the one its
// programs run with: getconf says, or the library itself when run.
std::string RealHostProbe::host_libc_version() {
  if (auto getconf = processes_.run_captured({"getconf", "GNU_LIBC_VERSION"}); getconf && getconf->status == 0) {
    if (auto version = libc_version_of(trim_view(getconf->output))) return *version;
  }
  for (const char* path : HOST_LIBC_PATHS) {
    if (::access(path, X_OK) != 0) continue;
    if (auto banner = processes_.run_captured({path}); banner) {
      if (auto version = libc_version_of(banner->output)) return *version;
    }
  }
  return "";
}

std::optional<std::string> RealHostProbe::os_release() { return read_os_release_file(); }

std::optional<long long> RealHostProbe::cpu_count() {
  const long count = sysconf(_SC_NPROCESSORS_ONLN);
  // sysconf returns -1 when it cannot tell, and that must not pass as a count.
  if (count < 1) return std::nullopt;
  return count;
}

long long RealHostProbe::total_memory() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes: 2097152 units of 4096 bytes are 8589934592 bytes.
  // Both factors are widened first, so a 32-bit long does not overflow.
  return static_cast<long long>(info.totalram) * static_cast<long long>(info.mem_unit);
}

Result<std::string> RealHostProbe::login_name() {
  std::optional<std::string> account_name;
  // getpwuid returns storage that a later call may overwrite, so the name is copied at once. With
  // no entry account_name stays absent.
  if (const passwd* entry = getpwuid(getuid())) account_name = entry->pw_name;
  const auto name = choose_login_name([](const char* variable) { return std::getenv(variable); }, account_name);
  if (!name) {
    return fail(
        fmt::format("cannot tell the agent's login name: LOGNAME and USER are unset and user id {} has no "
                    "account entry; set LOGNAME and start the agent again",
                    getuid()));
  }
  return *name;
}

std::string RealHostProbe::host_name() {
  utsname names{};
  if (uname(&names) != 0) return "";
  return names.nodename;
}

Result<CapturedRun> RealHostProbe::public_key_of(const std::filesystem::path& private_key) {
  return processes_.run_captured(public_key_command(private_key));
}

Result<std::string> RealHostProbe::mount_table() { return read_text_file("/proc/self/mounts"); }

Result<std::string> RealHostProbe::file_system_types() { return read_text_file("/proc/filesystems"); }

Result<long long> RealHostProbe::file_system_size(const std::string& mount_point) {
  struct statvfs stats {};
  if (statvfs(mount_point.c_str(), &stats) != 0) {
    return fail(
        fmt::format("cannot read the size of the file system mounted at {}: {}", mount_point, std::strerror(errno)));
  }
  // f_blocks is counted in f_frsize units, not f_bsize: 2621440 blocks of 4096 bytes are
  // 10737418240 bytes.
  return static_cast<long long>(stats.f_blocks) * static_cast<long long>(stats.f_frsize);
}

// The lookup is a parameter, which hides the library's getenv inside this function and lets a
// caller supply its own environment.
std::optional<std::string> choose_login_name(const std::function<const char*(const char*)>& getenv,
                                             std::optional<std::string> account_name) {
  for (const char* variable : {"LOGNAME", "USER", "LNAME", "USERNAME"}) {
    const char* value = getenv(variable);
    // An empty variable counts as unset: with LOGNAME empty and USER=root the result is root.
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return account_name;
}

}  // namespace norvoqel
