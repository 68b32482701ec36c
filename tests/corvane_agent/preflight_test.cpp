/*
 * Pins down what the agent's self-check reports before a migration, down to the wording. Each
 * check takes facts already gathered, such as a probe answer, a program's captured output, a file
 * mode or free bytes, and turns them into one or more CheckLine values with a verdict, a subject,
 * a text and details. Those lines then go to the formatter, the summary and the exit status, which
 * are tested here as well. The expected texts are mostly fragments, so wording around them may
 * change, while the full strings compared with EXPECT_EQ must match exactly. Command-line mode
 * selection and finding the installed directory are covered too, the latter against a small tree
 * of real files.
 */
#include "corvane_agent/preflight.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvane_agent/command_line.h"
#include "corvane_agent/install_dir.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

using norvoqel::fail;
using norvoqel::ProbeAnswer;
using norvoqel::Result;

// The two endpoints differ in scheme, which is what decides whether a CA bundle matters and
// whether an answer is described as coming over verified TLS.
const norvoqel::Endpoint PLAIN{norvoqel::HTTP, "10.0.0.5", 8080};
const norvoqel::Endpoint TLS{norvoqel::HTTPS, "console.example", 443};

// Keeps the order of the lines, so one comparison with the result checks how many lines a check
// gave, their order and how severe each one is.
std::vector<Verdict> verdicts_of(const std::vector<CheckLine>& lines) {
  std::vector<Verdict> verdicts;
  for (const auto& line : lines) verdicts.push_back(line.verdict);
  return verdicts;
}

TEST(CommandLine, OnlyCheckVersionHelpAndStatusChooseAModeAndTheFirstOfThemWins) {
  // Words must match in full and unknown ones are skipped: "--checks" does not count as "--check",
  // and "--chek" is passed over so that "--status" decides. With two known words the earlier one
  // wins, so "--help --check" gives help. An empty list, or one with no known word, means a normal
  // run.
  const std::pair<std::vector<std::string_view>, Mode> cases[] = {
      {{}, Mode::run},
      {{"extra", "words", "-v", "--checks"}, Mode::run},
      {{"--check"}, Mode::check},
      {{"x", "--version"}, Mode::version},
      {{"--help", "--check"}, Mode::help},
      {{"--chek", "--status"}, Mode::status},
  };
  for (const auto& [arguments, mode] : cases) EXPECT_EQ(mode, mode_of(arguments)) << arguments.size();
}

TEST(PreflightFormat, VerdictSubjectTextAndIndentedDetailsAndAFailureMakesStatusOne) {
  const CheckLine layout{Verdict::ok, "disk layout", "2 rows", {"/dev/vda 1 /dev/vda 1 disk none null", "row 2"}};
  // The verdict is padded to eight columns, the width of "WARNING" plus a space, so subjects line
  // up. Details go on lines of their own, indented by ten spaces, and the text ends without a line
  // feed, which is left to the caller.
  EXPECT_EQ("OK      disk layout: 2 rows\n          /dev/vda 1 /dev/vda 1 disk none null\n          row 2",
            format_check_line(layout));
  EXPECT_EQ("WARNING clock: off", format_check_line({Verdict::warning, "clock", "off", {}}));
  // A warning alone keeps the status at 0; it takes at least one failure to make it 1.
  EXPECT_EQ(0, preflight_status({layout, {Verdict::warning, "clock", "off", {}}}));
  EXPECT_EQ(1, preflight_status({layout, {Verdict::fail, "rsync", "missing", {}}}));
}

TEST(PreflightConfiguration, KeysEndpointAndWhoMayReadTheSecret) {
  // The host has no port on purpose: the expected text shows 443, filled in from the https scheme.
  const AccessConfig good{"AKID", "the-secret", "https://console.example"};
  struct Case {
    const char* name;
    Result<AccessConfig> access;
    std::optional<mode_t> mode;
    std::vector<Verdict> verdicts;
    std::string first_text_part;
  };
  // An access that could not be read, or a host that cannot be parsed, gives a single failure. A
  // usable one gives an ok line first, and a file mode open to others adds a warning after it
  // instead of replacing it.
  const Case cases[] = {
      {"all good", good, 0600, {Verdict::ok}, "names the console https://console.example:443 and the access key AKID"},
      {"readable by others", good, 0644, {Verdict::ok, Verdict::warning}, "https://console.example:443"},
      {"a key missing",
       fail("configuration file ./user_cfg.json lacks the text key \"sk\""),
       0600,
       {Verdict::fail},
       "lacks the text key \"sk\""},
      {"a bad port",
       AccessConfig{"AKID", "the-secret", "console.example:http"},
       0600,
       {Verdict::fail},
       "\"host\" is not address[:port]"},
      {"a scheme of another protocol",
       AccessConfig{"AKID", "the-secret", "ftp://console.example"},
       0600,
       {Verdict::fail},
       "Unsupported protocol"},
      {"no address", AccessConfig{"AKID", "the-secret", "https://:8443"}, 0600, {Verdict::fail}, "names no address"},
  };
  for (const Case& c : cases) {
    const auto lines = check_configuration(c.access, c.mode);
    EXPECT_EQ(c.verdicts, verdicts_of(lines)) << c.name;
    // Stops the test here if there are no lines, since the next statement reads lines[0].
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_NE(std::string::npos, lines[0].text.find(c.first_text_part)) << c.name << ": " << lines[0].text;
    // The secret key must not show up in any line, whatever the verdict, because this output may
    // be shown on a terminal or passed on. The access key is not secret and may be named.
    for (const auto& line : lines) EXPECT_EQ(std::string::npos, line.text.find("the-secret")) << c.name;
  }
  // Read permission for the group alone, 0640, is already enough for the warning. Index 1 relies
  // on the configuration line coming first.
  EXPECT_NE(std::string::npos, check_configuration(good, 0640)[1].text.find("(mode 0640); chmod 600 user_cfg.json"));
}

TEST(PreflightConsole, AnyAnswerShowsTheConsoleReachableAndAFailureSaysWhatToCheck) {
  // An error status such as 404 still proves that the address, the port and, for https, the
  // certificate work, so it counts as reachable.
  EXPECT_EQ(Verdict::ok, check_console(TLS, ProbeAnswer{404, std::nullopt}).verdict);
  EXPECT_EQ("https://console.example:443 answered (HTTP 404) over verified TLS",
            check_console(TLS, ProbeAnswer{404, std::nullopt}).text);
  EXPECT_EQ("http://10.0.0.5:8080 answered (HTTP 200)", check_console(PLAIN, ProbeAnswer{200, std::nullopt}).text);

  // The two failures must lead to different advice: a certificate problem points to trust on this
  // machine, a refused connection to the address in the configuration.
  const CheckLine untrusted = check_console(TLS, fail("SSLError: SSL certificate problem: unable to get local issuer"));
  EXPECT_EQ(Verdict::fail, untrusted.verdict);
  EXPECT_NE(std::string::npos, untrusted.text.find("certificate is not trusted here")) << untrusted.text;
  const CheckLine refused = check_console(PLAIN, fail("ConnectionError: Couldn't connect to server"));
  EXPECT_NE(std::string::npos, refused.text.find("check the address in user_cfg.json")) << refused.text;
}

TEST(PreflightTrustStore, OnlyTlsNeedsABundle) {
  // The flag beside the path is false in all three calls, so here the verdict depends on the
  // scheme and on whether a bundle path was found.
  EXPECT_EQ(Verdict::ok, check_trust_store(PLAIN, {std::nullopt, false}).verdict);
  EXPECT_EQ(Verdict::fail, check_trust_store(TLS, {std::nullopt, false}).verdict);
  const CheckLine rhel = check_trust_store(TLS, {"/etc/pki/tls/certs/ca-bundle.crt", false});
  EXPECT_EQ(Verdict::ok, rhel.verdict);
  EXPECT_NE(std::string::npos, rhel.text.find("/etc/pki/tls/certs/ca-bundle.crt"));
}

TEST(PreflightClock, TheDistanceFromTheConsolesDateAgainstTheSignaturesValidity) {
  constexpr char DATE[] = "Thu, 17 Dec 2026 08:00:00 GMT";
  // The same moment as DATE in seconds since the epoch, so each case below can give the local
  // clock as an offset from it. Change both together.
  constexpr double CONSOLE = 1797494400;  // DATE
  struct Case {
    const char* name;
    Result<ProbeAnswer> answer;
    double local;
    Verdict verdict;
    std::string text_part;
  };
  // The limits are tested from both sides: 60 s is still ok and 61 s warns, 1799 s warns and 1800
  // s fails. For CONSOLE - 61 the difference is -61, reported as "61 s behind". The extra 0.4 s
  // must not matter, as a Date header has whole seconds only. Without a readable date there is
  // nothing to compare, which is a warning and not a failure.
  const Case cases[] = {
      {"same second", ProbeAnswer{404, DATE}, CONSOLE + 0.4, Verdict::ok, "agrees with the console's"},
      {"a minute ahead", ProbeAnswer{404, DATE}, CONSOLE + 60, Verdict::ok, "is 60 s ahead"},
      {"over a minute behind", ProbeAnswer{404, DATE}, CONSOLE - 61, Verdict::warning, "is 61 s behind"},
      {"just inside the validity", ProbeAnswer{404, DATE}, CONSOLE + 1799, Verdict::warning, "1799 s ahead"},
      {"at the validity", ProbeAnswer{404, DATE}, CONSOLE - 1800, Verdict::fail, "refuses every request"},
      {"a day off", ProbeAnswer{404, DATE}, CONSOLE + 86400, Verdict::fail, "86400 s ahead"},
      {"no Date", ProbeAnswer{404, std::nullopt}, CONSOLE, Verdict::warning, "no Date header"},
      {"an unreadable Date", ProbeAnswer{404, "yesterday"}, CONSOLE, Verdict::warning, "cannot be read"},
      {"no answer", fail("ConnectionError: refused"), CONSOLE, Verdict::warning, "did not answer"},
  };
  for (const Case& c : cases) {
    const CheckLine line = check_clock(c.answer, c.local);
    EXPECT_EQ(c.verdict, line.verdict) << c.name;
    EXPECT_NE(std::string::npos, line.text.find(c.text_part)) << c.name << ": " << line.text;
  }
}

TEST(PreflightPrograms, RsyncNeedsThreeOneAndEveryProgramNamesItsPackage) {
  // Stands for a program that ran, printed the given text and exited with status 0, so the verdict
  // hangs on the text alone.
  const auto run = [](std::string output) {
    return Result<norvoqel::CapturedRun>(norvoqel::CapturedRun{std::move(output), "", 0});
  };
  struct Case {
    const char* name;
    std::optional<std::string> path;
    Result<norvoqel::CapturedRun> version;
    Verdict verdict;
    std::string text_part;
  };
  // The version has to come from the number after "rsync version", with one or two spaces between
  // the words, and not from the protocol number. In the openrsync line "version 29" belongs to the
  // protocol; taking it as the program's version would let it pass as newer than 3.1.
  const Case cases[] = {
      {"Debian 12", "/usr/bin/rsync", run("rsync  version 3.2.7  protocol version 31\nCopyright\n"), Verdict::ok,
       "/usr/bin/rsync 3.2.7"},
      {"CentOS 7", "/usr/bin/rsync", run("rsync  version 3.1.2  protocol version 31\n"), Verdict::ok, "3.1"},
      {"CentOS 6", "/usr/bin/rsync", run("rsync  version 3.0.6  protocol version 30\n"), Verdict::fail,
       "3.0.6 is too old: the agent needs 3.1 or newer"},
      {"older spacing", "/usr/bin/rsync", run("rsync version 2.6.9  protocol version 29\n"), Verdict::fail, "too old"},
      {"a stranger", "/usr/bin/rsync", run("openrsync: protocol version 29\n"), Verdict::fail, "printed no version"},
      {"missing", std::nullopt, fail("not found"), Verdict::fail,
       "not found in PATH; the copy needs it: install rsync"},
  };
  for (const Case& c : cases) {
    const CheckLine line = check_rsync(c.path, c.version);
    EXPECT_EQ(c.verdict, line.verdict) << c.name;
    EXPECT_NE(std::string::npos, line.text.find(c.text_part)) << c.name << ": " << line.text;
  }
  EXPECT_EQ(Verdict::ok, check_program("lsblk", "/usr/bin/lsblk").verdict);
  // The program's name is looked up to find the package that provides it, as lsblk comes from
  // util-linux. For scp the package name depends on the distribution, so the text names the family
  // with it.
  EXPECT_EQ("not found in PATH; install util-linux", check_program("lsblk", std::nullopt).text);
  EXPECT_NE(std::string::npos, check_program("scp", std::nullopt).text.find("openssh-clients (RHEL"));
}

TEST(PreflightDiskLayout, RowsTheRootAndEveryLeftOutVolume) {
  const auto run = [](std::string output, std::string errors, int status = 0) {
    return Result<norvoqel::CapturedRun>(norvoqel::CapturedRun{std::move(output), std::move(errors), status});
  };
  // Each row holds the disk and its size, then the device with its own size, kind, file system and
  // mount point. A disk's own row repeats its name and has "none" and "null" where there is no
  // file system or mount point.
  constexpr char PLAIN_ROWS[] =
      "/dev/vda 10737418240 /dev/vda 10737418240 disk none null\n"
      "/dev/vda 10737418240 /dev/vda1 10736369664 part xfs /\n";
  constexpr char RHEL_LVM_ROWS[] =
      "/dev/sda 21474836480 /dev/sda 21474836480 disk none null\n"
      "/dev/sda 21474836480 /dev/sda1 1073741824 part xfs /boot\n"
      "/dev/sda 21474836480 /dev/sda2 20400046080 part LVM2_member null\n";
  // The script's notes arrive on its error stream, apart from the rows, and with exit status 0
  // they are remarks, not a failure.
  constexpr char LVM_NOTES[] =
      "get_diskstruct.sh: left out centos-root (lvm, mounted at /): a stacked volume\n"
      "get_diskstruct.sh: left out centos-swap (lvm): a stacked volume\n";
  {
    const auto lines = check_disk_layout(run(PLAIN_ROWS, ""));
    EXPECT_EQ((std::vector{Verdict::ok, Verdict::ok}), verdicts_of(lines));
    EXPECT_EQ("2 rows registered, 1 of them disks", lines[0].text);
    EXPECT_EQ((std::vector<std::string>{"/dev/vda 10737418240 /dev/vda 10737418240 disk none null",
                                        "/dev/vda 10737418240 /dev/vda1 10736369664 part xfs /"}),
              lines[0].details);
    EXPECT_EQ("/ is /dev/vda1 (xfs) on /dev/vda", lines[1].text);
  }
  {
    const auto lines = check_disk_layout(run(RHEL_LVM_ROWS, LVM_NOTES));
    // One ok for the rows, one warning because no row is mounted at /, and one for each of the two
    // volumes left out.
    EXPECT_EQ((std::vector{Verdict::ok, Verdict::warning, Verdict::warning, Verdict::warning}), verdicts_of(lines));
    EXPECT_NE(std::string::npos, lines[1].text.find("a root on LVM, RAID or opened LUKS is flattened into a plain "
                                                    "partition of its disk, but this root lies on another kind"));
    EXPECT_EQ(
        "get_diskstruct.sh: left out centos-root (lvm, mounted at /): a stacked volume; the migration does "
        "not carry it",
        lines[2].text);
    EXPECT_EQ("left out", lines[3].subject);
  }
  {
    // The disk script flattens a root on LVM into a partition row of its
    // disk; an encrypted volume fails as the start refuses it, unless the
    // configuration allows copying it decrypted.
    constexpr char FLATTENED_ROWS[] =
        "/dev/sda 21474836480 /dev/sda 21474836480 disk none null\n"
        "/dev/sda 21474836480 /dev/sda1 1073741824 part xfs /boot\n"
        "/dev/sda 21474836480 /dev/mapper/rl-root 20400046080 part xfs /\n";
    const auto lines = check_disk_layout(run(FLATTENED_ROWS, ""));
    EXPECT_EQ((std::vector{Verdict::ok, Verdict::ok}), verdicts_of(lines));
    EXPECT_EQ(
        "/ is /dev/mapper/rl-root (xfs), flattened onto /dev/sda: the destination gets it as a plain partition of "
        "that disk, without its LVM, RAID or encryption layers",
        lines[1].text);
    // An encrypted volume is reported by a note with its device and mount point; the rows
    // themselves look the same as for an unencrypted one.
    const std::string encrypted = "get_diskstruct.sh: encrypted: /dev/mapper/rl-root /\n";
    const auto refused = check_disk_layout(run(FLATTENED_ROWS, encrypted));
    EXPECT_EQ((std::vector{Verdict::ok, Verdict::ok, Verdict::fail}), verdicts_of(refused));
    // The expected text comes from the function that words the refusal, so the check and the
    // refusal cannot drift apart. Dereferencing the result requires that this note does lead to a
    // refusal.
    EXPECT_EQ(*disk_struct_refusal(0, parse_disk_struct_notes(encrypted), false), refused[2].text);
    const auto allowed = check_disk_layout(run(FLATTENED_ROWS, encrypted), true);
    EXPECT_EQ((std::vector{Verdict::ok, Verdict::ok, Verdict::warning}), verdicts_of(allowed));
    EXPECT_EQ(
        "['/dev/mapper/rl-root /'] are copied decrypted, as user_cfg.json allows: on the destination their data is "
        "no longer encrypted at rest",
        allowed[2].text);
  }
  // No rows is a failure even when the script exits with 0. When the script fails or cannot be
  // started, a single failure is reported, with the status and error output where there are any,
  // and nothing is said about the root.
  EXPECT_EQ((std::vector{Verdict::fail, Verdict::warning}), verdicts_of(check_disk_layout(run("", ""))));
  const auto failed_script = check_disk_layout(run("", "lsblk: command not found\n", 127));
  EXPECT_EQ((std::vector{Verdict::fail}), verdicts_of(failed_script));
  EXPECT_NE(std::string::npos, failed_script[0].text.find("status 127: lsblk: command not found"));
  EXPECT_EQ((std::vector{Verdict::fail}), verdicts_of(check_disk_layout(fail("bash: not found"))));
}

TEST(PreflightSummary, CountsChecksWarningsAndFailures) {
  const std::vector<CheckLine> lines = {{Verdict::ok, "a", "", {}},
                                        {Verdict::warning, "b", "", {}},
                                        {Verdict::fail, "c", "", {}},
                                        {Verdict::warning, "d", "", {}}};
  // The first number counts every line, including those with warnings and failures, and the plural
  // is kept even for one: "1 failures".
  EXPECT_EQ("4 checks, 2 warnings, 1 failures", preflight_summary(lines));
  EXPECT_EQ("0 checks, 0 warnings, 0 failures", preflight_summary({}));
}

// The installed layout: the launcher beside lib/, which holds the program
// and the loader that runs it.
TEST(InstalledDir, IsTheLaunchersDirectoryOfAProgramInItsLib) {
  corvane_test::WorkDir dir;
  // The files are empty because their presence and place are what is tested, not their content.
  dir.write("opt/lib/corvane-agent.bin", "");
  dir.write("opt/lib/ld-linux-x86-64.so.2", "");
  dir.write("opt/corvane-agent", "");
  dir.write("build/corvane-agent", "");
  const auto root = dir.path();
  // When the loader is started with the program as its argument, Linux reports the loader as the
  // running executable, so either path has to lead to the same directory.
  EXPECT_EQ(root / "opt", installed_dir(root / "opt/lib/ld-linux-x86-64.so.2"));
  EXPECT_EQ(root / "opt", installed_dir(root / "opt/lib/corvane-agent.bin"));
  EXPECT_EQ(std::nullopt, installed_dir(root / "build/corvane-agent"));
  dir.write("other/lib/corvane-agent.bin", "");  // no launcher beside lib/
  EXPECT_EQ(std::nullopt, installed_dir(root / "other/lib/corvane-agent.bin"));
}

TEST(PreflightPlaces, FreeSpaceAccountWorkingDirectoryAndKeys) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  // All places share one line, and the worst of them sets its verdict: 64 MiB under /root/.ssh
  // passes, while 63 MiB turns the whole line into a warning though the other place has 2 GiB. At
  // 512 KiB the check fails. A place whose free space cannot be read only warns.
  EXPECT_EQ(Verdict::ok, check_free_space({{"/opt/corvane-agent", 2048 * MiB}, {"/root/.ssh", 64 * MiB}}).verdict);
  EXPECT_EQ("/opt/corvane-agent: 2.0 GiB free", check_free_space({{"/opt/corvane-agent", 2048 * MiB}}).text);
  EXPECT_EQ(Verdict::warning, check_free_space({{"/opt/corvane-agent", 2048 * MiB}, {"/root/.ssh", 63 * MiB}}).verdict);
  EXPECT_EQ(Verdict::fail, check_free_space({{"/opt/corvane-agent", 512 * 1024}}).verdict);
  EXPECT_EQ(Verdict::warning, check_free_space({{"/root/.ssh", fail("Permission denied")}}).verdict);

  EXPECT_EQ(Verdict::ok, check_root(0).verdict);
  EXPECT_EQ(Verdict::fail, check_root(1000).verdict);

  // The second argument is the error from trying to write there, if any, and the third lists the
  // installed files that were not found.
  EXPECT_EQ(Verdict::ok, check_work_dir("/opt/corvane-agent", std::nullopt, {}).verdict);
  EXPECT_EQ("/opt/corvane-agent cannot be written (Read-only file system): the agent keeps its state file there",
            check_work_dir("/opt/corvane-agent", "Read-only file system", {}).text);
  EXPECT_EQ(
      "/opt/corvane-agent lacks VERSION, get_diskstruct.sh: run corvane-agent from its installed directory (where its "
      "launcher and user_cfg.json are, such as /opt/corvane-agent), or install the agent again",
      check_work_dir("/opt/corvane-agent", std::nullopt, {"VERSION", "get_diskstruct.sh"}).text);

  // The first flag stands for the public key file and the second for the private one, as
  // private_only shows.
  const norvoqel::SshKeyFiles none{"/root/.ssh", false, false};
  const norvoqel::SshKeyFiles both{"/root/.ssh", true, true};
  const norvoqel::SshKeyFiles private_only{"/root/.ssh", false, true};
  EXPECT_NE(std::string::npos, check_ssh_keys(none, std::nullopt).text.find("makes a new RSA 2048 key pair"));
  EXPECT_NE(std::string::npos, check_ssh_keys(both, std::nullopt).text.find("/root/.ssh/id_rsa.pub is registered"));
  // With only the private key present, the second argument carries the attempt to derive the
  // public key from it. Success is enough for ok; a passphrase makes it fail. In the other cases
  // there is nothing to derive, hence nullopt.
  EXPECT_EQ(Verdict::ok, check_ssh_keys(private_only, Result<std::string>("ssh-rsa AAAA check\n")).verdict);
  EXPECT_EQ(Verdict::fail,
            check_ssh_keys(private_only, Result<std::string>(fail("/root/.ssh/id_rsa has a passphrase"))).verdict);
  EXPECT_EQ(Verdict::fail, check_ssh_keys(fail("/root/.ssh is writable by other accounts"), std::nullopt).verdict);
}

}  // namespace
}  // namespace corvane_agent
