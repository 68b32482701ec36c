#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>

#include "corvane_agent/agent.h"
#include "corvane_agent/utils.h"
#include "support/agent_harness.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

// Runs of spaces are not merged: "a  b" has an empty middle field and "c " an empty last one. An
// empty line is a row with one empty field, while empty text gives no rows at all.
TEST(DiskStructRows, SplitAtEverySingleSpace) {
  EXPECT_EQ((std::vector<DiskRow>{{"/dev/vda", "100", "/dev/vda1", "50", "part", "xfs", "/"},
                                  {"a", "", "b"},
                                  {"c", ""},
                                  {""},
                                  {"last", "line"}}),
            parse_disk_struct_rows("/dev/vda 100 /dev/vda1 50 part xfs /\na  b\nc \n\nlast line"));
  EXPECT_TRUE(parse_disk_struct_rows("").empty());
}

// Processes are really started here, so the scripts the tests write do run; the clock is virtual
// and the log is captured.
class StartupTest : public ::testing::Test {
 protected:
  // Gives back the status of one whole start. A test may call it several times, since the runtime
  // and agent are new each time while the directory, clock and log carry over.
  int run_agent() {
    Runtime::catch_termination_signals();
    Runtime runtime(clock_);
    norvoqel::RealProcessRunner processes;
    norvoqel::RealHostProbe host(processes, std::nullopt);
    AgentEnvironment environment{
        runtime, processes, dir_.path(), std::nullopt, host, steps_, corvane_test::real_console(clock_)};
    // Declared outside the run but filled inside it, so that an exit thrown while the agent is
    // built also becomes the status. As the last local it is destroyed first, before the runtime
    // and the environment it was given.
    std::optional<Agent> agent;
    return runtime.run([&] {
      agent.emplace(environment);
      agent->run();
    });
  }

  corvane_test::WorkDir dir_;
  corvane_test::VirtualClock clock_;
  corvane_test::LogCapture log_;
  std::vector<std::string> transcript_;  // the steps are never reached
  // Members are built in the order of declaration, so the transcript has to stand above the steps
  // that are given it.
  corvane_test::ScriptedSteps steps_{transcript_};
};

// A configuration or VERSION file that cannot be used ends the start-up with
// status 1 and one ERROR line. The line names the file and the place of the
// fault, never the text around it: that can be the secret key.
TEST_F(StartupTest, StartUpFailuresEndWithOneLineThatNeverQuotesTheConfiguration) {
  const struct {
    std::optional<std::string> content;  // nullopt: no configuration file; empty: a directory in its place
    std::string line;
  } cases[] = {
      {std::nullopt,
       "ERROR - configuration file ./user_cfg.json is missing or unreadable (cannot read user_cfg.json: No such file "
       "or directory); create it with \"host\", \"ak\" and \"sk\""},
      {"{\"host\": ",
       "ERROR - configuration file ./user_cfg.json is not valid JSON (error at line 1, column 10); "
       "correct it and start the agent again"},
      {"{\"host\": \"h\",\n \"sk\": \"s3cr3t-KEY\" \"ak\": \"a\"}",
       "ERROR - configuration file ./user_cfg.json is not valid JSON (error at line 2, column 24); correct it and "
       "start the agent again"},
      {"",
       "ERROR - configuration file ./user_cfg.json is missing or unreadable (cannot read user_cfg.json: Is a "
       "directory); create it with \"host\", \"ak\" and \"sk\""},
      // A usable configuration, and no VERSION beside it.
      {R"({"host": "127.0.0.1:9", "ak": "a", "sk": "s"})", "ERROR - cannot read VERSION: No such file or directory"},
  };
  for (const auto& c : cases) {
    // The case before may have left a file or a directory under this name; remove_all clears
    // either one and accepts that nothing is there.
    std::filesystem::remove_all(dir_.path() / "user_cfg.json");
    if (c.content && c.content->empty()) {
      std::filesystem::create_directory(dir_.path() / "user_cfg.json");
    } else if (c.content) {
      dir_.write("user_cfg.json", *c.content);
    }
    // The log runs on through all the cases, so the lines of this start are those after the count
    // taken here.
    const size_t earlier = log_.lines().size();
    EXPECT_EQ(1, run_agent());
    EXPECT_EQ(std::vector<std::string>{c.line},
              std::vector<std::string>(log_.lines().begin() + static_cast<long>(earlier), log_.lines().end()))
        << c.content.value_or("(no file)");
  }
}

TEST(SyntaxErrorPosition, LineAndColumnOfTheFirstFault) {
  const struct {
    std::string text;
    std::optional<TextPosition> position;
  } cases[] = {
      {R"({"a": 1})", std::nullopt},         {"", TextPosition{1, 1}},
      {"{\"a\": tru}", TextPosition{1, 10}}, {"{\n  \"a\": 1,\n  \"b\" 2\n}", TextPosition{3, 7}},
      {"{\"a\": 1} x", TextPosition{1, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.position, syntax_error_position(c.text)) << c.text;
  }
}

// The script runs and its row is logged before the missing key is noticed, which fixes the order
// of the four lines. The version line keeps the line break read from VERSION.
TEST_F(StartupTest, ConfigurationWithoutSecretKeyStopsBeforeRegistering) {
  dir_.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "a"})");
  dir_.write("VERSION", "0.1.0\n");
  dir_.write("get_diskstruct.sh", "echo '/dev/vda 10 /dev/vda1 9 part xfs /'\n");
  EXPECT_EQ(1, run_agent());
  const auto& lines = log_.lines();
  // This must stop the test on a mismatch, because the lines below are read by index.
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("INFO - agent version:0.1.0\n", lines[0]);
  // The rest of this line depends on the machine that runs the test, so just the fixed part is
  // looked for.
  EXPECT_NE(std::string::npos, lines[1].find("INFO - migrate souce platform:linux-"));
  EXPECT_EQ("INFO - [agent]self.disk_part_info[0]: ['/dev/vda', '10', '/dev/vda1', '9', 'part', 'xfs', '/']", lines[2]);
  EXPECT_NE(std::string::npos, lines[3].find("ERROR - configuration file ./user_cfg.json lacks the text key \"sk\""));
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores, as GoogleTest requires.
struct DiskStructCase {
  std::string name;
  std::string script;
  std::vector<std::string> lines;  // what follows the platform line
};

class SystemDiskWarningTest : public StartupTest, public ::testing::WithParamInterface<DiskStructCase> {};

const std::string SYSTEM_DISK_WARNING =
    "WARNING - the system disk cannot be described: no disk or partition is mounted at / (get_diskstruct.sh printed "
    "no row for it), so the migration will not carry the root file system";
// The configuration in these cases lacks the key on purpose. This line as the last one shows that
// the start passed the disk checks and went no further.
const std::string NO_SECRET_KEY =
    "ERROR - configuration file ./user_cfg.json lacks the text key \"sk\"; add it and start the agent again";

// The rows are read and logged; the start-up stops before registering for
// want of a secret key.
TEST_P(SystemDiskWarningTest, OneWarningWhenNoRowIsMountedAtRoot) {
  dir_.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "a"})");
  dir_.write("VERSION", "0.1.0\n");
  dir_.write("get_diskstruct.sh", GetParam().script);
  EXPECT_EQ(1, run_agent());
  const auto& lines = log_.lines();
  // Version and platform make up the first two lines. Without this check the range below could
  // begin past the end of the log.
  ASSERT_LE(2u, lines.size());
  EXPECT_EQ(GetParam().lines, std::vector<std::string>(lines.begin() + 2, lines.end()));
}

// A root on a partition or on a whole disk gives no warning. With LVM the member's mount field is
// null and the other row is at /boot, so no row is at / and the warning follows. A row that holds
// just "/" does not count, since its mount field is missing. The script's error output is logged
// before the rows. The two cases that end on a volume have no line about the secret key, because
// that check comes later.
INSTANTIATE_TEST_SUITE_P(
    Rows, SystemDiskWarningTest,
    ::testing::Values(
        DiskStructCase{
            "RootOnAPartition",
            "echo '/dev/sda 10 /dev/sda 10 disk none null'\n"
            "echo '/dev/sda 10 /dev/sda1 9 part xfs /'\n",
            {"INFO - [agent]self.disk_part_info[0]: ['/dev/sda', '10', '/dev/sda', '10', 'disk', 'none', "
             "'null']",
             "INFO - [agent]self.disk_part_info[1]: ['/dev/sda', '10', '/dev/sda1', '9', 'part', 'xfs', '/']",
             NO_SECRET_KEY}},
        DiskStructCase{
            "RootOnAWholeDisk",
            "echo '/dev/vdc 10 /dev/vdc 10 disk ext4 /'\n",
            {"INFO - [agent]self.disk_part_info[0]: ['/dev/vdc', '10', '/dev/vdc', '10', 'disk', 'ext4', '/']",
             NO_SECRET_KEY}},
        DiskStructCase{"RootOnLvm",
                       "echo '/dev/sda 10 /dev/sda1 1 part xfs /boot'\n"
                       "echo '/dev/sda 10 /dev/sda2 9 part LVM2_member null'\n",
                       {"INFO - [agent]self.disk_part_info[0]: ['/dev/sda', '10', '/dev/sda1', '1', 'part', 'xfs', "
                        "'/boot']",
                        "INFO - [agent]self.disk_part_info[1]: ['/dev/sda', '10', '/dev/sda2', '9', 'part', "
                        "'LVM2_member', 'null']",
                        SYSTEM_DISK_WARNING, NO_SECRET_KEY}},
        DiskStructCase{"NoRows", "exit 0\n", {SYSTEM_DISK_WARNING, NO_SECRET_KEY}},
        // The script's notes become log lines; a volume it cannot place, or
        // an encrypted one the operator did not allow to arrive decrypted,
        // ends the start before registering.
        DiskStructCase{
            "AVolumeThatCannotBePlaced",
            "echo '/dev/sda 10 /dev/sda1 9 part xfs /'\n"
            "echo 'get_diskstruct.sh: cannot place: /dev/mapper/data-lv (lvm, xfs at /srv): no disk' >&2\n"
            "exit 3\n",
            {"WARNING - get_diskstruct.sh: cannot place: /dev/mapper/data-lv (lvm, xfs at /srv): no disk",
             "INFO - [agent]self.disk_part_info[0]: ['/dev/sda', '10', '/dev/sda1', '9', 'part', 'xfs', '/']",
             "ERROR - get_diskstruct.sh cannot place the volumes ['/dev/mapper/data-lv'] on the "
             "destination's disks (nothing but LVM, RAID or encryption may lie between a volume and its "
             "disk); move them another way or unmount them, then start the agent again"}},
        DiskStructCase{"AnEncryptedVolume",
                       "echo '/dev/sda 10 /dev/mapper/luks-1 9 part ext4 /'\n"
                       "echo 'get_diskstruct.sh: encrypted: /dev/mapper/luks-1 /' >&2\n",
                       {"WARNING - get_diskstruct.sh: encrypted: /dev/mapper/luks-1 /",
                        "INFO - [agent]self.disk_part_info[0]: ['/dev/sda', '10', '/dev/mapper/luks-1', '9', 'part', "
                        "'ext4', '/']",
                        "ERROR - the encrypted volumes ['/dev/mapper/luks-1 /'] would arrive decrypted on the "
                        "destination; set \"copy_encrypted_volumes_decrypted\": true in ./user_cfg.json to copy them "
                        "so, then start the agent again"}},
        DiskStructCase{"RootInAShortRow",
                       "echo '/'\n",
                       {"INFO - [agent]self.disk_part_info[0]: ['/']", SYSTEM_DISK_WARNING, NO_SECRET_KEY}}),
    [](const ::testing::TestParamInfo<DiskStructCase>& case_info) { return case_info.param.name; });

// user_cfg.json holds the secret key: a file that group or others may read
// is warned about at every start, and so is every key the agent does not
// know (a misspelt key would silently mean its default).
TEST_F(StartupTest, AConfigurationOthersMayReadOrWithUnknownKeysIsWarnedAbout) {
  const std::string readable =
      "WARNING - user_cfg.json holds the access key pair and other accounts may read it (mode 0644); chmod 600 "
      "user_cfg.json";
  const std::string unknown =
      "WARNING - user_cfg.json has keys the agent does not know, which are ignored: \"copy_encrypted_volumes_decrypte"
      "\", \"rsync_retry\"; the keys it reads are host, ak, sk, rsync_retry_times, rsync_retry_interval, "
      "copy_encrypted_volumes_decrypted: correct the spelling or remove them";
  const struct {
    std::filesystem::perms mode;
    std::string extra_keys;
    std::vector<std::string> warnings;
  } cases[] = {
      {std::filesystem::perms(0600), R"(, "rsync_retry_times": 2, "copy_encrypted_volumes_decrypted": false)", {}},
      {std::filesystem::perms(0620), "", {}},  // written by the group, never read
      {std::filesystem::perms(0644), "", {readable}},
      {std::filesystem::perms(0600), R"(, "copy_encrypted_volumes_decrypte": true, "rsync_retry": 1)", {unknown}},
      {std::filesystem::perms(0644),
       R"(, "copy_encrypted_volumes_decrypte": true, "rsync_retry": 1)",
       {readable, unknown}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extra_keys + std::to_string(static_cast<int>(c.mode)));
    corvane_test::LogCapture log;
    dir_.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "a")" + c.extra_keys + "}");
    std::filesystem::permissions(dir_.path() / "user_cfg.json", c.mode);
    dir_.write("VERSION", "0.1.0\n");
    dir_.write("get_diskstruct.sh", "echo '/dev/vda 10 /dev/vda1 9 part xfs /'\n");
    EXPECT_EQ(1, run_agent());  // no "sk": it ends before registering
    std::vector<std::string> warnings = log.matching("WARNING - user_cfg.json");
    EXPECT_EQ(c.warnings, warnings);
    EXPECT_EQ(1u, log.matching(NO_SECRET_KEY).size());
  }
}

// With the operator's leave, encrypted volumes are copied decrypted, and
// the log says so.
TEST_F(StartupTest, EncryptedVolumesAreCopiedDecryptedOnlyWithTheOperatorsLeave) {
  // The same encrypted root as in the refused case above, now with the operator's setting; the
  // secret key is still missing, so the start ends with status 1 all the same.
  dir_.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "a", "copy_encrypted_volumes_decrypted": true})");
  dir_.write("VERSION", "0.1.0\n");
  dir_.write("get_diskstruct.sh",
             "echo '/dev/sda 10 /dev/mapper/luks-1 9 part ext4 /'\n"
             "echo 'get_diskstruct.sh: encrypted: /dev/mapper/luks-1 /' >&2\n");
  EXPECT_EQ(1, run_agent());
  EXPECT_EQ((std::vector<std::string>{"WARNING - the encrypted volumes ['/dev/mapper/luks-1 /'] are copied decrypted: "
                                      "on the destination their data is no longer encrypted at rest, and the copy's "
                                      "crypttab entries for them are commented out"}),
            log_.matching("are copied decrypted"));
  // Reaching the key check proves that the encrypted volume no longer ends the start.
  EXPECT_EQ(1u, log_.matching(NO_SECRET_KEY).size());
}

// A control character would split or cut a request header: refused before
// anything is sent, naming the key and never its value.
TEST_F(StartupTest, ControlCharactersInTheConsoleSettingsStopBeforeRegistering) {
  struct Case {
    std::string config;
    std::string key;
  };
  // These are raw strings, so the file holds the escapes and the JSON itself is valid. The control
  // characters appear when the values are decoded, and the check must look at the decoded text. A
  // NUL in the middle counts too, where a C string would end early.
  const std::vector<Case> cases = {
      {R"({"host": "127.0.0.1:9", "ak": "a\r\nX-Injected: 1", "sk": "s"})", "ak"},
      {R"({"host": "127.0.0.1:9", "ak": "a", "sk": "secret\u0000tail"})", "sk"},
      {R"({"host": "127.0.0.1:9", "ak": "a", "sk": "secret\ttail"})", "sk"},
      {R"({"host": "127.0.0.1:9\r", "ak": "a", "sk": "s"})", "host"},
      {R"({"host": "127.0.0.1\u0000:9", "ak": "a", "sk": "s"})", "host"},
  };
  dir_.write("VERSION", "0.1.0\n");
  // An empty script prints no rows. The start may log other lines before the fault, so the check
  // below takes the last one.
  dir_.write("get_diskstruct.sh", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    // A fresh capture for each case keeps the lines of earlier cases out of the searches below.
    corvane_test::LogCapture log;
    dir_.write("user_cfg.json", c.config);
    EXPECT_EQ(1, run_agent());
    const auto& lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("ERROR - configuration file ./user_cfg.json: the value of \"" + c.key +
                  "\" holds a control character (a line break, tab or NUL, for example); correct it and start the "
                  "agent again",
              lines.back());
    // Both words occur in the values and nowhere in the expected message, so finding one would
    // mean that part of a value was logged.
    EXPECT_EQ(std::string::npos, log.all_text().find("secret"));
    EXPECT_EQ(std::string::npos, log.all_text().find("Injected"));
  }
}

TEST_F(StartupTest, TerminationSignalsAreLoggedAndSetTerminated) {
  dir_.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "a", "sk": "s"})");
  // Needed before the first raise: an uncaught SIGTERM would end the test program itself.
  Runtime::catch_termination_signals();
  Runtime runtime(clock_);
  norvoqel::RealProcessRunner processes;
  norvoqel::RealHostProbe host(processes, std::nullopt);
  AgentEnvironment environment{
      runtime, processes, dir_.path(), std::nullopt, host, steps_, corvane_test::real_console(clock_)};
  std::optional<Agent> agent;
  std::vector<bool> seen;
  runtime.run([&] {
    // The agent is built but never run. Building it logs nothing, even with no VERSION file in the
    // directory, so the log holds the signal lines alone.
    agent.emplace(environment);
    seen.push_back(agent->stop_requested());
    std::raise(SIGTERM);
    seen.push_back(agent->stop_requested());  // at once, without a pause in between
    std::raise(SIGHUP);
    // No one asks the agent after SIGHUP, so this pause is what gets the signal delivered.
    runtime.sleep(1);
  });
  EXPECT_EQ((std::vector<bool>{false, true}), seen);
  // Each signal is logged once, in the order raised: 15 through the question to the agent, 1 at
  // the pause. The second is still logged although a stop was already requested.
  EXPECT_EQ((std::vector<std::string>{
                "WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 15",
                "WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 1"}),
            log_.lines());
}

}  // namespace
}  // namespace corvane_agent
