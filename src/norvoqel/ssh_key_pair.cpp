/*
 * Creates an RSA key pair for ssh, stores it in a given directory, and rebuilds the public line
 * from an existing private key. Creation runs from generate_rsa_key_pair through the PEM and blob
 * writers to two file writes, private key first. For an existing key, the caller runs
 * public_key_command and hands the outcome to derived_public_line. ssh_refusal judges owner and
 * mode values passed to it and does not touch the file.
 */
#include "norvoqel/ssh_key_pair.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "norvoqel/file_replacement.h"
#include "norvoqel/text_util.h"

namespace norvoqel {
namespace {

constexpr int RSA_BITS = 2048;
constexpr unsigned long RSA_PUBLIC_EXPONENT = 65537;

// Makes a free function part of the pointer's type, so the OpenSSL objects below are released on
// every return path, failures included.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// Writes four bytes, highest first: 7 becomes 00 00 00 07, the length put before "ssh-rsa".
void append_u32(std::string& out, size_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xff);
}

void append_string(std::string& out, std::string_view text) {
  append_u32(out, text.size());
  out += text;
}

// RFC 4253 mpint of a non-negative number: big-endian, with a leading zero
// byte when the top bit is set.
std::string mpint(const BIGNUM* number) {
  std::vector<unsigned char> bytes(static_cast<size_t>(BN_num_bytes(number)));
  BN_bn2bin(number, bytes.data());
  std::string value;
  // An mpint is signed, so without the zero byte a number with its top bit set would read as
  // negative. A 2048-bit modulus therefore takes 257 bytes, while 65537 stays 01 00 01.
  if (!bytes.empty() && (bytes[0] & 0x80) != 0) value += '\0';
  value.append(bytes.begin(), bytes.end());
  return value;
}

std::string base64(std::string_view data) {
  // The extra byte holds the NUL that EVP_EncodeBlock writes at the end; its returned length
  // leaves that out, and the resize cuts it off. For 279 bytes the buffer is 373 long and the
  // result 372.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

Result<std::string> private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // No cipher and no passphrase are given, so the PEM text is unencrypted and the file's mode is
  // what keeps it private.
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("cannot write the private key as PKCS #8");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The data belongs to the BIO and has no closing NUL, so it is copied by length before the BIO
  // is freed.
  return std::string(data, static_cast<size_t>(length));
}

Result<std::string> public_key_blob(EVP_PKEY* key) {
  BIGNUM* raw_n = nullptr;
  BIGNUM* raw_e = nullptr;
  const bool got_n = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw_n) == 1;
  const bool got_e = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw_e) == 1;
  // Ownership is taken before the results are tested, so that if just one number could be read it
  // is still freed.
  const BignumPtr n(raw_n);
  const BignumPtr e(raw_e);
  if (!got_n || !got_e) return fail("cannot read the public numbers of the new RSA key");
  std::string blob;
  // The order is fixed by the ssh-rsa key format: type name, exponent, then modulus, each with its
  // length in front.
  append_string(blob, "ssh-rsa");
  append_string(blob, mpint(e.get()));
  append_string(blob, mpint(n.get()));
  return base64(blob);
}

constexpr mode_t PRIVATE_KEY_MODE = 0600;
constexpr mode_t PUBLIC_KEY_MODE = 0644;

// The first line of `text` that holds more than white space, without its
// surrounding white space.
std::string first_line(std::string_view text) {
  for (const std::string& line : split_lines(text)) {
    if (!trim_view(line).empty()) return trim_text(line);
  }
  return "";
}

}  // namespace

Result<RsaKeyPair> generate_rsa_key_pair() {
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BignumPtr exponent(BN_new());
  EVP_PKEY* raw_key = nullptr;
  // The calls run left to right and stop at the first failure. The context must be initialised for
  // key generation before its size and exponent can be set.
  if (!context || !exponent || BN_set_word(exponent.get(), RSA_PUBLIC_EXPONENT) != 1 ||
      EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), RSA_BITS) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
      EVP_PKEY_generate(context.get(), &raw_key) != 1) {
    return fail("cannot generate an RSA key pair");
  }
  const PkeyPtr key(raw_key);
  RsaKeyPair key_pair;
  TRY_ASSIGN(key_pair.private_pem, private_key_pem(key.get()));
  TRY_ASSIGN(key_pair.public_blob, public_key_blob(key.get()));
  return key_pair;
}

std::string openssh_public_line(const RsaKeyPair& key_pair, std::string_view comment) {
  return fmt::format("ssh-rsa {} {}\n", key_pair.public_blob, comment);
}

Result<std::string> create_ssh_key_pair(const std::filesystem::path& ssh_dir, std::string_view comment) {
  RsaKeyPair key_pair;
  TRY_ASSIGN(key_pair, generate_rsa_key_pair());
  // If this write fails, the function returns before any public key is written, so no public line
  // is left that doesn't match the private key. If the second write fails, the private key is
  // already in place and its public line can be derived from it.
  TRY(replace_file(ssh_dir / "id_rsa", key_pair.private_pem, PRIVATE_KEY_MODE, Placement::only_if_new));
  std::string line = openssh_public_line(key_pair, comment);
  TRY(write_public_key(ssh_dir, line));
  return line;
}

Result<void> write_public_key(const std::filesystem::path& ssh_dir, std::string_view line) {
  return replace_file(ssh_dir / "id_rsa.pub", line, PUBLIC_KEY_MODE, Placement::only_if_new);
}

std::vector<std::string> public_key_command(const std::filesystem::path& private_key) {
  // -P "": the passphrase to try is empty, so ssh-keygen never prompts.
  return {"ssh-keygen", "-y", "-P", "", "-f", private_key.string()};
}

// Takes the whole outcome of the run, so a command that could not be run and one that ended badly
// both lead to the same advice, with their own cause in it.
Result<std::string> derived_public_line(const std::filesystem::path& private_key, const Result<CapturedRun>& run,
                                        std::string_view comment) {
  std::string cause;
  std::string key;
  if (!run) {
    cause = run.error();
  } else {
    const std::string printed = first_line(run->output);
    const size_t type_end = printed.find(' ');
    // For "ssh-rsa AAAA old" the blanks are at 7 and 12, so the key is "ssh-rsa AAAA" and the old
    // comment is dropped. With no comment blob_end is npos and the whole line is taken. Two blanks
    // in a row would mean an empty blob, which is refused.
    const size_t blob_end = type_end == std::string::npos ? type_end : printed.find(' ', type_end + 1);
    if (run->status == 0 && type_end != std::string::npos && type_end > 0 && blob_end != type_end + 1) {
      key = printed.substr(0, blob_end);
    } else {
      cause = first_line(run->error_output);
      // Reached with status 0 as well, when the output held no usable line and the error output
      // was blank.
      if (cause.empty()) cause = fmt::format("ssh-keygen ended with status {} and printed no public key", run->status);
    }
  }
  if (key.empty()) {
    const std::string path = private_key.string();
    return fail(
        fmt::format("cannot read the public key of the private key {} ({}); the agent never replaces an "
                    "existing key: put its public key in {}.pub (ssh-keygen -y -f {} > {}.pub) and start "
                    "the agent again",
                    path, cause, path, path, path));
  }
  return fmt::format("{} {}\n", key, comment);
}

std::optional<std::string> ssh_refusal(const std::filesystem::path& path, KeyFileRole role, uid_t owner, mode_t mode,
                                       uid_t agent_uid) {
  // Files owned by root pass too. The owner is checked first because changing the mode would not
  // help with a file that belongs to another account.
  if (owner != agent_uid && owner != 0) {
    return fmt::format(
        "{} belongs to another account (uid {}): ssh refuses key files that another account "
        "controls; start the agent with its own HOME (for root: HOME=/root) or give the file to "
        "the agent's account (chown {} {}) and start the agent again",
        path.string(), owner, agent_uid, path.string());
  }
  // Drops the file type bits, so a regular file's 0100644 is shown as 0644.
  const unsigned shown_mode = mode & 07777;
  // Any group or other bit counts for a private key: 0640 leaves 040 and is refused, 0600 leaves
  // 0.
  if (role == KeyFileRole::private_key && (mode & 077) != 0) {
    return fmt::format(
        "{} is open to other accounts (mode {:04o}): ssh refuses a private key that others can "
        "read; make it private (chmod 600 {}) and start the agent again",
        path.string(), shown_mode, path.string());
  }
  // For the remaining roles reading is allowed and just group or other write access counts: 0644
  // passes, 0664 leaves 020 and is refused.
  if ((mode & 022) != 0) {
    return fmt::format(
        "{} can be written by other accounts (mode {:04o}): ssh refuses key files that others can "
        "change; take their write access away (chmod go-w {}) and start the agent again",
        path.string(), shown_mode, path.string());
  }
  return std::nullopt;
}

}  // namespace norvoqel
