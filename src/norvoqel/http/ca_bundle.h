// Which certificate authorities the console connection trusts: the host's
// own store, wherever the host's family keeps it.
//
// libcurl reads the bundle path it was built with (on Debian
// /etc/ssl/certs/ca-certificates.crt). The self-contained agent carries
// Debian's libcurl to hosts that keep their bundle elsewhere (RHEL and its
// kin, SUSE); there the first bundle of KNOWN_CA_BUNDLES that exists is
// given to libcurl instead. Nothing is bundled: certificates are always the
// host's.
//
// Reading a bundle is the dearest part of a connection (OpenSSL parses some
// 150 certificates: about 45 ms of CPU on a current core, far more than the
// handshake), so the process reads it once and every connection verifies
// against that one store.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

typedef struct x509_store_st X509_STORE;

namespace norvoqel {

// The usual places of the system bundle, in the order they are tried.
inline constexpr std::array<std::string_view, 5> KNOWN_CA_BUNDLES = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
    "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, CentOS, Rocky, Alma, Fedora
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7 and later, what the above links to
    "/etc/ssl/ca-bundle.pem",                             // SUSE
    "/var/lib/ca-certificates/ca-bundle.pem",             // SUSE, what the above links to
};

struct CaBundleChoice {
  std::optional<std::string> path;  // the bundle TLS uses; none when no bundle exists
  bool is_default = false;          // it is libcurl's own, so nothing needs to be set
  friend bool operator==(const CaBundleChoice&, const CaBundleChoice&) = default;
};

// libcurl's default when it exists, else the first known bundle that does.
CaBundleChoice choose_ca_bundle(const std::optional<std::string>& compiled_default,
                                const std::function<bool(const std::string&)>& exists);

// The choice for this machine: made at the first call, then kept for the
// life of the process. The first call logs a bundle other than libcurl's
// default, and the lack of any.
const CaBundleChoice& host_ca_bundle();

// The certificates of host_ca_bundle(), read at the first call and kept,
// unchanged, for the life of the process; null when there is no bundle or
// it holds no certificate OpenSSL can read (libcurl then reads the bundle
// itself for each connection and reports why it fails). A certificate added
// to the bundle later is trusted from the agent's next start.
X509_STORE* host_trust_store();

}  // namespace norvoqel
