// The whole start-up and a full task against the console simulator: every
// request the agent sends passes the simulator's checks, in the order of
// start-up and of the task's steps, and the process ends with status 0.
#include <gtest/gtest.h>

#include "corvane_agent/agent.h"
#include "support/agent_harness.h"
#include "support/console_simulator.h"
#include "support/fixture_host_probe.h"

namespace corvane_agent {
namespace {

using Json = nlohmann::ordered_json;

TEST(MigrationRun, AFullTaskFromRegistrationToTheFinishedReport) {
  Json syncing = corvane_test::directive("syncing");
  // This one syncing answer serves all seven heartbeats, so the order of the nine requests comes
  // from the agent alone.
  corvane_test::ConsoleSimulator sim(
      {{"ak", "AK"}, {"sk", "SK"}, {"heartbeat", {{{"status", 200}, {"json", {{"taskMetadata", syncing}}}}}}});
  ASSERT_TRUE(sim.start());
  corvane_test::AgentHarness h;
  corvane_test::WorkDir home;
  corvane_test::FixtureHostProbe host;
  home.write(".ssh/id_rsa.pub", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 root@source-host\n");
  host.home_dir = home.path().string();
  // The host entry sends the agent to the simulator, with the same key pair the simulator was
  // given.
  h.dir.write("user_cfg.json", R"({"host": ")" + sim.endpoint() + R"(", "ak": "AK", "sk": "SK"})");
  h.dir.write("VERSION", "0.1.0\n");
  // One fixed row takes the place of the shipped script's output, so registration does not depend
  // on this machine's disks.
  h.dir.write("get_diskstruct.sh", "echo '/dev/vda 42949672960 /dev/vda2 41874882560 part xfs /'\n");

  Runtime::catch_termination_signals();
  Runtime runtime(h.clock);
  norvoqel::RealProcessRunner processes;
  // Processes and the console connection are real, while the host data comes from the fixture and
  // the task's steps from the harness, whose transcript is counted below.
  AgentEnvironment environment{
      runtime, processes, h.dir.path(), std::nullopt, host, h.steps, corvane_test::real_console(h.clock)};
  // Declared outside the lambda, so the agent is built inside the running task but destroyed only
  // after runtime.run() has returned.
  std::optional<Agent> agent;
  const int status = runtime.run([&] {
    agent.emplace(environment);
    agent->run();
  });

  EXPECT_EQ(0, status);
  std::vector<std::string> operations;
  for (const auto& record : sim.requests()) operations.push_back(record["operation"].get<std::string>());
  EXPECT_EQ((std::vector<std::string>{"register", "heartbeat", "heartbeat", "detail", "heartbeat", "heartbeat",
                                      "heartbeat", "heartbeat", "heartbeat"}),
            operations);
  EXPECT_EQ(std::vector<std::string>{}, sim.violations());
  EXPECT_EQ(4u, h.transcript.size());  // mount, two copies, boot
  // The last request of all must be the heartbeat that reports the task as finished.
  const Json last = Json::parse(sim.requests().back()["body"].get<std::string>());
  EXPECT_EQ(true, last["task_info"]["finished"]);
  EXPECT_EQ("src-0001", last["migration_source_id"]);
  EXPECT_EQ(1u, h.log.matching("INFO - end sync task, self.terminated: False").size());
}

}  // namespace
}  // namespace corvane_agent
