// The source host inventory: what the registration tells the console about
// this machine. Each operation reads its inputs from the probe afresh (the
// os type, and with it /etc/os-release, is derived again on every call).
//
// A Result failure is one line for the operator: what is missing and what
// to do about it. The agent cannot register without these values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvoqel/host_probe.h"
#include "norvoqel/json.h"
#include "norvoqel/result.h"

namespace norvoqel {

// The first address of `hostname -I`, without any white space.
Result<std::string> get_ip_address(HostProbe& host);
// Six pairs of lower-case hex digits joined by ":".
std::string get_mac_address(HostProbe& host);
Result<std::string> get_os_type(HostProbe& host);
Result<std::string> get_os_info(HostProbe& host);
Result<Json> get_dstimg_property(HostProbe& host);
Result<std::string> get_transvm_img(HostProbe& host);
// Where the agent's ssh key pair is, and which of its files are there.
struct SshKeyFiles {
  std::filesystem::path ssh_dir;  // $HOME/.ssh
  bool public_key = false;        // id_rsa.pub is there
  bool private_key = false;       // id_rsa is there
  std::filesystem::path public_key_path() const { return ssh_dir / "id_rsa.pub"; }
  std::filesystem::path private_key_path() const { return ssh_dir / "id_rsa"; }
};

// ~/.ssh and the key files found in it, judged as ssh judges them (owner,
// modes, links to nothing); changes nothing. A failure is one line naming
// the file and what to do.
Result<SshKeyFiles> find_ssh_key_files(const std::optional<std::string>& home);

// The content of ~/.ssh/id_rsa.pub, unchanged. When that file is missing,
// it is derived from an existing ~/.ssh/id_rsa (which is never written to),
// or a new key pair is created (~/.ssh must exist). ~/.ssh and the key
// files are refused, as ssh refuses them, when another account owns or may
// change them.
Result<std::string> get_ssh_pub_key(HostProbe& host);
std::optional<long long> get_cpu(HostProbe& host);
long long get_memory(HostProbe& host);

// The first white-space-separated word of `hostname -I` output, or a
// failure when there is none.
Result<std::string> first_address(std::string_view hostname_output);

std::string mac_text(const NodeId& node);

}  // namespace norvoqel
