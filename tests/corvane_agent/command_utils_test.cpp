// The command helpers of the agent's utils against the recording runner:
// the ssh prefix, the destination check, and the results and log lines of
// the two ways of running a command.
#include <gtest/gtest.h>

#include <chrono>

#include "corvane_agent/runtime.h"
#include "corvane_agent/utils.h"
#include "support/log_capture.h"
#include "support/recording_command_runner.h"
#include "support/test_clocks.h"

namespace corvane_agent {
namespace {

using corvane_test::ScriptedCommand;
using Lines = std::vector<std::string>;

// Debug text that ssh -v puts on its error stream even when all goes well. Both result tables pair
// it with status 0 to show that error text alone doesn't make a command failed.
const char kTrace[] = "OpenSSH_9.2p1, OpenSSL 3.0.11\ndebug1: Reading configuration data /etc/ssh/ssh_config\n";

// User and address are joined into the last element of the argument vector, so an address with a
// space in it stays one word and its tail never becomes an option of its own. The prefix checks
// nothing: two empty strings give "@".
TEST(SshCommandPrefix, KeepsUserAndAddressOneWord) {
  const struct {
    std::string user;
    std::string ip;
    Argv prefix;
  } cases[] = {
      {"root", "192.168.0.9", {"ssh", "-o", "StrictHostKeyChecking=accept-new", "-v", "root@192.168.0.9"}},
      {"root",
       "10.0.0.5 -oProxyCommand=touch /tmp/x",
       {"ssh", "-o", "StrictHostKeyChecking=accept-new", "-v", "root@10.0.0.5 -oProxyCommand=touch /tmp/x"}},
      {"", "", {"ssh", "-o", "StrictHostKeyChecking=accept-new", "-v", "@"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.prefix, ssh_command_prefix(c.user, c.ip)) << c.ip;
}

// The dash matters only in first place, so "ec2-user" passes. It is looked at before white space:
// "-oProxyCommand=sh -c id" has both and is reported as an option. The message names the field at
// fault and shows control characters escaped, a tab as \t and byte 7f as \x7f.
TEST(SshDestinationFault, RefusesWhatSshWouldReadAsAnOptionOrAsSeveralWords) {
  const struct {
    std::string user;
    std::string ip;
    // No value means the destination is accepted; otherwise the whole message has to match.
    std::optional<std::string> fault;
  } cases[] = {
      {"root", "192.168.0.9", std::nullopt},
      {"ec2-user", "fe80::1%eth0", std::nullopt},
      {"root", "vm-01.example.org", std::nullopt},
      {"-oProxyCommand=sh -c id", "10.0.0.5",
       "dest_root_user '-oProxyCommand=sh -c id' starts with \"-\", which ssh reads as an option"},
      {"root", "-oProxyCommand=id", "dest_ip '-oProxyCommand=id' starts with \"-\", which ssh reads as an option"},
      {"root", "10.0.0.5 -oProxyCommand=id",
       "dest_ip '10.0.0.5 -oProxyCommand=id' holds white space or a control character"},
      {"ro\tot", "10.0.0.5", "dest_root_user 'ro\\tot' holds white space or a control character"},
      {"root", "10.0.0.5\n", "dest_ip '10.0.0.5\\n' holds white space or a control character"},
      {"root", "10.0.0.5\x7f", "dest_ip '10.0.0.5\\x7f' holds white space or a control character"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fault, ssh_destination_fault(c.user, c.ip)) << c.user << "@" << c.ip;
}

// Built anew for each table case, so log lines and elapsed time start from nothing. Members are
// initialized in the order declared, so the clock has to stand before the runtime that is given
// it.
struct Fixture {
  corvane_test::LogCapture capture;
  corvane_test::VirtualClock clock;
  Runtime runtime{clock};
};

// The exit status alone decides err: 1, 255 and -9 all count as failures. Error text is handed
// back only then, with "\r\n" turned into "\n"; standard output is dropped, and the log gets the
// code but not the text.
TEST(ExecuteSubprocessCmd, ReportsErrTextOnlyForAFailedCommand) {
  const Argv lsblk = {"ssh", "-o", "StrictHostKeyChecking=accept-new", "-v", "root@10.0.0.5", "lsblk"};
  const char kLsblkLog[] =
      "INFO - execute cmd is:['ssh', '-o', 'StrictHostKeyChecking=accept-new', '-v', "
      "'root@10.0.0.5', 'lsblk']";
  const struct {
    ScriptedCommand answer;
    ErrorPair result;
    Lines log;
  } cases[] = {
      {{"vda\n", kTrace, 0}, {false, ""}, {kLsblkLog}},
      {{"", "", 1}, {true, ""}, {kLsblkLog, "ERROR - there is error return code: 1"}},
      {{"ignored\n", std::string(kTrace) + "root@10.0.0.5: Permission denied (publickey).\r\n", 255},
       {true, std::string(kTrace) + "root@10.0.0.5: Permission denied (publickey).\n"},
       {kLsblkLog, "ERROR - there is error return code: 255"}},
      {{"", "", -9}, {true, ""}, {kLsblkLog, "ERROR - there is error return code: -9"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    corvane_test::RecordingCommandRunner runner({c.answer});
    const ErrorPair result = execute_subprocess_cmd(runner, f.runtime, lsblk);
    EXPECT_EQ(c.result.err, result.err) << c.answer.status;
    EXPECT_EQ(c.result.err_log, result.err_log) << c.answer.status;
    EXPECT_EQ(c.log, f.capture.lines());
    // Exactly one run with the arguments unchanged: even status 255 leads to no second try.
    EXPECT_EQ((std::vector<Argv>{lsblk}), runner.commands());
  }
}

// Unlike the call above, this one returns the output and the code even on failure, and error text
// goes only to the log, at INFO level whatever the code. Output is stripped at both ends, so "
// 512\n" gives "512", while the logged errors keep their newline.
TEST(ExecuteSubprocessCmdAndGetOutput, ReturnsStrippedOutputAndLogsErrorsWithIt) {
  const Argv command = {"ssh", "root@10.0.0.5", "blockdev --getss /dev/vdb"};
  const std::string started = "INFO - execute cmd is:['ssh', 'root@10.0.0.5', 'blockdev --getss /dev/vdb']";
  const struct {
    ScriptedCommand answer;
    OutputPair result;
    Lines log;
    // Virtual time spent waiting, one second per check: the three scripted pieces of the last case
    // make 3 seconds, and a command without pieces waits for none.
    std::chrono::seconds paused;
  } cases[] = {
      {{"", "", 0}, {"", 0}, {started, "INFO - command cmd with output: , return code: 0, errors: "}, {}},
      {{" 512\n", kTrace, 0},
       {"512", 0},
       {started, "INFO - command cmd with output: 512, return code: 0, errors: " + std::string(kTrace)},
       {}},
      {{"  half done\n", "fatal\n", 2},
       {"half done", 2},
       {started, "INFO - command cmd with output: half done, return code: 2, errors: fatal\n"},
       {}},
      // Lines that arrive while the command runs are logged per check and
      // still belong to the output; a partial line waits for its end.
      {{"three\n", "", 0, {"", "one\ntw", "o\r\n"}},
       {"one\ntwo\nthree", 0},
       {started, "INFO - subprocess log:[]", "INFO - subprocess log:['one\\n']", "INFO - subprocess log:['two\\n']",
        "INFO - command cmd with output: one\ntwo\nthree, return code: 0, errors: "},
       std::chrono::seconds(3)},
  };
  for (const auto& c : cases) {
    Fixture f;
    corvane_test::RecordingCommandRunner runner({c.answer});
    const OutputPair result = execute_subprocess_cmd_and_get_output(runner, f.runtime, command);
    EXPECT_EQ(c.result.output, result.output);
    EXPECT_EQ(c.result.return_code, result.return_code);
    EXPECT_EQ(c.log, f.capture.lines());
    EXPECT_EQ(c.paused, f.clock.elapsed());
  }
}

// Each command takes the next scripted answer, so the calls below must keep the order of the list.
// A start failure uses up its answer too, which is why the third command still gets "/dev/vdb".
TEST(RecordingCommandRunner, KeepsTheWholeTranscriptAndScriptedStartFailures) {
  Fixture f;
  corvane_test::RecordingCommandRunner runner({
      {"", "", 0},
      {.output = "", .errors = "", .status = 0, .start_failure = "cannot start scp: No such file or directory"},
      {"/dev/vdb\n", "", 0},
  });
  EXPECT_FALSE(execute_subprocess_cmd(runner, f.runtime, {"chmod", "600", "/root/.ssh/id_rsa"}).err);
  // A command that can't be started throws instead of returning an ErrorPair with err set.
  EXPECT_THROW((void)execute_subprocess_cmd(runner, f.runtime, {"scp", "a", "b"}), CommandStartError);
  EXPECT_EQ("/dev/vdb", execute_subprocess_cmd_and_get_output(runner, f.runtime, {"ssh", "root@h", "lsblk"}).output);
  // The command that failed to start is in the transcript as well, in its place between the other
  // two.
  EXPECT_EQ((std::vector<Argv>{{"chmod", "600", "/root/.ssh/id_rsa"}, {"scp", "a", "b"}, {"ssh", "root@h", "lsblk"}}),
            runner.commands());
}

}  // namespace
}  // namespace corvane_agent
