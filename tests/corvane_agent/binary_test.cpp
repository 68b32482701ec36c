// The installed program, run as a real process.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "support/console_simulator.h"
#include "support/work_dir.h"

extern char** environ;

namespace {

struct ProgramRun {
  int status;
  std::string stderr_text;
};

ProgramRun run_program(const std::string& work_dir, const std::string& arguments) {
  const std::string command =
      "cd '" + work_dir + "' && '" CORVANE_AGENT_BINARY "' " + arguments + " </dev/null 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  std::string output;
  char buffer[4096];
  while (size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  const int wait_status = pclose(pipe);
  return {WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1, output};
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
  EXPECT_NE(std::string::npos, run.stderr_text.find("ERROR - configuration file ./user_cfg.json lacks the text key \"sk\""))
      << run.stderr_text;
}

std::string waiting_directive_answer() {
  return R"({"status": 200, "json": {"taskMetadata": {"id": "t-1", "subTaskId": "", "started": false,
      "error": false, "retry": false, "exit": false, "bwlimit": 0, "destIp": "", "destRootUser": "",
      "diskToTrans": [], "syncStatus": "waiting", "syncType": "full"}}})";
}

// Waits up to `limit` for `pid`; -1 when it is still running.
int wait_for_exit(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    int wait_status = 0;
    if (waitpid(pid, &wait_status, WNOHANG) == pid) return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

TEST(Program, TerminationSignalWhileWaitingEndsWithStatusZero) {
  corvane_test::ConsoleSimulator console(nlohmann::ordered_json::parse(
      R"({"ak": "a", "sk": "s", "heartbeat": [)" + waiting_directive_answer() + "]}"));
  ASSERT_TRUE(console.start());
  corvane_test::WorkDir dir;
  dir.write("user_cfg.json", R"({"host": ")" + console.endpoint() + R"(", "ak": "a", "sk": "s"})");
  dir.write("VERSION", "0.1.0\n");
  dir.write("get_diskstruct.sh", "echo '/dev/vda 10 /dev/vda1 9 part xfs /'\n");
  dir.write("home/.ssh/.keep", "");

  const std::string command = "cd '" + dir.path().string() + "' && HOME='" + dir.path().string() +
                              "/home' exec '" CORVANE_AGENT_BINARY "' </dev/null 2>agent.log";
  std::string shell_command = command;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), shell_command.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(0, posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ));

  // Registration, the first status report and the first heartbeat.
  ASSERT_TRUE(console.wait_for_requests(3, std::chrono::seconds(30))) << dir.read("agent.log");
  kill(pid, SIGTERM);
  EXPECT_EQ(0, wait_for_exit(pid, std::chrono::seconds(20))) << dir.read("agent.log");

  const std::string log = dir.read("agent.log");
  EXPECT_NE(std::string::npos,
            log.find("WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 15"))
      << log;
  EXPECT_NE(std::string::npos, log.find("INFO - end sync task, self.terminated: True")) << log;
  EXPECT_TRUE(console.violations().empty());
}

}  // namespace
