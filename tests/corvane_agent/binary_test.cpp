// The installed program, run as a real process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "support/child_process.h"
#include "support/console_simulator.h"
#include "support/work_dir.h"

namespace {

struct ProgramRun {
  int status;
  std::string stderr_text;
};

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

int count_lines(const std::string& text) {
  int lines = 0;
  for (char c : text) lines += c == '\n';
  return lines;
}

TEST(Program, WithoutConfigurationEndsWithStatusOneAndOneLineWhateverTheArguments) {
  corvane_test::WorkDir dir;
  for (const std::string arguments : {"", "--help extra words"}) {
    const ProgramRun run = run_program(dir.path().string(), arguments);
    EXPECT_EQ(1, run.status) << arguments;
    EXPECT_EQ(1, count_lines(run.stderr_text)) << run.stderr_text;
    EXPECT_NE(std::string::npos, run.stderr_text.find(" - ERROR - configuration file ./user_cfg.json is missing"))
        << run.stderr_text;
  }
}

TEST(Program, ConfigurationWithoutSecretKeyEndsWithStatusOneBeforeRegistering) {
  corvane_test::WorkDir dir;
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
  close(fds[0]);
  corvane_test::ChildOptions options;
  options.work_dir = dir.path();
  options.errors = corvane_test::Redirect::to_fd(fds[1]);  // SIGPIPE at its default, as a shell would start it
  const corvane_test::ChildRun run = corvane_test::run_child({CORVANE_AGENT_BINARY}, options);
  close(fds[1]);
  ASSERT_EQ("", run.failure);
  const int wait_status = run.wait_status;
  EXPECT_TRUE(WIFEXITED(wait_status)) << "killed by signal " << WTERMSIG(wait_status);
  EXPECT_EQ(1, WEXITSTATUS(wait_status));  // no configuration
}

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
  dir.write("user_cfg.json", R"({"host": ")" + console.endpoint() + R"(", "ak": "a", "sk": "s"})");
  dir.write("VERSION", "0.1.0\n");
  dir.write("get_diskstruct.sh", "echo '/dev/vda 10 /dev/vda1 9 part xfs /'\n");
  dir.write("home/.ssh/.keep", "");

  const std::string command = "cd '" + dir.path().string() + "' && HOME='" + dir.path().string() +
                              "/home' exec '" CORVANE_AGENT_BINARY "' </dev/null 2>agent.log";
  corvane_test::Child agent({"/bin/sh", "-c", command});
  ASSERT_TRUE(agent.running()) << agent.failure();

  // Registration, the first status report and the first heartbeat.
  ASSERT_TRUE(console.wait_for_requests(3, std::chrono::seconds(30))) << dir.read("agent.log");
  EXPECT_EQ(0, agent.stop(SIGTERM, std::chrono::seconds(20)).status) << dir.read("agent.log");

  const std::string log = dir.read("agent.log");
  EXPECT_NE(std::string::npos,
            log.find("WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 15"))
      << log;
  EXPECT_NE(std::string::npos, log.find("INFO - end sync task, self.terminated: True")) << log;
  EXPECT_TRUE(console.violations().empty());
}

}  // namespace
