/*
 * Turns the release files of a range of distributions into a platform description, then feeds that
 * text and the same os-release to a fake probe and checks the OS type, image properties and
 * transit image that come out. One table drives all of this, so a further distribution needs a row
 * and no new test code. The other tests cover a missing os-release and the parsing of addresses,
 * MAC bytes, login variables and C library versions. Two tests use the real probe instead, and one
 * of them changes PATH for the whole test process while it runs.
 */
#include "norvoqel/host_inventory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include "norvoqel/platform_description.h"
#include "support/fixture_host_probe.h"
#include "support/work_dir.h"

namespace norvoqel {
namespace {

// One source distribution from its release files to everything the
// registration derives from them.
struct Distribution {
  // Serves only as the trace label of a failing row; no tested function receives it.
  std::string name;
  PlatformFacts facts;
  // Expected result of platform_description. Release names are folded into one lower-case token,
  // so "Sky Tiger" becomes sky_tiger and "bookworm/sid" becomes bookworm-sid. Some rows name no
  // distribution at the end but the C library, as in with-glibc2.34.
  std::string description;
  // Expected family and version. Names are mapped, not just copied: rhel becomes redhat and sles
  // becomes opensuse. Where the type comes from os-release, an absent ID or VERSION_ID leaves its
  // half empty but keeps the hyphen, giving "-7" and "kylin-".
  std::string os_type;
  // Expected display name, with "Others" for a type that has no name of its own here, such as
  // amzn-2 or opensuse-15.4.
  std::string os_info;
  // Expected image properties. The name differs from os_info where that is "Others": SUSE rows
  // then say OpenSUSE and the remaining ones CentOS. The version may be reshaped, as 11.6 to
  // "11.6.0" or 20.04 to "20.04 LTS", and the architecture reads amd64 for Debian, Ubuntu and SUSE
  // rows but x86_64 elsewhere.
  std::string image_name, image_version, image_arch;
  // Expected transit image, which need not match the source: AlmaLinux 8.6 gets CentOS 8.4, Debian
  // 11.6 gets Ubuntu 20.04 LTS, and SLES 12.5 gets CentOS 7.9 although SLES 15.4 gets OpenSUSE
  // 15.2.
  std::string transit_image;
  // Whether get_os_type has to consult os-release. CentOS 6.10, Debian and Ubuntu are settled by
  // the description alone, while CentOS 7 reads the file even though its description already says
  // 7.9.2009.
  bool reads_os_release;
};

// Builds the facts of an x86_64 Linux host; std::nullopt stands for a release file that does not
// exist. The result is filled by position, and the three release files share one type, so a
// swapped pair still compiles. The default C library version shows up in no expected description:
// rows that end in with-glibc pass their own.
PlatformFacts facts(std::string release, std::optional<std::string> os_release,
                    std::optional<std::string> redhat_release = std::nullopt,
                    std::optional<std::string> debian_version = std::nullopt, std::string libc = "2.28") {
  return {"Linux",
          std::move(release),
          "x86_64",
          std::move(os_release),
          std::move(redhat_release),
          std::move(debian_version),
          std::move(libc)};
}

// Returns a reference to a table that is built on the first call and lives until the process ends,
// so callers may keep references to its rows.
const std::vector<Distribution>& distributions() {
  // Rows are positional and mostly strings, so keep the field order of Distribution. Several rows
  // pin down which source wins: Oracle Linux is described as ol-7.9 from os-release although its
  // redhat-release names Red Hat, and Ubuntu ignores the "bullseye/sid" in its debian_version.
  // Debian bookworm/sid has no VERSION_ID at all and still has to yield debian-12, with "12.0" as
  // the image version.
  static const std::vector<Distribution> table = {
      {"CentOS 7",
       facts("3.10.0-1160.el7.x86_64",
             "NAME=\"CentOS Linux\"\nID=\"centos\"\nID_LIKE=\"rhel fedora\"\nVERSION_ID=\"7\"\n",
             "CentOS Linux release 7.9.2009 (Core)\n"),
       "linux-3.10.0-1160.el7.x86_64-x86_64-with-centos-7.9.2009-core", "centos-7", "CentOS", "CentOS", "7",
       "x86_64 (64bit)", "tiv#CentOS#7.9#AMD64", true},
      {"CentOS 7, os-release values unquoted",
       facts("3.10.0-1160.el7.x86_64", "ID=centos\nVERSION_ID=7\n", "CentOS Linux release 7.9.2009 (Core)\n"),
       "linux-3.10.0-1160.el7.x86_64-x86_64-with-centos-7.9.2009-core", "centos-7", "CentOS", "CentOS", "7",
       "x86_64 (64bit)", "tiv#CentOS#7.9#AMD64", true},
      {"AlmaLinux 8.6",
       facts("4.18.0-372.9.1.el8.x86_64",
             "NAME=\"AlmaLinux\"\nID=\"almalinux\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"8.6\"\n",
             "AlmaLinux release 8.6 (Sky Tiger)\n"),
       "linux-4.18.0-372.9.1.el8.x86_64-x86_64-with-redhat-8.6-sky_tiger", "almalinux-8.6", "AlmaLinux", "AlmaLinux",
       "8.6", "x86_64 (64bit)", "tiv#CentOS#8.4#AMD64", true},
      {"Rocky 9.2",
       facts("5.14.0-284.11.1.el9_2.x86_64", "ID=\"rocky\"\nID_LIKE=\"rhel centos fedora\"\nVERSION_ID=\"9.2\"\n",
             "Rocky Linux release 9.2 (Blue Onyx)\n"),
       "linux-5.14.0-284.11.1.el9_2.x86_64-x86_64-with-redhat-9.2-blue_onyx", "rocky-9.2", "Rocky Linux", "Rocky Linux",
       "9.2", "x86_64 (64bit)", "tiv#Rocky Linux#9.4#AMD64", true},
      {"Red Hat 8.4",
       facts("4.18.0-305.el8.x86_64", "ID=\"rhel\"\nID_LIKE=\"fedora\"\nVERSION_ID=\"8.4\"\n",
             "Red Hat Enterprise Linux release 8.4 (Ootpa)\n"),
       "linux-4.18.0-305.el8.x86_64-x86_64-with-redhat-8.4-ootpa", "redhat-8.4", "Redhat", "Redhat", "8.4",
       "x86_64 (64bit)", "tiv#CentOS#8.4#AMD64", true},
      {"CentOS 6.10, no os-release", facts("2.6.32-754.el6.x86_64", std::nullopt, "CentOS release 6.10 (Final)\n"),
       "linux-2.6.32-754.el6.x86_64-x86_64-with-centos-6.10-final", "centos-6.10", "CentOS", "CentOS", "6.10",
       "x86_64 (64bit)", "tiv#CentOS#6.8#AMD64", false},
      {"openEuler 22.03",
       facts("5.10.0-60.18.0.50.oe2203.x86_64",
             "NAME=\"openEuler\"\nVERSION=\"22.03 LTS\"\nID=\"openEuler\"\nVERSION_ID=\"22.03\"\n", std::nullopt,
             std::nullopt, "2.34"),
       "linux-5.10.0-60.18.0.50.oe2203.x86_64-x86_64-with-glibc2.34", "openeuler-22.03", "Others", "CentOS", "22.03",
       "x86_64 (64bit)", "tiv#CentOS#8.4#AMD64", true},
      {"SLES 15.4",
       facts("5.14.21-150400.22-default", "NAME=\"SLES\"\nVERSION_ID=\"15.4\"\nID=\"sles\"\nID_LIKE=\"suse\"\n",
             std::nullopt, std::nullopt, "2.31"),
       "linux-5.14.21-150400.22-default-x86_64-with-sles-15.4", "opensuse-15.4", "Others", "OpenSUSE", "15.4",
       "amd64 (64bit)", "tiv#OpenSUSE#15.2#AMD64", true},
      {"SLES 12 SP5",
       facts("4.12.14-122.37-default",
             "NAME=\"SLES\"\nVERSION=\"12-SP5\"\nVERSION_ID=\"12.5\"\nPRETTY_NAME=\"SUSE Linux Enterprise Server 12 "
             "SP5\"\nID=\"sles\"\n",
             std::nullopt, std::nullopt, "2.22"),
       "linux-4.12.14-122.37-default-x86_64-with-sles-12.5", "opensuse-12.5", "Others", "OpenSUSE", "12.5",
       "amd64 (64bit)", "tiv#CentOS#7.9#AMD64", true},
      {"openSUSE Leap 15.2",
       facts("5.3.18-lp152.19-default",
             "NAME=\"openSUSE Leap\"\nVERSION=\"15.2\"\nID=\"opensuse-leap\"\nID_LIKE=\"suse opensuse\"\n"
             "VERSION_ID=\"15.2\"\n",
             std::nullopt, std::nullopt, "2.26"),
       "linux-5.3.18-lp152.19-default-x86_64-with-opensuse-15.2", "opensuse-15.2", "Others", "OpenSUSE", "15.2",
       "amd64 (64bit)", "tiv#OpenSUSE#15.2#AMD64", true},
      {"Amazon Linux 2",
       facts("4.14.336-257.562.amzn2.x86_64",
             "NAME=\"Amazon Linux\"\nVERSION=\"2\"\nID=\"amzn\"\nID_LIKE=\"centos rhel fedora\"\nVERSION_ID=\"2\"\n",
             std::nullopt, std::nullopt, "2.26"),
       "linux-4.14.336-257.562.amzn2.x86_64-x86_64-with-amzn-2", "amzn-2", "Others", "CentOS", "2", "x86_64 (64bit)",
       "tiv#CentOS#7.9#AMD64", true},
      {"Oracle Linux 7.9, whose redhat-release names Red Hat",
       facts("5.4.17-2102.201.3.el7uek.x86_64",
             "NAME=\"Oracle Linux Server\"\nVERSION=\"7.9\"\nID=\"ol\"\nID_LIKE=\"fedora\"\nVERSION_ID=\"7.9\"\n",
             "Red Hat Enterprise Linux Server release 7.9 (Maipo)\n", std::nullopt, "2.17"),
       "linux-5.4.17-2102.201.3.el7uek.x86_64-x86_64-with-ol-7.9", "ol-7.9", "Others", "CentOS", "7.9",
       "x86_64 (64bit)", "tiv#CentOS#7.9#AMD64", true},
      {"Debian bookworm/sid",
       facts("6.1.0-9-amd64", "ID=debian\nVERSION_CODENAME=bookworm\n", std::nullopt, "bookworm/sid\n"),
       "linux-6.1.0-9-amd64-x86_64-with-debian-bookworm-sid", "debian-12", "Debian", "Debian", "12.0", "amd64 (64bit)",
       "tiv#Ubuntu#22.04 LTS#AMD64", false},
      {"Debian 11.6", facts("5.10.0-20-amd64", "ID=debian\nVERSION_ID=\"11\"\n", std::nullopt, "11.6\n"),
       "linux-5.10.0-20-amd64-x86_64-with-debian-11.6", "debian-11.6", "Debian", "Debian", "11.6.0", "amd64 (64bit)",
       "tiv#Ubuntu#20.04 LTS#AMD64", false},
      {"Ubuntu 20.04",
       facts("5.4.0-150-generic",
             "NAME=\"Ubuntu\"\nVERSION_ID=\"20.04\"\nID=ubuntu\nID_LIKE=debian\nVERSION_CODENAME=focal\n", std::nullopt,
             "bullseye/sid\n"),
       "linux-5.4.0-150-generic-x86_64-with-ubuntu-20.04-focal", "ubuntu-20.04", "Ubuntu", "Ubuntu", "20.04 LTS",
       "amd64 (64bit)", "tiv#Ubuntu#20.04 LTS#AMD64", false},
      {"os-release without ID",
       facts("5.10.0-1", "NAME=\"Something\"\nVERSION_ID=\"7\"\n", std::nullopt, std::nullopt, "2.17"),
       "linux-5.10.0-1-x86_64-with-glibc2.17", "-7", "Others", "CentOS", "7", "x86_64 (64bit)", "tiv#CentOS#7.9#AMD64",
       true},
      {"os-release without VERSION_ID",
       facts("4.19.90-24.4.v2101.ky10.x86_64", "NAME=\"Kylin Linux Advanced Server\"\nID=\"kylin\"\n", std::nullopt,
             std::nullopt, "2.28"),
       "linux-4.19.90-24.4.v2101.ky10.x86_64-x86_64-with-glibc2.28", "kylin-", "Others", "CentOS", "", "x86_64 (64bit)",
       "tiv#CentOS#7.9#AMD64", true},
  };
  // The reference stays valid because the table is static, not a local of this call.
  return table;
}

// Runs each row through the whole chain, so the later steps see the description the code really
// produces, not the one typed into the table. A wrong description can therefore show up as several
// failures in one row.
TEST(SourceDistributions, DescriptionOsTypeAndWhatRegistrationDerives) {
  for (const auto& d : distributions()) {
    SCOPED_TRACE(d.name);
    EXPECT_EQ(d.description, platform_description(d.facts));
    // A new probe for each row starts the read counter afresh; a shared one would carry the reads
    // of earlier rows into the check below.
    corvane_test::FixtureHostProbe host;
    host.platform_text = platform_description(d.facts);
    host.os_release_text = d.facts.os_release;
    EXPECT_EQ(d.os_type, *get_os_type(host));
    // Has to stay directly after get_os_type: the counter adds up over the life of the probe, and
    // reads made by the later calls would be counted too.
    EXPECT_EQ(d.reads_os_release, host.os_release_reads > 0);
    EXPECT_EQ(d.os_info, *get_os_info(host));
    // Compared as serialized text, so the value types count as well: the version "7" must be a
    // string, not the number 7.
    const Json expected_image = {{"os_name", d.image_name}, {"os_version", d.image_version}, {"os_arch", d.image_arch}};
    EXPECT_EQ(write_json(expected_image), write_json(*get_dstimg_property(host)));
    EXPECT_EQ(d.transit_image, *get_transvm_img(host));
  }
}

// Covers both ways to need the file: a description that names only the C library, and a CentOS 7
// one that names a release but is not enough by itself. CentOS 6.10 in the table shows the
// opposite, succeeding without os-release.
TEST(SourceDistributions, MissingOsReleaseWhereNeededIsOneClearFailure) {
  for (const std::string platform :
       {"linux-5.10.0-1-x86_64-with-glibc2.34", "linux-3.10.0-1160.el7.x86_64-x86_64-with-centos-7.9.2009-core"}) {
    corvane_test::FixtureHostProbe host;
    host.platform_text = platform;
    host.os_release_text = std::nullopt;
    const auto os_type = get_os_type(host);
    ASSERT_FALSE(os_type.ok()) << platform;
    // The full message is compared because it has to carry the platform description and tell the
    // operator what to restore.
    EXPECT_EQ(
        "cannot tell the operating system of this source: /etc/os-release is missing and the platform "
        "description (" +
            platform +
            ") does not name the release; restore /etc/os-release (with its ID= and "
            "VERSION_ID= lines) and start the agent again",
        os_type.error());
    // The transit image depends on the OS type, so the failure must pass through instead of ending
    // in some default image.
    EXPECT_FALSE(get_transvm_img(host).ok());
  }
}

TEST(IpAddress, FirstAddressWithoutWhiteSpace) {
  const std::map<std::string, std::string> cases = {
      {"10.0.0.5 172.17.0.1 \n", "10.0.0.5"},
      {"10.0.0.5\n", "10.0.0.5"},  // no space before the line feed: the address alone all the same
      {"10.0.0.5", "10.0.0.5"},
      {"fd00::2 10.0.0.5 \n", "fd00::2"},
  };
  for (const auto& [output, address] : cases) {
    corvane_test::FixtureHostProbe host;
    host.hostname_output = output;
    EXPECT_EQ(address, *get_ip_address(host)) << output;
  }
  // Output of nothing but white space must be a failure, not an empty address handed on as a
  // success.
  for (const std::string output : {"", "\n", " \n"}) {
    corvane_test::FixtureHostProbe host;
    host.hostname_output = output;
    const auto address = get_ip_address(host);
    ASSERT_FALSE(address.ok());
    EXPECT_EQ(
        "`hostname -I` printed no address: this machine has no network address the console could reach; "
        "configure its network and start the agent again",
        address.error());
  }
}

TEST(MacAddress, SixLowerCasePairsWithLeadingZeros) {
  corvane_test::FixtureHostProbe host;
  // Mixes upper-case hex and small values on purpose: 0xBC must print as bc, and 0x00 and 0x01 as
  // two digits each.
  host.node = {0x0a, 0xBC, 0x00, 0x01, 0xfe, 0x7f};
  EXPECT_EQ("0a:bc:00:01:fe:7f", get_mac_address(host));
}

// An empty variable counts as unset, so LOGNAME="" falls through to USER. The account name is used
// only when no variable gives a name, and without that either the result is empty.
TEST(LoginName, FirstNonEmptyVariableThenTheAccount) {
  using Environment = std::map<std::string, std::string>;
  const std::vector<std::pair<Environment, std::optional<std::string>>> cases = {
      {{{"LOGNAME", "alice"}, {"USER", "bob"}}, "alice"},
      {{{"LOGNAME", ""}, {"USER", "bob"}, {"USERNAME", "carol"}}, "bob"},
      {{{"LNAME", "dave"}, {"USERNAME", "carol"}}, "dave"},
      {{{"USERNAME", "carol"}}, "carol"},
      {{}, "root"},
  };
  for (const auto& [environment, expected] : cases) {
    // Imitates getenv, with a null pointer for an unset name. The returned pointers refer to
    // strings inside the map, which outlives the call.
    const auto getenv = [&environment](const char* name) -> const char* {
      const auto it = environment.find(name);
      return it == environment.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(expected, choose_login_name(getenv, "root"));
  }
  EXPECT_EQ(std::nullopt, choose_login_name([](const char*) -> const char* { return nullptr; }, std::nullopt));
}

// Checks only properties that hold on whichever Linux machine runs the tests, since the actual
// values are unknown.
TEST(RealHost, DescribesThisMachine) {
  RealProcessRunner processes;
  RealHostProbe host(processes, std::nullopt);
  const std::string platform = host.platform();
  EXPECT_TRUE(platform.starts_with("linux-")) << platform;
  EXPECT_NE(std::string::npos, platform.find("-with-")) << platform;
  // An absent CPU count becomes 0 here and so fails the check.
  EXPECT_GE(get_cpu(host).value_or(0), 1);
  EXPECT_GT(get_memory(host), 1 << 20);
  const std::string mac = get_mac_address(host);
  // Six two-digit pairs and five colons make 17 characters.
  EXPECT_EQ(17u, mac.size()) << mac;
}

TEST(HostLibc, VersionAsGetconfOrTheLibraryItselfPrintsIt) {
  EXPECT_EQ("2.17", libc_version_of("glibc 2.17"));
  EXPECT_EQ("2.17", libc_version_of(
                        "GNU C Library (GNU libc) stable release version 2.17, by Roland McGrath et al.\nCopyright"));
  // The package suffix "-9+deb12u4" and the full stop at the end must both be left out of the
  // version.
  EXPECT_EQ("2.36", libc_version_of("GNU C Library (Debian GLIBC 2.36-9+deb12u4) stable release version 2.36.\n"));
  // The digits in "x86_64" must not be taken for a version.
  EXPECT_EQ(std::nullopt, libc_version_of("musl libc (x86_64)"));
  EXPECT_EQ(std::nullopt, libc_version_of(""));
}

// The description carries the C library the host's programs run with,
// which `getconf` reports: here a getconf first on PATH says 2.17.
TEST(HostLibc, TakenFromTheHostsGetconf) {
  corvane_test::WorkDir bin;
  // The script answers only for GNU_LIBC_VERSION; with another argument it prints nothing and
  // exits with a failure status.
  bin.write("getconf", "#!/bin/sh\n[ \"$1\" = GNU_LIBC_VERSION ] && echo 'glibc 2.17'\n");
  // Without the execute permission the PATH search would pass over this script and find the
  // machine's own getconf.
  std::filesystem::permissions(bin.path() / "getconf", std::filesystem::perms::owner_all);
  // Copied into a string because the pointer from getenv may not survive the setenv below.
  const std::string old_path = std::getenv("PATH");
  setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  RealProcessRunner processes;
  RealHostProbe host(processes, std::nullopt);
  const std::string version = host.host_libc_version();
  // Restored before the check, so that later tests in this process search the usual directories
  // again.
  setenv("PATH", old_path.c_str(), 1);
  EXPECT_EQ("2.17", version);
}

}  // namespace
}  // namespace norvoqel
