#include "corvane_agent/rsync/copy_probe.h"

#include <sys/xattr.h>

#include <cstdint>
#include <fstream>

#include "corvane_agent/rsync/rsync_args.h"
#include "corvane_agent/utils.h"
#include "norvoqel/log.h"

namespace corvane_agent {

namespace log = norvoqel::log;
namespace fs = std::filesystem;

namespace {

// An access ACL as the kernel stores it: user::rw- user:0:r-- group::r--
// mask::r-- other::---. The named entry makes it more than the mode bits,
// so rsync has to set it.
std::string probe_acl() {
  struct Entry {
    uint16_t tag, perm;
    uint32_t id;
  };
  const Entry entries[] = {
      {0x01, 6, UINT32_MAX}, {0x02, 4, 0}, {0x04, 4, UINT32_MAX}, {0x10, 4, UINT32_MAX}, {0x20, 0, UINT32_MAX}};
  std::string value;
  auto put = [&value](uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) value.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const Entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return value;
}

// A probe file carrying the attribute `name`; false when this file system
// does not take it either (the destination then cannot be probed for it).
bool make_probe(const fs::path& path, const char* name, const std::string& value) {
  std::ofstream(path) << "probe\n";
  return setxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

std::string version_text(CommandRunner& runner, Runtime& runtime, const Argv& argv) {
  const EndedProcess ended = _execute_subprocess_cmd(runner, runtime, argv);
  return ended.returncode == 0 ? ended.output : "";
}

}  // namespace

CopyFeatures probe_copy_features(CommandRunner& runner, Runtime& runtime, const fs::path& work_dir,
                                 const TransferOrder& order) {
  const RsyncBuild here = parse_rsync_version(version_text(runner, runtime, {"rsync", "--version"}));
  Argv remote = ssh_command_prefix(order.dest_root_user, order.dest_ip, order.host_keys);
  remote.push_back("rsync --version");
  const RsyncBuild there = parse_rsync_version(version_text(runner, runtime, remote));
  log::info("rsync here: {}, on the destination: {}", here.version.empty() ? "unknown" : here.version,
            there.version.empty() ? "unknown" : there.version);

  DestinationAcceptance accepts;
  const std::string dest_dir = order.dest_path.ends_with('/') ? order.dest_path : order.dest_path + "/";
  RsyncTarget where;
  where.dest_path = dest_dir + std::string(COPY_PROBE_NAME);
  where.dest_ip = order.dest_ip;
  where.user = order.dest_root_user;
  const std::string dest = rsync_destination(where);
  // rsync copies the probe with the option, and, when that fails, without
  // it: only when the plain copy works was it the option that failed.
  auto accepted = [&](const char* option, const char* name, const std::string& value) -> std::optional<bool> {
    const fs::path probe = work_dir / COPY_PROBE_NAME;
    std::optional<bool> result;
    if (make_probe(probe, name, value)) {
      Argv with = {"rsync", option, probe.string(), dest};
      Argv without = {"rsync", probe.string(), dest};
      if (order.remote_shell) {
        with.insert(with.end(), {"-e", *order.remote_shell});
        without.insert(without.end(), {"-e", *order.remote_shell});
      }
      if (_execute_subprocess_cmd(runner, runtime, with).returncode == 0) {
        result = true;
      } else if (_execute_subprocess_cmd(runner, runtime, without).returncode == 0) {
        result = false;
      }
    }
    std::error_code ignored;
    fs::remove(probe, ignored);
    return result;
  };
  if (here.acls && there.acls) accepts.acls = accepted("-A", "system.posix_acl_access", probe_acl());
  if (here.xattrs && there.xattrs) accepts.xattrs = accepted("-X", "user.corvane-probe", "1");
  Argv remove = ssh_command_prefix(order.dest_root_user, order.dest_ip, order.host_keys);
  remove.push_back("rm -f -- " + dest_dir + std::string(COPY_PROBE_NAME));
  _execute_subprocess_cmd(runner, runtime, remove);

  CopyFeatures features = decide_copy_features(here, there, accepts);
  if (auto warning = copy_features_warning(order.dest_path, features)) log::warning("{}", *warning);
  return features;
}

}  // namespace corvane_agent
