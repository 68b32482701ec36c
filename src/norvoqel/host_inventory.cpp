/*
 * Derives the registration values from a HostProbe and settles which ssh public key the agent
 * presents. The os type feeds the image and property lookups, and a failure to determine it is
 * passed up unchanged. For the key, find_ssh_key_files first checks the directory and then both
 * files without changing anything. get_ssh_pub_key acts on that result: it reads the public key,
 * derives it from the private key, or creates a pair, in that order of preference.
 */
#include "norvoqel/host_inventory.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "norvoqel/file_text.h"
#include "norvoqel/os_type.h"
#include "norvoqel/ssh_key_pair.h"

namespace norvoqel {
namespace {

constexpr std::string_view WHITE_SPACE = " \t\r\n\v\f";

// Whether a key file is there (a link counts, wherever it points), after
// checking it the way ssh does.
Result<bool> checked_key_file(const std::filesystem::path& path, KeyFileRole role) {
  struct stat status {};
  // lstat sees the link itself, so false means that the name is really free. A dangling link must
  // not count as free, since false lets get_ssh_pub_key go on to write key files.
  if (::lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) return false;
    return fail(fmt::format("cannot use {}: {}", path.string(), std::strerror(errno)));
  }
  // stat follows the link and overwrites status, so the owner and mode judged below are those of
  // the target. A dangling link passes lstat and fails here.
  if (::stat(path.c_str(), &status) != 0) {
    return fail(fmt::format("cannot use {}: {}; repair or remove the link and start the agent again", path.string(),
                            std::strerror(errno)));
  }
  auto refused = ssh_refusal(path, role, status.st_uid, status.st_mode, ::geteuid());
  if (refused) return fail(*refused);
  return true;
}

}  // namespace

Result<std::string> first_address(std::string_view hostname_output) {
  const size_t start = hostname_output.find_first_not_of(WHITE_SPACE);
  // Empty output and output of nothing but white space both end here.
  if (start == std::string_view::npos) {
    return fail(
        "`hostname -I` printed no address: this machine has no network address the console could reach; "
        "configure its network and start the agent again");
  }
  const size_t end = hostname_output.find_first_of(WHITE_SPACE, start);
  return std::string(hostname_output.substr(start, end == std::string_view::npos ? end : end - start));
}

Result<std::string> get_ip_address(HostProbe& host) {
  const auto run = host.hostname_addresses();
  if (!run) return fail(fmt::format("cannot run `hostname -I`: {}", run.error()));
  return first_address(run->output);
}

// Each byte is padded to two digits: 0, 22, 62, 10, 11, 12 becomes 00:16:3e:0a:0b:0c.
std::string mac_text(const NodeId& node) {
  return fmt::format("{:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", node[0], node[1], node[2], node[3], node[4], node[5]);
}

std::string get_mac_address(HostProbe& host) { return mac_text(host.node_id()); }

Result<std::string> get_os_type(HostProbe& host) {
  // The release text is handed over as a callable, so the probe reads it only if os_type_of asks
  // for it.
  return os_type_of(host.platform(), [&host] { return host.os_release(); });
}

Result<std::string> get_os_info(HostProbe& host) {
  // One platform text serves both lookups, so the type and the description rest on the same
  // reading.
  const std::string platform = host.platform();
  std::string os_type;
  TRY_ASSIGN(os_type, os_type_of(platform, [&host] { return host.os_release(); }));
  return os_info_of(platform, os_type);
}

Result<Json> get_dstimg_property(HostProbe& host) {
  std::string os_type;
  TRY_ASSIGN(os_type, get_os_type(host));
  return dstimg_property_of(os_type);
}

Result<std::string> get_transvm_img(HostProbe& host) {
  std::string os_type;
  TRY_ASSIGN(os_type, get_os_type(host));
  return transvm_img_of(os_type);
}

Result<SshKeyFiles> find_ssh_key_files(const std::optional<std::string>& home) {
  if (!home) {
    return fail(
        "HOME is not set: the agent keeps its ssh key pair in $HOME/.ssh; start it with HOME set "
        "(for root: HOME=/root)");
  }
  // Both presence flags start false and are set only by the checks at the end.
  SshKeyFiles found{std::filesystem::path(*home) / ".ssh"};
  const std::filesystem::path& ssh_dir = found.ssh_dir;

  struct stat dir_status {};
  // stat follows links, so a .ssh that links to a directory is accepted and the target's owner and
  // mode are judged.
  const bool dir_found = ::stat(ssh_dir.c_str(), &dir_status) == 0;
  if (!dir_found && errno != ENOENT) {
    return fail(fmt::format("cannot use {}: {}", ssh_dir.string(), std::strerror(errno)));
  }
  if (!dir_found) {
    return fail(
        fmt::format("the directory {} does not exist: the agent keeps its ssh key pair there; create it "
                    "(mkdir -m 700 {}) and start the agent again",
                    ssh_dir.string(), ssh_dir.string()));
  }
  // This comes before the ownership check so that a plain file gets advice on moving it away, not
  // on its modes.
  if (!S_ISDIR(dir_status.st_mode)) {
    return fail(
        fmt::format("{} is not a directory: the agent keeps its ssh key pair in the directory {}; move "
                    "the file away, create the directory (mkdir -m 700 {}) and start the agent again",
                    ssh_dir.string(), ssh_dir.string(), ssh_dir.string()));
  }
  auto refused = ssh_refusal(ssh_dir, KeyFileRole::ssh_directory, dir_status.st_uid, dir_status.st_mode, ::geteuid());
  if (refused) return fail(*refused);

  TRY_ASSIGN(found.public_key, checked_key_file(found.public_key_path(), KeyFileRole::public_key));
  TRY_ASSIGN(found.private_key, checked_key_file(found.private_key_path(), KeyFileRole::private_key));
  return found;
}

Result<std::string> get_ssh_pub_key(HostProbe& host) {
  SshKeyFiles found;
  TRY_ASSIGN(found, find_ssh_key_files(host.home()));
  const std::filesystem::path& ssh_dir = found.ssh_dir;
  const std::filesystem::path public_key = found.public_key_path();
  const std::filesystem::path private_key = found.private_key_path();
  // An existing public key wins even when the private key is missing, and nothing is written.
  if (found.public_key) return read_text_file(public_key);

  std::string login;
  TRY_ASSIGN(login, host.login_name());
  // The comment has the form login@host, such as root@web1, and is used only when a public line
  // has to be made.
  const std::string comment = fmt::format("{}@{}", login, host.host_name());
  if (found.private_key) {
    // Creating a pair here would put an existing private key at risk, so its public half is
    // derived instead.
    auto line = derived_public_line(private_key, host.public_key_of(private_key), comment);
    if (!line) return line;
    // The derived line is returned only once it is on disk; a failed write fails the whole call.
    const auto written = write_public_key(ssh_dir, *line);
    if (!written) return fail(fmt::format("cannot write {}: {}", public_key.string(), written.error()));
    return line;
  }
  auto line = create_ssh_key_pair(ssh_dir, comment);
  if (!line)
    return fail(fmt::format("cannot create the agent's ssh key pair in {}: {}", ssh_dir.string(), line.error()));
  return line;
}

std::optional<long long> get_cpu(HostProbe& host) { return host.cpu_count(); }

long long get_memory(HostProbe& host) { return host.total_memory(); }

}  // namespace norvoqel
