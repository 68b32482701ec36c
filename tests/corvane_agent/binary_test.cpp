// The installed program, run as a real process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "support/work_dir.h"

namespace {

struct ProgramRun {
  int status;
  std::string stderr_text;
};

ProgramRun run_program(const std::string& work_dir, const std::string& arguments) {
  const std::string command =
      "cd '" + work_dir + "' && '" CORVANE_AGENT_BINARY "' " + arguments + " 2>&1 >/dev/null";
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

}  // namespace
