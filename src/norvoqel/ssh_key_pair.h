// The agent's ssh key pair: RSA 2048 with public exponent 65537, the
// private key as unencrypted PKCS #8 PEM, the public key as one OpenSSH
// line. The agent's ssh, scp and rsync connections to the destination log
// in with it.
//
// The key files are an operator's own: an existing private key is never
// written to, and new files are put in place whole (file_replacement.h).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvoqel/process.h"
#include "norvoqel/result.h"

namespace norvoqel {

struct RsaKeyPair {
  std::string private_pem;  // "-----BEGIN PRIVATE KEY-----" ... with a final line feed
  std::string public_blob;  // Base64 of the ssh-rsa public-key blob
};

Result<RsaKeyPair> generate_rsa_key_pair();

// "ssh-rsa <blob> <comment>\n".
std::string openssh_public_line(const RsaKeyPair& key_pair, std::string_view comment);

// Generates a key pair and puts `ssh_dir`/id_rsa (mode 0600 from the moment
// it exists) and then `ssh_dir`/id_rsa.pub (mode 0644) in place; returns the
// public line. Fails, leaving them alone, where either file already is.
// `ssh_dir` must exist.
Result<std::string> create_ssh_key_pair(const std::filesystem::path& ssh_dir, std::string_view comment);

// Puts `line` in place as a new `ssh_dir`/id_rsa.pub (mode 0644).
Result<void> write_public_key(const std::filesystem::path& ssh_dir, std::string_view line);

// The command that prints the public key of a private key file, read in
// every format ssh reads. It never asks for a passphrase: a key that has
// one fails.
std::vector<std::string> public_key_command(const std::filesystem::path& private_key);

// The public-key line of `private_key` from the run of public_key_command:
// the key type and Base64 blob it printed, then `comment` and a line feed.
// A failure is one line naming the file, the cause and what to do.
Result<std::string> derived_public_line(const std::filesystem::path& private_key, const Result<CapturedRun>& run,
                                        std::string_view comment);

enum class KeyFileRole { ssh_directory, public_key, private_key };

// Why ssh would refuse the file, as one line naming it and what to do; none
// when it is acceptable. Like ssh: it must belong to `agent_uid` or root,
// nobody else may write to it, and nobody else may read a private key.
std::optional<std::string> ssh_refusal(const std::filesystem::path& path, KeyFileRole role, uid_t owner, mode_t mode,
                                       uid_t agent_uid);

}  // namespace norvoqel
