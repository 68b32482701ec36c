#include "norvoqel/http/ca_bundle.h"

#include <curl/curl.h>
#include <unistd.h>

#include <memory>

#include "norvoqel/log.h"

namespace norvoqel {
namespace {

// The bundle path libcurl was built with, if any.
std::optional<std::string> curl_default_bundle() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::unique_ptr<CURL, void (*)(CURL*)> easy(curl_easy_init(), curl_easy_cleanup);
  char* path = nullptr;
  if (!easy || curl_easy_getinfo(easy.get(), CURLINFO_CAINFO, &path) != CURLE_OK || path == nullptr) {
    return std::nullopt;
  }
  return std::string(path);
}

bool readable(const std::string& path) { return ::access(path.c_str(), R_OK) == 0; }

}  // namespace

CaBundleChoice choose_ca_bundle(const std::optional<std::string>& compiled_default,
                                const std::function<bool(const std::string&)>& exists) {
  if (compiled_default && exists(*compiled_default)) return {compiled_default, true};
  for (const std::string_view known : KNOWN_CA_BUNDLES) {
    const std::string path(known);
    if (exists(path)) return {path, false};
  }
  return {std::nullopt, false};
}

const CaBundleChoice& host_ca_bundle() {
  static const CaBundleChoice choice = [] {
    const std::optional<std::string> compiled_default = curl_default_bundle();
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

}  // namespace norvoqel
