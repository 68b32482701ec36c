/*
 * Runs choose_ca_bundle over a table of imagined hosts, each described by the set of paths that
 * exist on it. The existence check is handed in as a function that looks in that set, so a row
 * alone decides what the host has. The result pairs the chosen path, or none, with a flag.
 */
#include "norvoqel/http/ca_bundle.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace norvoqel {
namespace {

constexpr char DEBIAN[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char RHEL[] = "/etc/pki/tls/certs/ca-bundle.crt";
constexpr char RHEL_EXTRACTED[] = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem";
constexpr char SUSE[] = "/etc/ssl/ca-bundle.pem";

TEST(CaBundle, LibcurlsDefaultWhenTheHostHasItElseTheFirstUsualPlaceThatExists) {
  struct Case {
    const char* host;
    std::optional<std::string> compiled_default;
    std::set<std::string> present;
    // The flag is true where the chosen path is the compiled default. In the RHEL row that default
    // is absent, RHEL is found instead, and the flag is false.
    CaBundleChoice expected;
  };
  const Case cases[] = {
      {"Debian", DEBIAN, {DEBIAN}, {DEBIAN, true}},
      {"Debian, a bundle also elsewhere", DEBIAN, {DEBIAN, RHEL}, {DEBIAN, true}},
      {"RHEL", DEBIAN, {RHEL, RHEL_EXTRACTED}, {RHEL, false}},
      {"RHEL without the compatibility link", DEBIAN, {RHEL_EXTRACTED}, {RHEL_EXTRACTED, false}},
      {"SUSE", DEBIAN, {SUSE}, {SUSE, false}},
      {"a default of another build", std::string("/opt/ca.pem"), {"/opt/ca.pem", DEBIAN}, {"/opt/ca.pem", true}},
      {"libcurl without a default", std::nullopt, {RHEL}, {RHEL, false}},
      {"no bundle at all", DEBIAN, {}, {std::nullopt, false}},
  };
  for (const Case& c : cases) {
    const auto exists = [&c](const std::string& path) { return c.present.count(path) > 0; };
    EXPECT_EQ(c.expected, choose_ca_bundle(c.compiled_default, exists)) << c.host;
  }
}

}  // namespace
}  // namespace norvoqel
