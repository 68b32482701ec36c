// Registration against the console simulator: the client is built from
// the configuration, the body built from the disk rows and the source's
// facts goes out unchanged, and the answer decides.
#include <gtest/gtest.h>

#include <csignal>
#include <utility>

#include "corvane_agent/agent.h"
#include "norvoqel/migration_request.h"
#include "support/agent_harness.h"
#include "support/console_simulator.h"
#include "support/fixture_host_probe.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

// Each disk row is followed by its partitions. The partitions of either disk add up to 1 MiB less
// than the disk: 1073741824 + 41874882560 = 42949672960 - 1048576.
const std::string EXAMPLE_ROWS =
    "/dev/vda 42949672960 /dev/vda 42949672960 disk none null\n"
    "/dev/vda 42949672960 /dev/vda1 1073741824 part xfs /boot\n"
    "/dev/vda 42949672960 /dev/vda2 41874882560 part xfs /\n"
    "/dev/vdb 107374182400 /dev/vdb 107374182400 disk none null\n"
    "/dev/vdb 107374182400 /dev/vdb1 107373133824 part ext4 /data\n";

// Joins a real console client to a simulated console: the agent reads its settings, version and
// disk script from dir_, its facts from host_, and talks to sim_ over the network. A test sets up
// answers and files first, then drives the agent through with_agent and reads what sim_ recorded.
class RegistrationTest : public ::testing::Test {
 protected:
  // The answers have to be given here because the simulator takes them when it is built. With the
  // empty default, registration succeeds with the id src-0001.
  explicit RegistrationTest(nlohmann::ordered_json register_answers = nlohmann::ordered_json::array())
      : sim_({{"ak", "AK"}, {"sk", "SK"}, {"register", std::move(register_answers)}}) {
    home_.write(".ssh/id_rsa.pub", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC7 root@source-host\n");
    // The key written above is found through this path, apart from the agent's own files in dir_.
    host_.home_dir = home_.path().string();
    dir_.write("VERSION", "0.1.0\n");
    dir_.write("rows.txt", EXAMPLE_ROWS);
    // The relative name works because the script runs in dir_. A test that needs other disks just
    // rewrites rows.txt.
    dir_.write("get_diskstruct.sh", "cat rows.txt\n");
  }

  void SetUp() override {
    // The endpoint is known once the simulator runs, so the configuration is written after the
    // start. This sits in SetUp because a fatal assertion cannot be used in a constructor.
    ASSERT_TRUE(sim_.start());
    dir_.write("user_cfg.json", R"({"host": ")" + sim_.endpoint() + R"(", "ak": "AK", "sk": "SK"})");
  }

  // Runs `body` on a new agent in the main task; returns the status.
  int with_agent(const std::function<void(Agent&)>& body) {
    // Must come before the agent runs: a test raises SIGTERM in this very process, and without a
    // handler that would end the whole test program.
    Runtime::catch_termination_signals();
    Runtime runtime(clock_);
    norvoqel::RealProcessRunner processes;
    AgentEnvironment environment{
        runtime, processes, dir_.path(), std::nullopt, host_, steps_, corvane_test::real_console(clock_)};
    // Filled inside the main task but declared out here, so the agent is destroyed after run() has
    // returned and before the runtime and environment it was built on.
    std::optional<Agent> agent;
    return runtime.run([&] {
      agent.emplace(environment);
      body(*agent);
    });
  }

  corvane_test::ConsoleSimulator sim_;
  corvane_test::WorkDir dir_;
  corvane_test::WorkDir home_;
  corvane_test::FixtureHostProbe host_;
  // Declared before steps_, which is initialized with it; members are built in order of
  // declaration.
  std::vector<std::string> transcript_;  // the steps are never reached
  corvane_test::ScriptedSteps steps_{transcript_};
  corvane_test::VirtualClock clock_;
  corvane_test::LogCapture log_;
};

TEST_F(RegistrationTest, TheConsoleReceivesTheExactBodyAndItsIdIsKept) {
  std::string source_id;
  std::string body_sent;
  const int status = with_agent([&](Agent& agent) {
    // Builds the expected text from the same rows and host facts the agent will use. Comparing
    // strings, not parsed JSON, also catches a change in key order or spacing.
    body_sent = norvoqel::write_json(
        norvoqel::build_migration_request(parse_disk_struct_rows(EXAMPLE_ROWS), host_)->jsonable());
    // The rows have to be read before registering, since the request body is made from them.
    agent.read_disk_struct();
    agent.register_source();
    source_id = agent.source_id();
  });
  EXPECT_EQ(0, status);
  EXPECT_EQ("src-0001", source_id);
  const auto records = sim_.requests();
  // Exactly one request: the accepted registration is neither repeated nor followed by a status
  // report, as run() was not called.
  ASSERT_EQ(1u, records.size());
  EXPECT_EQ("register", records[0]["operation"]);
  EXPECT_EQ(body_sent, records[0]["body"].get<std::string>());
  EXPECT_EQ(std::vector<std::string>{}, sim_.violations());
}

// A stop while registration or the first status report is on its way
// (here: while the agent waits to try again after a failed attempt): the
// request is carried through, nothing more goes to the console (no task
// detail although the console says "syncing"), and the status is 0.
TEST_F(RegistrationTest, AStopDuringStartUpSendsNothingAfterTheRequestInFlight) {
  const nlohmann::ordered_json busy = {
      {"status", 500}, {"json", {{"message", "busy"}, {"code", "InternalError"}, {"requestId", "r-1"}}}};
  const nlohmann::ordered_json syncing = {{"json",
                                           {{"taskMetadata",
                                             {{"id", "task-0001"},
                                              {"subTaskId", "sub-0001"},
                                              {"started", true},
                                              {"error", false},
                                              {"retry", false},
                                              {"exit", false},
                                              {"bwlimit", 0},
                                              {"destIp", "10.0.0.9"},
                                              {"destRootUser", "root"},
                                              {"diskToTrans", nlohmann::ordered_json::array()},
                                              {"syncStatus", "syncing"},
                                              {"syncType", "full"}}}}}};
  const nlohmann::ordered_json registered = {
      {"json", {{"success", true}, {"errMsg", ""}, {"migrationSourceId", "src-0001"}}}};
  struct Case {
    std::string during;
    nlohmann::ordered_json register_answers, heartbeat_answers;
    std::vector<std::string> operations;
  };
  // Answers are used up in order, so busy first forces a wait and a second attempt. In the first
  // case the heartbeat answer stays unused; in the second the repeated heartbeat does arrive and
  // is told "syncing", yet no further operation follows.
  const Case cases[] = {
      {"registration",
       nlohmann::ordered_json::array({busy, registered}),
       nlohmann::ordered_json::array({syncing}),
       {"register", "register"}},
      {"the first status report",
       nlohmann::ordered_json::array({registered}),
       nlohmann::ordered_json::array({busy, syncing}),
       {"register", "heartbeat", "heartbeat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.during);
    // Each case has its own simulator and log, so requests and lines of the previous case are not
    // counted. The configuration is rewritten to point here and not at sim_.
    corvane_test::ConsoleSimulator sim(
        {{"ak", "AK"}, {"sk", "SK"}, {"register", c.register_answers}, {"heartbeat", c.heartbeat_answers}});
    ASSERT_TRUE(sim.start());
    dir_.write("user_cfg.json", R"({"host": ")" + sim.endpoint() + R"(", "ak": "AK", "sk": "SK"})");
    corvane_test::LogCapture log;
    // The first wait is the pause after the busy answer, which puts the signal between the two
    // attempts. The flag lives in the lambda, hence mutable, and keeps later waits from raising it
    // again.
    clock_.on_wait([sent = false](norvoqel::Clock::Duration) mutable {
      if (!std::exchange(sent, true)) std::raise(SIGTERM);
    });
    EXPECT_EQ(0, with_agent([](Agent& agent) { agent.run(); }));
    std::vector<std::string> operations;
    for (const auto& record : sim.requests()) operations.push_back(record["operation"]);
    EXPECT_EQ(c.operations, operations);
    // 15 is the number of SIGTERM. The second line shows that the sync loop ended because of the
    // stop and not because of an error.
    EXPECT_EQ((std::vector<std::string>{
                  "WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 15",
                  "INFO - end sync task, self.terminated: True"}),
              log.matching("terminated"));
    EXPECT_EQ(std::vector<std::string>{}, sim.violations());
  }
}

// A mount point that is not UTF-8 (Linux allows it) still gives a body of
// valid JSON, whose text reads back as the same bytes.
TEST_F(RegistrationTest, BytesThatAreNotUtf8ReachTheConsoleAsValidJson) {
  // 0xff never occurs in UTF-8, and 0xc3 opens a two-byte sequence that "t" does not continue, so
  // both bytes are invalid.
  const std::string odd = "/d\xff\xc3ta";
  // The mount table holds these bytes as octal escapes, \377 for 0xff and \303 for 0xc3. The size
  // below is keyed by the decoded name, so the lookup works only after decoding.
  host_.mounts = "/dev/vda2 / xfs rw 0 0\n/dev/vdb1 /d\\377\\303ta ext4 rw 0 0\n";
  host_.sizes = {{"/", 41853714432}, {odd, 105555197952}};
  const std::string rows =
      "/dev/vda 42949672960 /dev/vda2 41874882560 part xfs /\n"
      "/dev/vdb 107374182400 /dev/vdb1 107373133824 part ext4 " +
      odd + "\n";
  dir_.write("rows.txt", rows);
  EXPECT_EQ(0, with_agent([&](Agent& agent) {
              agent.read_disk_struct();
              agent.register_source();
            }));
  const auto records = sim_.requests();
  ASSERT_EQ(1u, records.size());
  const std::string body = records[0]["body"].get<std::string>();
  EXPECT_NE(std::string::npos, body.find(R"("mount_point": "/d\udcff\udcc3ta")")) << body;
  const auto read = norvoqel::parse_json(body);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(odd, (*read)["source_config"]["device_info"][1]["partition_info"][0]["mount_point"]);
  EXPECT_EQ(std::vector<std::string>{}, sim_.violations());
}

struct Refusal {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  std::string name;
  nlohmann::ordered_json answer;
  std::string last_line;
};

class RefusedRegistrationTest : public RegistrationTest, public ::testing::WithParamInterface<Refusal> {
 protected:
  // GetParam() can be used this early because the framework sets the parameter before it
  // constructs the fixture.
  RefusedRegistrationTest() : RegistrationTest(nlohmann::ordered_json::array({GetParam().answer})) {}
};

// The whole start-up up to the refusal: nothing after it runs.
TEST_P(RefusedRegistrationTest, EndsWithStatusOneAndTheConsolesMessage) {
  EXPECT_EQ(1, with_agent([](Agent& agent) { agent.run(); }));
  ASSERT_FALSE(log_.lines().empty());
  EXPECT_EQ(GetParam().last_line, log_.lines().back());
  const auto records = sim_.requests();
  // A refusal is final: unlike the busy answer with status 500, it is not tried again.
  ASSERT_EQ(1u, records.size());
  EXPECT_TRUE(records[0]["body"].get<std::string>().starts_with(
      R"({"version": 10003, "ip": "192.0.2.10", "mac": "52:54:00:12:34:56", "source_config": {"cpu": 4, )"));
  EXPECT_EQ(std::vector<std::string>{}, sim_.violations());
}

// An empty body counts as a refusal with the message None. A line feed in the console's message is
// logged as a backslash and an n, so one entry stays one line. Success without an id also ends the
// agent, since nothing could name the source afterwards.
INSTANTIATE_TEST_SUITE_P(
    Answers, RefusedRegistrationTest,
    ::testing::Values(
        Refusal{"SuccessFalse",
                {{"json", {{"success", false}, {"errMsg", "source already registered"}}}},
                "ERROR - register source error: source already registered"},
        Refusal{"EmptyBody", {{"status", 200}, {"body", ""}}, "ERROR - register source error: None"},
        Refusal{"MessageWithALineFeed",
                {{"json", {{"success", false}, {"errMsg", "refused\n01/01/2024 10:00:00 AM - ERROR - forged"}}}},
                "ERROR - register source error: refused\\n01/01/2024 10:00:00 AM - ERROR - forged"},
        Refusal{"SuccessWithoutId",
                {{"json", {{"success", true}, {"errMsg", ""}}}},
                "ERROR - the console accepted the registration but its answer holds no migration source id "
                "(migration_source_id: None); check the console and start the agent again"}),
    [](const ::testing::TestParamInfo<Refusal>& case_info) { return case_info.param.name; });

}  // namespace
}  // namespace corvane_agent
