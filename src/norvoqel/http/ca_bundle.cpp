/*
 * Picks the CA bundle once per process and loads it into one OpenSSL store. host_trust_store calls
 * host_ca_bundle, which asks libcurl for its compiled-in path and lets choose_ca_bundle decide
 * between that and the known places. Both results sit in function-local statics, so concurrent
 * first calls wait for a single initialisation and a failed outcome is kept as well.
 */
#include "norvoqel/http/ca_bundle.h"

#include <curl/curl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <memory>

#include "norvoqel/log.h"

namespace norvoqel {
namespace {

// The bundle path (CURLINFO_CAINFO) or certificate directory
// (CURLINFO_CAPATH) libcurl was built with, if any.
std::optional<std::string> curl_default(CURLINFO what) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The handle exists just for this query and is cleaned up on every return.
  const std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  char* path = nullptr;
  if (!easy || curl_easy_getinfo(easy.get(), what, &path) != CURLE_OK || path == nullptr) {
    return std::nullopt;
  }
  // The text belongs to libcurl, so it is copied while the handle is still alive.
  return std::string(path);
}

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

CaBundleChoice choose_ca_bundle(const std::optional<std::string>& compiled_default,
                                const std::function<bool(const std::string&)>& exists) {
  // The default wins over the list, even over an earlier entry. If it is missing and only
  // /etc/ssl/ca-bundle.pem exists, the result is that path with is_default false.
  if (compiled_default && exists(*compiled_default)) return {compiled_default, true};
  for (const std::string_view known : KNOWN_CA_BUNDLES) {
    const std::string path(known);
    if (exists(path)) return {path, false};
  }
  return {std::nullopt, false};
}

const CaBundleChoice& host_ca_bundle() {
  static const CaBundleChoice choice = [] {
    const std::optional<std::string> compiled_default = curl_default(CURLINFO_CAINFO);
    // Existence is judged by readability here, so a bundle this process may not read is passed
    // over for the next one.
    CaBundleChoice chosen = choose_ca_bundle(compiled_default, readable);
    if (!chosen.path) {
      log::warning("no CA bundle found ({} nor any usual place): TLS connections to the console will fail",
                   compiled_default.value_or("libcurl has no default"));
    } else if (!chosen.is_default) {
      log::info("TLS trusts the CA bundle {} (libcurl's default {} is missing)", *chosen.path,
                compiled_default.value_or("none"));
    }
    return chosen;
  }();
  return choice;
}

X509_STORE* host_trust_store() {
  static X509_STORE* const store = []() -> X509_STORE* {
    const CaBundleChoice& trust = host_ca_bundle();
    if (!trust.path) return nullptr;
    X509_STORE* loaded = X509_STORE_new();
    if (loaded != nullptr && X509_STORE_load_file(loaded, trust.path->c_str()) == 1) {
      // With its own bundle libcurl also looks in its certificate directory
      // (looked up by hash when a chain needs it, never read whole).
      const std::optional<std::string> directory = trust.is_default ? curl_default(CURLINFO_CAPATH) : std::nullopt;
      // The directory is an optional addition: if it cannot be added, the store still holds the
      // bundle.
      if (directory && readable(*directory)) X509_STORE_load_path(loaded, directory->c_str());
      return loaded;
    }
    // loaded may be null here, which X509_STORE_free accepts.
    X509_STORE_free(loaded);
    log::warning("the CA bundle {} could not be read: each connection to the console reads it anew", *trust.path);
    return nullptr;
  }();
  return store;
}

}  // namespace norvoqel
