#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "corvane_agent/agent.h"
#include "corvane_agent/utils.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

TEST(DiskStructRows, SplitAtEverySingleSpace) {
  EXPECT_EQ((std::vector<DiskRow>{{"/dev/vda", "100", "/dev/vda1", "50", "part", "xfs", "/"},
                                  {"a", "", "b"},
                                  {"c", ""},
                                  {""},
                                  {"last", "line"}}),
            parse_disk_struct_rows("/dev/vda 100 /dev/vda1 50 part xfs /\na  b\nc \n\nlast line"));
  EXPECT_TRUE(parse_disk_struct_rows("").empty());
}

class StartupTest : public ::testing::Test {
 protected:
  int run_agent() {
    Runtime runtime(clock_);
    norvoqel::RealProcessRunner processes;
    AgentEnvironment environment{runtime, processes, dir_.path(), std::nullopt};
    std::optional<Agent> agent;
    return runtime.run([&] {
      agent.emplace(environment);
      agent->run();
    });
  }

  corvane_test::WorkDir dir_;
  corvane_test::VirtualClock clock_;
  corvane_test::LogCapture log_;
};

TEST_F(StartupTest, MissingConfigurationEndsWithOneClearLine) {
  EXPECT_EQ(1, run_agent());
  ASSERT_EQ(1u, log_.lines().size());
  EXPECT_NE(std::string::npos, log_.lines()[0].find("ERROR - configuration file ./user_cfg.json is missing"));
}

TEST_F(StartupTest, MalformedConfigurationEndsWithOneClearLine) {
  dir_.write("user_cfg.json", "{\"host\": ");
  EXPECT_EQ(1, run_agent());
  ASSERT_EQ(1u, log_.lines().size());
  EXPECT_NE(std::string::npos, log_.lines()[0].find("./user_cfg.json is not valid JSON"));
}

TEST_F(StartupTest, ConfigurationWithoutSecretKeyStopsBeforeRegistering) {
  dir_.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "a"})");
  dir_.write("VERSION", "0.1.0\n");
  dir_.write("get_diskstruct.sh", "echo '/dev/vda 10 /dev/vda1 9 part xfs /'\n");
  EXPECT_EQ(1, run_agent());
  const auto& lines = log_.lines();
  ASSERT_EQ(4u, lines.size());
  EXPECT_EQ("INFO - agent version:0.1.0\n", lines[0]);
  EXPECT_NE(std::string::npos, lines[1].find("INFO - migrate souce platform:linux-"));
  EXPECT_EQ("INFO - [agent]self.disk_part_info[0]: ['/dev/vda', '10', '/dev/vda1', '9', 'part', 'xfs', '/']",
            lines[2]);
  EXPECT_NE(std::string::npos, lines[3].find("ERROR - configuration file ./user_cfg.json lacks the text key \"sk\""));
}

// A control character would split or cut a request header: refused before
// anything is sent, naming the key and never its value.
TEST_F(StartupTest, ControlCharactersInTheConsoleSettingsStopBeforeRegistering) {
  struct Case {
    std::string config;
    std::string key;
  };
  const std::vector<Case> cases = {
      {R"({"host": "127.0.0.1:9", "ak": "a\r\nX-Injected: 1", "sk": "s"})", "ak"},
      {R"({"host": "127.0.0.1:9", "ak": "a", "sk": "secret\u0000tail"})", "sk"},
      {R"({"host": "127.0.0.1:9", "ak": "a", "sk": "secret\ttail"})", "sk"},
      {R"({"host": "127.0.0.1:9\r", "ak": "a", "sk": "s"})", "host"},
      {R"({"host": "127.0.0.1\u0000:9", "ak": "a", "sk": "s"})", "host"},
  };
  dir_.write("VERSION", "0.1.0\n");
  dir_.write("get_diskstruct.sh", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    corvane_test::LogCapture log;
    dir_.write("user_cfg.json", c.config);
    EXPECT_EQ(1, run_agent());
    const auto& lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ("ERROR - configuration file ./user_cfg.json: the value of \"" + c.key +
                  "\" holds a control character (a line break, tab or NUL, for example); correct it and start the "
                  "agent again",
              lines.back());
    EXPECT_EQ(std::string::npos, log.all_text().find("secret"));
    EXPECT_EQ(std::string::npos, log.all_text().find("Injected"));
  }
}

TEST_F(StartupTest, MissingVersionFileEndsWithOneClearLine) {
  dir_.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "a", "sk": "s"})");
  EXPECT_EQ(1, run_agent());
  ASSERT_EQ(1u, log_.lines().size());
  EXPECT_EQ("ERROR - cannot read VERSION: No such file or directory", log_.lines()[0]);
}

TEST_F(StartupTest, TerminationSignalsAreLoggedAndSetTerminated) {
  dir_.write("user_cfg.json", R"({"host": "127.0.0.1:9", "ak": "a", "sk": "s"})");
  Runtime runtime(clock_);
  norvoqel::RealProcessRunner processes;
  AgentEnvironment environment{runtime, processes, dir_.path(), std::nullopt};
  std::optional<Agent> agent;
  std::vector<bool> seen;
  runtime.run([&] {
    agent.emplace(environment);
    seen.push_back(agent->terminated);
    std::raise(SIGTERM);
    runtime.sleep(1);
    seen.push_back(agent->terminated);
    std::raise(SIGHUP);
    runtime.sleep(1);
  });
  EXPECT_EQ((std::vector<bool>{false, true}), seen);
  EXPECT_EQ(
      (std::vector<std::string>{
          "WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 15",
          "WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 1"}),
      log_.lines());
}

}  // namespace
}  // namespace corvane_agent
