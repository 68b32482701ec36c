#include "norvoqel/ssh_key_pair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

namespace norvoqel {
namespace {

constexpr int RSA_BITS = 2048;
constexpr unsigned long RSA_PUBLIC_EXPONENT = 65537;

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using BignumPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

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
  if (!bytes.empty() && (bytes[0] & 0x80) != 0) value += '\0';
  value.append(bytes.begin(), bytes.end());
  return value;
}

std::string base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(length));
  return out;
}

Result<std::string> private_key_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("cannot write the private key as PKCS #8");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

Result<std::string> public_key_blob(EVP_PKEY* key) {
  BIGNUM* raw_n = nullptr;
  BIGNUM* raw_e = nullptr;
  const bool got_n = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &raw_n) == 1;
  const bool got_e = EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &raw_e) == 1;
  const BignumPtr n(raw_n);
  const BignumPtr e(raw_e);
  if (!got_n || !got_e) return fail("cannot read the public numbers of the new RSA key");
  std::string blob;
  append_string(blob, "ssh-rsa");
  append_string(blob, mpint(e.get()));
  append_string(blob, mpint(n.get()));
  return base64(blob);
}

Result<bool> write_all(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Creates or truncates `path`; with `owner_only`, the file has mode 0600
// before anything is written to it.
Result<bool> write_key_file(const std::filesystem::path& path, std::string_view content, bool owner_only) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, owner_only ? 0600 : 0666));
  if (fd.get() < 0) return fail(fmt::format("cannot create {}: {}", path.string(), std::strerror(errno)));
  if (owner_only && ::fchmod(fd.get(), 0600) != 0) {
    return fail(fmt::format("cannot make {} private: {}", path.string(), std::strerror(errno)));
  }
  auto written = write_all(fd.get(), content, path);
  if (!written) return written;
  if (::close(fd.release()) != 0) return fail(fmt::format("cannot write {}: {}", path.string(), std::strerror(errno)));
  return true;
}

}  // namespace

Result<RsaKeyPair> generate_rsa_key_pair() {
  PkeyCtxPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BignumPtr exponent(BN_new());
  EVP_PKEY* raw_key = nullptr;
  if (!context || !exponent || BN_set_word(exponent.get(), RSA_PUBLIC_EXPONENT) != 1 ||
      EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), RSA_BITS) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context.get(), exponent.get()) != 1 ||
      EVP_PKEY_generate(context.get(), &raw_key) != 1) {
    return fail("cannot generate an RSA key pair");
  }
  const PkeyPtr key(raw_key);
  auto pem = private_key_pem(key.get());
  if (!pem) return fail(pem.error());
  auto blob = public_key_blob(key.get());
  if (!blob) return fail(blob.error());
  return RsaKeyPair{std::move(*pem), std::move(*blob)};
}

std::string openssh_public_line(const RsaKeyPair& key_pair, std::string_view comment) {
  return fmt::format("ssh-rsa {} {}\n", key_pair.public_blob, comment);
}

Result<std::string> create_ssh_key_pair(const std::filesystem::path& ssh_dir, std::string_view comment) {
  auto key_pair = generate_rsa_key_pair();
  if (!key_pair) return fail(key_pair.error());
  auto private_written = write_key_file(ssh_dir / "id_rsa", key_pair->private_pem, true);
  if (!private_written) return fail(private_written.error());
  std::string line = openssh_public_line(*key_pair, comment);
  auto public_written = write_key_file(ssh_dir / "id_rsa.pub", line, false);
  if (!public_written) return fail(public_written.error());
  return line;
}

}  // namespace norvoqel
