// The agent's ssh key pair: RSA 2048 with public exponent 65537, the
// private key as unencrypted PKCS #8 PEM, the public key as one OpenSSH
// line. The agent's ssh, scp and rsync connections to the destination log
// in with it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "norvoqel/result.h"

namespace norvoqel {

struct RsaKeyPair {
  std::string private_pem;  // "-----BEGIN PRIVATE KEY-----" ... with a final line feed
  std::string public_blob;  // Base64 of the ssh-rsa public-key blob
};

Result<RsaKeyPair> generate_rsa_key_pair();

// "ssh-rsa <blob> <comment>\n".
std::string openssh_public_line(const RsaKeyPair& key_pair, std::string_view comment);

// Generates a key pair and writes `ssh_dir`/id_rsa (mode 0600 from the
// moment it exists, also when it existed before) and then `ssh_dir`/id_rsa.pub
// (default mode); returns the public line. `ssh_dir` must exist.
Result<std::string> create_ssh_key_pair(const std::filesystem::path& ssh_dir, std::string_view comment);

}  // namespace norvoqel
