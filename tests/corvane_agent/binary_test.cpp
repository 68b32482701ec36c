// The installed program, run as a real process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/child_process.h"
#include "support/console_simulator.h"
#include "support/work_dir.h"

namespace {

// How a finished run ended and all it wrote to standard error; run_program sends standard output
// to the null device.
struct ProgramRun {
  int status;
  std::string stderr_text;
};

// Runs the agent in `work_dir` through a shell that splits `arguments` into words: "extra words -v
// --checks" arrives as four arguments, "" as none. The exec replaces the shell, so the status is
// the agent's own. The text is not quoted, so it must hold no characters special to the shell
// except those meant as such.
ProgramRun run_program(const std::string& work_dir, const std::string& arguments) {
  corvane_test::ChildOptions options;
  options.work_dir = work_dir;
  options.input = corvane_test::Redirect::null();
  options.output = corvane_test::Redirect::null();
  options.errors = corvane_test::Redirect::capture();
  const corvane_test::ChildRun run =
      corvane_test::run_child({"/bin/sh", "-c", "exec '" CORVANE_AGENT_BINARY "' " + arguments}, options);
  return {run.status, run.errors};
}

// Counts line ends, not pieces of text: "a\nb" gives 1, and so does "a\n". An expected count of 1
// therefore also demands that the line is ended.
int count_lines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

TEST(Program, WithoutConfigurationEndsWithStatusOneAndOneLineWhateverTheArguments) {
  corvane_test::WorkDir dir;
  // The directory stays empty, so there is no user_cfg.json to find. Both rounds share it, which
  // means that the first run must leave nothing behind that would change the second.
  for (const std::string arguments : {"", "extra words -v --checks"}) {
    const ProgramRun run = run_program(dir.path().string(), arguments);
    EXPECT_EQ(1, run.status) << arguments;
    EXPECT_EQ(1, count_lines(run.stderr_text)) << run.stderr_text;
    // The search starts at the separator, so the time in front of it, which differs from run to
    // run, plays no part.
    EXPECT_NE(std::string::npos, run.stderr_text.find(" - ERROR - configuration file ./user_cfg.json is missing"))
        << run.stderr_text;
  }
}

TEST(Program, ConfigurationWithoutSecretKeyEndsWithStatusOneBeforeRegistering) {
  corvane_test::WorkDir dir;
  // The host and "ak" are present, so that the missing "sk" is the one thing the message can name.
  dir.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "a"})");
  dir.write("VERSION", "0.1.0\n");
  const ProgramRun run = run_program(dir.path().string(), "");
  EXPECT_EQ(1, run.status);
  EXPECT_NE(std::string::npos,
            run.stderr_text.find("ERROR - configuration file ./user_cfg.json lacks the text key \"sk\""))
      << run.stderr_text;
}

// Whatever reads the agent's standard error may go away (a closed pipe, a
// restarted journal): the agent goes on and ends with its own status.
TEST(Program, StandardErrorWithoutAReaderDoesNotEndTheAgent) {
  corvane_test::WorkDir dir;
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // With its only read end closed before the agent starts, the pipe fails each write to it: the
  // writer gets SIGPIPE, or EPIPE where that signal is ignored.
  close(fds[0]);
  corvane_test::ChildOptions options;
  options.work_dir = dir.path();
  options.errors = corvane_test::Redirect::to_fd(fds[1]);  // SIGPIPE at its default, as a shell would start it
  const corvane_test::ChildRun run = corvane_test::run_child({CORVANE_AGENT_BINARY}, options);
  close(fds[1]);
  // Checked first, because the wait status means something only when the program was really
  // started.
  ASSERT_EQ("", run.failure);
  // The raw wait status is used because it tells an exit from a death by signal, and a SIGPIPE
  // death is what this test must rule out.
  const int wait_status = run.wait_status;
  EXPECT_TRUE(WIFEXITED(wait_status)) << "killed by signal " << WTERMSIG(wait_status);
  EXPECT_EQ(1, WEXITSTATUS(wait_status));  // no configuration
}

// One scripted heartbeat answer: task t-1 with the status "waiting", which gives the agent nothing
// to copy and keeps it running until it is signalled. The --status test expects this id and this
// status in the output. The line break inside the raw string falls between JSON members, where
// white space is allowed.
std::string waiting_directive_answer() {
  return R"({"status": 200, "json": {"taskMetadata": {"id": "t-1", "subTaskId": "", "started": false,
      "error": false, "retry": false, "exit": false, "bwlimit": 0, "destIp": "", "destRootUser": "",
      "diskToTrans": [], "syncStatus": "waiting", "syncType": "full"}}})";
}

TEST(Program, TerminationSignalWhileWaitingEndsWithStatusZero) {
  corvane_test::ConsoleSimulator console(
      nlohmann::ordered_json::parse(R"({"ak": "a", "sk": "s", "heartbeat": [)" + waiting_directive_answer() + "]}"));
  ASSERT_TRUE(console.start());
  corvane_test::WorkDir dir;
  // The endpoint is known once the simulator has started, so the configuration is written after
  // start().
  dir.write("user_cfg.json", R"({"host": ")" + console.endpoint() + R"(", "ak": "a", "sk": "s"})");
  dir.write("VERSION", "0.1.0\n");
  // The script prints one fixed partition, an xfs root on /dev/vda1, so the agent's view of the
  // disks does not depend on the machine that runs the test.
  dir.write("get_diskstruct.sh", "echo '/dev/vda 10 /dev/vda1 9 part xfs /'\n");
  // The empty file is there for its directory: HOME below points at home, so the agent finds an
  // .ssh directory there and leaves the one of the user running the tests alone.
  dir.write("home/.ssh/.keep", "");

  // The exec matters twice: the child's pid is the agent's pid, and the signal sent below reaches
  // the agent instead of a shell in front of it. Standard error goes to a file, which can be read
  // both while the agent runs and after it has ended.
  const std::string command = "cd '" + dir.path().string() + "' && HOME='" + dir.path().string() +
                              "/home' exec '" CORVANE_AGENT_BINARY "' </dev/null 2>agent.log";
  corvane_test::Child agent({"/bin/sh", "-c", command});
  ASSERT_TRUE(agent.running()) << agent.failure();

  // Registration, the first status report and the first heartbeat.
  ASSERT_TRUE(console.wait_for_requests(3, std::chrono::seconds(30))) << dir.read("agent.log");
  // A process that SIGTERM kills has no exit status 0, so this shows that the agent handled the
  // signal and ended by itself, within 20 seconds.
  EXPECT_EQ(0, agent.stop(SIGTERM, std::chrono::seconds(20)).status) << dir.read("agent.log");

  const std::string log = dir.read("agent.log");
  // 15 is the number of SIGTERM on Linux.
  EXPECT_NE(std::string::npos,
            log.find("WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 15"))
      << log;
  EXPECT_NE(std::string::npos, log.find("INFO - end sync task, self.terminated: True")) << log;
  // Covers all requests of the run, from the registration up to the end after the signal.
  EXPECT_TRUE(console.violations().empty());
}

// One agent per working directory: a second start beside a running agent
// (by hand, or with a mistyped option, which the agent ignores) ends at once
// with status 1 and one line naming the running agent, sending nothing to
// the console. --status reads where the running agent stands, and after
// its end that it ended.
TEST(Program, ASecondStartEndsAtOnceAndStatusReadsTheRunningAgent) {
  corvane_test::ConsoleSimulator console(
      nlohmann::ordered_json::parse(R"({"ak": "a", "sk": "s", "heartbeat": [)" + waiting_directive_answer() + "]}"));
  ASSERT_TRUE(console.start());
  corvane_test::WorkDir dir;
  dir.write("user_cfg.json", R"({"host": ")" + console.endpoint() + R"(", "ak": "a", "sk": "s"})");
  dir.write("VERSION", "0.1.0\n");
  dir.write("get_diskstruct.sh", "echo '/dev/vda 10 /dev/vda1 9 part xfs /'\n");
  dir.write("home/.ssh/.keep", "");

  const std::string command = "cd '" + dir.path().string() + "' && HOME='" + dir.path().string() +
                              "/home' exec '" CORVANE_AGENT_BINARY "' </dev/null 2>agent.log";
  // This agent runs on through the loop and the first --status below; the second starts and the
  // status calls all use its working directory.
  corvane_test::Child agent({"/bin/sh", "-c", command});
  ASSERT_TRUE(agent.running()) << agent.failure();
  // By the third request the agent has registered and received its waiting directive, so the
  // second starts meet an agent that is fully under way.
  ASSERT_TRUE(console.wait_for_requests(3, std::chrono::seconds(30))) << dir.read("agent.log");

  // No argument, a misspelt option and two unknown ones. "--chek" must not pass for --check, which
  // would print a report instead of the single line.
  for (const std::string arguments : {"", "--chek", "-h -V"}) {
    SCOPED_TRACE(arguments);
    // Requests recorded from this index on arrived during or after the second start, so those are
    // the ones to look through.
    const size_t requests = console.requests().size();
    const ProgramRun second = run_program(dir.path().string(), arguments);
    EXPECT_EQ(1, second.status);
    EXPECT_EQ(1, count_lines(second.stderr_text)) << second.stderr_text;
    // The pid in the message can be compared with agent.pid() because the launching shell was
    // replaced by the agent.
    EXPECT_NE(
        std::string::npos,
        second.stderr_text.find(" - ERROR - another agent (pid " + std::to_string(agent.pid()) + ") is running in " +
                                dir.path().string() + "; this one ends without doing anything"))
        << second.stderr_text;
    // The running agent may have sent a heartbeat meanwhile; a second
    // agent would have registered.
    for (size_t i = requests; i < console.requests().size(); ++i) {
      // The list is fetched anew on each step, so a request that arrives during the loop is looked
      // at as well.
      EXPECT_NE("register", console.requests()[i]["operation"]);
    }
  }

  corvane_test::ChildOptions options;
  options.work_dir = dir.path();
  options.output = corvane_test::Redirect::capture();
  options.errors = corvane_test::Redirect::capture();
  const corvane_test::ChildRun running = corvane_test::run_child({CORVANE_AGENT_BINARY, "--status"}, options);
  EXPECT_EQ(0, running.status);
  // Position 0 means that the output begins with this text. The source_id value itself is left
  // open, as the test cannot know it.
  EXPECT_EQ(0u, running.output.find("agent: running (pid " + std::to_string(agent.pid()) + ")\nsource_id: "))
      << running.output;
  // The id and the step come from the scripted heartbeat answer, which shows that --status reports
  // what the running agent last learned. The line breaks around the text make both lines match as
  // a whole.
  EXPECT_NE(std::string::npos, running.output.find("\ntask_id: t-1\nstep: waiting\n")) << running.output;

  EXPECT_EQ(0, agent.stop(SIGTERM, std::chrono::seconds(20)).status) << dir.read("agent.log");
  // The same question after the agent's end: the first line changes, while the source_id line is
  // still there, so what the agent recorded outlives its process.
  const corvane_test::ChildRun ended = corvane_test::run_child({CORVANE_AGENT_BINARY, "--status"}, options);
  EXPECT_EQ(0u, ended.output.find("agent: not running\nsource_id: ")) << ended.output;
  EXPECT_EQ("", ended.errors);
  EXPECT_TRUE(console.violations().empty());
}

// Under systemd the journal reads each line's priority from its prefix;
// elsewhere the line is as it always was.
TEST(Program, UnderTheJournalEachLineStartsWithItsPriority) {
  corvane_test::WorkDir dir;
  corvane_test::ChildOptions options;
  options.work_dir = dir.path();
  options.input = corvane_test::Redirect::null();
  options.output = corvane_test::Redirect::null();
  options.errors = corvane_test::Redirect::capture();
  // Starts the agent through env, which first applies the given changes to the environment and
  // then replaces itself with the agent, so the status and the errors are the agent's.
  const auto run = [&](std::vector<std::string> environment) {
    std::vector<std::string> argv{"/usr/bin/env"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(CORVANE_AGENT_BINARY);
    return corvane_test::run_child(argv, options);
  };
  // systemd sets this variable to the device and inode of the stream it connects to the journal.
  // Here the variable alone brings out the prefix, though the errors go to the test's capture.
  const corvane_test::ChildRun journal = run({"JOURNAL_STREAM=8:4242"});
  // Removes the variable instead of relying on its absence, since the tests themselves may run
  // under systemd.
  const corvane_test::ChildRun plain = run({"-u", "JOURNAL_STREAM"});
  EXPECT_EQ(1, journal.status);
  // "<3>" is the prefix for the syslog priority "error", in line with the ERROR level of the
  // message.
  EXPECT_EQ(0u, journal.errors.find("<3>")) << journal.errors;
  EXPECT_EQ(1, count_lines(journal.errors)) << journal.errors;
  // Two runs can carry different times, so 28 characters are skipped in one text and 25 in the
  // other. A text shorter than that makes substr throw, which fails the test too.
  EXPECT_EQ(journal.errors.substr(3 + 25), plain.errors.substr(25));  // the same after the prefix and time
  EXPECT_NE(std::string::npos, plain.errors.find(" - ERROR - configuration file ./user_cfg.json is missing"));
}

// An rsync without --info=progress2 ends the start before the console
// hears of this source, with one line naming the version and what to do.
TEST(Program, AnRsyncOlderThan310EndsTheStartBeforeRegistering) {
  corvane_test::ConsoleSimulator console(
      nlohmann::ordered_json::parse(R"({"ak": "a", "sk": "s", "heartbeat": [)" + waiting_directive_answer() + "]}"));
  // The console is up and the configuration is complete, so an agent that went on would reach it;
  // the empty request list at the end then proves that it stopped earlier.
  ASSERT_TRUE(console.start());
  corvane_test::WorkDir dir;
  dir.write("user_cfg.json", R"({"host": ")" + console.endpoint() + R"(", "ak": "a", "sk": "s"})");
  dir.write("VERSION", "0.1.0\n");
  dir.write("get_diskstruct.sh", "echo '/dev/vda 10 /dev/vda1 9 part xfs /'\n");
  dir.write("home/.ssh/.keep", "");
  const std::string old_tools = std::string(CORVANE_SOURCE_DIR) + "/tests/support/old_tools";
  corvane_test::ChildOptions options;
  options.work_dir = dir.path();
  options.input = corvane_test::Redirect::null();
  options.output = corvane_test::Redirect::null();
  options.errors = corvane_test::Redirect::capture();
  // The shell joins the single-quoted directory and its own "$PATH" into one value. The rsync in
  // old_tools is thus found first, while other programs still come from the usual places.
  const corvane_test::ChildRun old = corvane_test::run_child(
      {"/bin/sh", "-c",
       "HOME='" + dir.path().string() + "/home' PATH='" + old_tools + ":'\"$PATH\" exec '" CORVANE_AGENT_BINARY "'"},
      options);
  EXPECT_EQ(1, old.status) << old.errors;
  std::vector<std::string> errors;
  // Walks the captured text line by line. For a last line without a line end, find gives npos,
  // substr takes the rest, and setting start to the size ends the loop.
  for (size_t start = 0; start < old.errors.size();) {
    const size_t end = old.errors.find('\n', start);
    const std::string line = old.errors.substr(start, end - start);
    // Cuts off the time and the first " - ", so " - ERROR - rsync" is kept as "ERROR - rsync".
    if (line.find(" - ERROR - ") != std::string::npos) errors.push_back(line.substr(line.find(" - ERROR - ") + 3));
    start = end == std::string::npos ? old.errors.size() : end + 1;
  }
  // Comparing the whole list also shows that no second ERROR line was written.
  EXPECT_EQ((std::vector<std::string>{
                "ERROR - rsync 3.0.9 is too old: the copy needs rsync 3.1.0 or newer (--info=progress2): install rsync "
                "3.1.0 or newer (yum update rsync on CentOS, RHEL or Oracle Linux 7; zypper install rsync on SLES; "
                "apt-get install rsync on Debian or Ubuntu), then start the agent again"}),
            errors);
  EXPECT_TRUE(console.requests().empty());
}

// The preflight check against a console: one unsigned probe, nothing
// registered, nothing written; the console's Date decides the clock's line.
class ProgramCheck : public ::testing::Test {
 protected:
  // Lays out a complete agent directory before each test. The shipped files are empty because the
  // check passes on their presence.
  void SetUp() override {
    dir.write("VERSION", "0.1.0\n");
    for (const char* shipped :
         {"update_fstab.sh", "update_target.sh", "install_target_grub.sh", "excludes/default_exclude.txt",
          "grub_i386-pc_c7.tgz", "grub_i386-pc_c8.tgz", "grub_i386-pc_c9.tgz", "grub_i386-pc_u16.tgz",
          "grub_i386-pc_u18.tgz", "grub_i386-pc_u20.tgz", "grub_i386-pc_u22.tgz", "grub_i386-pc_u24.tgz"}) {
      dir.write(shipped, "");
    }
    // Prints the disk itself and its root partition; the expected report line "/ is /dev/vda1
    // (xfs)" comes from the second.
    dir.write("get_diskstruct.sh",
              "echo '/dev/vda 10 /dev/vda 10 disk none null'; echo '/dev/vda 10 /dev/vda1 9 part xfs /'\n");
    dir.write("home/.ssh/.keep", "");
  }

  // Writes the configuration for `console` and runs the agent with --check in `dir`. The address
  // comes from console.endpoint(), so both callers start the console first.
  corvane_test::ChildRun check(const corvane_test::ConsoleSimulator& console) {
    dir.write("user_cfg.json", R"({"host": ")" + console.endpoint() + R"(", "ak": "a", "sk": "s"})");
    // The file holds the secret key; setting the mode here keeps it owner-only whatever the umask
    // of the test run is.
    std::filesystem::permissions(dir.path() / "user_cfg.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    corvane_test::ChildOptions options;
    options.work_dir = dir.path();
    options.input = corvane_test::Redirect::null();
    options.output = corvane_test::Redirect::capture();
    options.errors = corvane_test::Redirect::capture();
    return corvane_test::run_child(
        {"/usr/bin/env", "HOME=" + (dir.path() / "home").string(), CORVANE_AGENT_BINARY, "--check"}, options);
  }

  corvane_test::WorkDir dir;
};

TEST_F(ProgramCheck, ProbesTheConsoleOnceUnsignedAndChangesNothing) {
  // No answer is scripted for the probe, and the simulator's 404 still counts as OK: the line is
  // about reaching the console, not about what it says.
  corvane_test::ConsoleSimulator console(nlohmann::ordered_json::parse(R"({"ak": "a", "sk": "s"})"));
  ASSERT_TRUE(console.start());
  const corvane_test::ChildRun run = check(console);
  EXPECT_EQ(0, run.status) << run.output << run.errors;
  EXPECT_NE(std::string::npos,
            run.output.find("OK      console: http://" + console.endpoint() + " answered (HTTP 404)"))
      << run.output;
  EXPECT_NE(std::string::npos, run.output.find("OK      clock: this machine's clock")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("OK      root file system: / is /dev/vda1 (xfs)")) << run.output;
  EXPECT_EQ(std::string::npos, run.output.find("FAIL")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("OK      ssh version: ")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("(StrictHostKeyChecking=accept-new)")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("OK      destination tools: not checked from this source"))
      << run.output;

  const auto records = console.requests();
  ASSERT_EQ(1U, records.size());
  EXPECT_EQ("probe", records[0]["operation"]);
  // The first violation is streamed only when the expectation fails, so the index is not used on
  // an empty list.
  EXPECT_TRUE(console.violations().empty()) << console.violations()[0];
  // Neither a state file nor an ssh key pair may appear, although the agent had a writable
  // directory and an .ssh to put them in.
  EXPECT_FALSE(dir.exists("machine_state.json"));
  EXPECT_FALSE(dir.exists("home/.ssh/id_rsa"));
  EXPECT_FALSE(dir.exists("home/.ssh/id_rsa.pub"));
  // The leading line break keeps "117 checks" from matching, and ends_with demands that nothing
  // follows the summary.
  EXPECT_TRUE(run.output.ends_with("\n17 checks, 0 warnings, 0 failures\n")) << run.output;
}

// Installed, the check reads the launcher's directory wherever it is
// started from, and warns about keys the agent does not know.
TEST_F(ProgramCheck, FromAnotherDirectoryTheInstalledDirectoryIsChecked) {
  corvane_test::ConsoleSimulator console(nlohmann::ordered_json::parse(R"({"ak": "a", "sk": "s"})"));
  ASSERT_TRUE(console.start());
  // Builds the installed layout: a launcher file with the program under lib/ beside it. copy_file
  // keeps the permission bits, so the copy can be executed.
  dir.write("corvane-agent", "");
  std::filesystem::create_directories(dir.path() / "lib");
  std::filesystem::copy_file(CORVANE_AGENT_BINARY, dir.path() / "lib/corvane-agent.bin");
  dir.write("user_cfg.json", R"({"host": ")" + console.endpoint() + R"(", "ak": "a", "sk": "s", "rsync_retry": 1})");
  std::filesystem::permissions(dir.path() / "user_cfg.json", std::filesystem::perms(0600));
  // This directory holds no user_cfg.json, so a check that read the directory it was started from
  // would not find its configuration.
  corvane_test::WorkDir elsewhere;
  corvane_test::ChildOptions options;
  options.work_dir = elsewhere.path();
  options.output = corvane_test::Redirect::capture();
  options.errors = corvane_test::Redirect::capture();
  const corvane_test::ChildRun run =
      corvane_test::run_child({"/usr/bin/env", "HOME=" + (dir.path() / "home").string(),
                               (dir.path() / "lib/corvane-agent.bin").string(), "--check"},
                              options);
  // Warnings leave the status at 0; the failing clock in the next test gives 1.
  EXPECT_EQ(0, run.status) << run.output << run.errors;
  EXPECT_NE(std::string::npos,
            run.output.find("OK      working directory: " + dir.path().string() + " is writable and holds the shipped"))
      << run.output;
  EXPECT_NE(std::string::npos,
            run.output.find("WARNING configuration: user_cfg.json has keys the agent does not know, which are "
                            "ignored: \"rsync_retry\""))
      << run.output;
  EXPECT_TRUE(run.output.ends_with(" checks, 1 warnings, 0 failures\n")) << run.output;
}

TEST_F(ProgramCheck, AConsoleClockBeyondTheSignaturesValidityFails) {
  // The scripted Date header lies years in the past, so the distance to this machine's clock is
  // far too large whatever the day of the run, and the clock of the test machine need not be
  // changed.
  corvane_test::ConsoleSimulator console(nlohmann::ordered_json::parse(
      R"({"ak": "a", "sk": "s", "probe": [{"status": 404, "headers": [["Date", "Thu, 01 Jan 2015 00:00:00 GMT"]]}]})"));
  ASSERT_TRUE(console.start());
  const corvane_test::ChildRun run = check(console);
  EXPECT_EQ(1, run.status) << run.output << run.errors;
  EXPECT_NE(std::string::npos, run.output.find("FAIL    clock: this machine's clock is ")) << run.output;
  EXPECT_NE(std::string::npos, run.output.find("the console refuses every request")) << run.output;
}

}  // namespace
