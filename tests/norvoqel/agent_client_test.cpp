// The console client against the strict console simulator: every request
// must arrive exactly as the console expects it (no violation recorded).
#include "norvoqel/agent_client.h"

#include <chrono>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "norvoqel/exception.h"
#include "norvoqel/process_exit.h"
#include "support/console_simulator.h"
#include "support/example_heartbeat.h"
#include "support/free_port.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"

namespace norvoqel {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// scenario() gives this pair to the simulator and client_for() gives it to the client. A test that
// builds its own configuration has to pass the same two values, or the two sides no longer share a
// key.
constexpr char kAk[] = "AKID-SIM";
constexpr char kSk[] = "sim-secret-Xq7/+";

// The simulator's scenario: the key pair and the given answers (JSON text).
Json scenario(std::string_view answers = "{}") {
  Json s = {{"ak", kAk}, {"sk", kSk}};
  // The given keys are merged at the top level, so {"check_shapes": false} yields an object with
  // ak, sk and check_shapes. A key named ak or sk in the answers would replace the default, and
  // text that is not a JSON object throws here.
  s.update(Json::parse(answers));
  return s;
}

// The client ends the process by throwing ProcessExit, which lets a test observe the exit and
// carry on. An empty result means the call returned normally; any other exception passes through
// to the test.
template <class Call>
std::optional<int> exit_status_of(Call&& call) {
  try {
    call();
  } catch (const ProcessExit& exit) {
    return exit.status;
  }
  return std::nullopt;
}

// A heartbeat in the middle of a full copy: the mount step done, the
// second of three paths being copied (corvane_test::kExampleHeartbeatBody).
HeartBeatRequest example_heartbeat() {
  // The values and the order of the two sub-tasks feed a body that is compared byte for byte with
  // kExampleHeartbeatBody, so a change here needs the matching change there.
  HeartBeatRequest request("src-0001");
  request.task_info.set_status("syncing");
  request.task_info.set_speed_left_time_progress("10.50MB/s", 1200, 0.42);
  request.task_info.set_task_id("task-0001");
  request.task_info.add_sub_task(
      std::make_shared<SubTask>("mounting", "2024-05-01 10:00:00", "2024-05-01 10:06:12", 1.0, "sub-0001"));
  // The progress is (1 + 0.42) / 3 = 0.47333...: one of three paths done and the second at the
  // 0.42 set above.
  request.task_info.add_sub_task(
      std::make_shared<SubTask>("syncing", "2024-05-01 10:06:15", "", 0.47333333333333333, "sub-0001"));
  return request;
}

// Holds what the tests observe besides the simulator's records: the log and the waits between
// attempts. GoogleTest builds a new fixture for each test, so both start empty, but a loop inside
// one test shares them across its rounds.
class AgentClientAgainstConsole : public ::testing::Test {
 protected:
  AgentClientAgainstConsole() {
    // Notes each wait the client asks of the clock, cut to whole milliseconds, so that back-off
    // can be compared exactly instead of being timed.
    clock.on_wait(
        [this](Clock::Duration waited) { waits.push_back(std::chrono::duration_cast<milliseconds>(waited)); });
  }

  AgentClient client_for(const std::string& endpoint, std::shared_ptr<const RetryPolicy> policy = nullptr) {
    QelClientConfiguration config{.credentials = std::make_shared<const QelCredentials>(kAk, kSk),
                                  .endpoint = endpoint};
    // Without a policy the configuration keeps its default one, which the retry tests rely on: up
    // to four attempts with waits of 300, 600 and 1200 ms.
    if (policy) config.retry_policy = std::move(policy);
    return AgentClient(config, clock);
  }

  // The ERROR line of a request that ended the process, and its status.
  std::pair<std::optional<int>, std::vector<std::string>> run_to_exit(const std::function<void()>& call) {
    // The call has to finish before the log is read. The log spans the whole test, so a second
    // call in the same test could also return the lines of the first.
    const std::optional<int> status = exit_status_of(call);
    return {status, log.matching("Unable to execute HTTP request.")};
  }

  // Debug level is needed because several tests look for the DEBUG lines about signing, request
  // bodies and answers.
  corvane_test::LogCapture log{LogLevel::debug};
  corvane_test::VirtualClock clock;
  std::vector<milliseconds> waits;
};

TEST_F(AgentClientAgainstConsole, HeartbeatArrivesByteForByteAndReturnsTheDirective) {
  corvane_test::ConsoleSimulator sim(scenario(R"({"heartbeat": [{
      "headers": [["X-Qel-Message", "迁移"], ["ETag", "\"v1\""]],
      "json": {"taskMetadata": {"id": "task-0001", "syncStatus": "syncing"}}}]})"));
  ASSERT_TRUE(sim.start());

  const QelResponse response = client_for(sim.endpoint()).heart_beat(example_heartbeat());

  const auto records = sim.requests();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["body"], corvane_test::kExampleHeartbeatBody);
  EXPECT_THAT(sim.violations(), IsEmpty());
  // Keys come back in snake case at both levels, taskMetadata as task_metadata and syncStatus as
  // sync_status, while the values stay as sent.
  EXPECT_EQ(response.get("task_metadata"), (Json{{"id", "task-0001"}, {"sync_status", "syncing"}}));
  // Header names are read without their "x-" prefix, in lower case and with underscores, so
  // X-Qel-Message becomes qel_message. The ETag value also loses its surrounding quotes.
  EXPECT_EQ(response.metadata().get("qel_message"), "迁移");
  EXPECT_EQ(response.metadata().get("etag"), "v1");
  EXPECT_EQ(response.metadata().get("qel_request_id"), records[0]["request_id"]);
  EXPECT_THAT(log.matching("DEBUG - request return: status=200, headers=[('x-qel-message', "), Not(IsEmpty()));
  // The capture runs at debug level, so this also covers the lines written while signing: the
  // secret key must not show up in them.
  EXPECT_THAT(log.all_text(), Not(HasSubstr(kSk)));
  EXPECT_THAT(waits, IsEmpty());
}

TEST_F(AgentClientAgainstConsole, AnIpv6EndpointSendsItsAddressInBracketsAndSignsWhatItSends) {
  corvane_test::ConsoleSimulatorOptions options;
  options.listen_address = "::1";
  corvane_test::ConsoleSimulator sim(scenario(), options);
  ASSERT_TRUE(sim.start());
  ASSERT_EQ(sim.endpoint(), "[::1]:" + std::to_string(sim.port()));

  const QelResponse response = client_for(sim.endpoint()).heart_beat(example_heartbeat());

  EXPECT_EQ(response.get("task_metadata")["id"], "task-0001");
  const auto records = sim.requests();
  ASSERT_EQ(records.size(), 1U);
  // Headers are recorded as an ordered list of name and value pairs, and this check expects Host
  // in second place. Adding or moving a header before it changes the index.
  EXPECT_EQ(records[0]["headers"][1].dump(), "[\"Host\",\"[::1]:" + std::to_string(sim.port()) + "\"]");
  EXPECT_THAT(sim.violations(), IsEmpty());
}

TEST_F(AgentClientAgainstConsole, RegistrationSendsTheGivenBodyAndReturnsTheSourceId) {
  corvane_test::ConsoleSimulator sim(scenario(R"({"check_shapes": false})"));
  ASSERT_TRUE(sim.start());
  // The two escaped bytes are the UTF-8 form of é, written as bytes so the input does not depend
  // on the source file's encoding.
  const Json body = {{"name", "h\xC3\xA9"}, {"size", 1.5}};

  const QelResponse response = client_for(sim.endpoint()).register_migration_source(body);

  const auto records = sim.requests();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["operation"], "register");
  EXPECT_EQ(records[0]["body"], R"({"name": "h\u00e9", "size": 1.5})");
  EXPECT_THAT(sim.violations(), IsEmpty());
  EXPECT_EQ(response.get("success"), true);
  EXPECT_EQ(response.get("migration_source_id"), "src-0001");
  EXPECT_THAT(log.lines(), ::testing::Contains(R"(DEBUG - migration request body: {'name': 'hé', 'size': 1.5})"));
}

TEST_F(AgentClientAgainstConsole, TaskDetailEncodesTheTaskIdOnTheTargetAndInTheSignature) {
  corvane_test::ConsoleSimulator sim(scenario());
  ASSERT_TRUE(sim.start());
  AgentClient client = client_for(sim.endpoint());

  const QelResponse response = client.get_remdisk_info("a b/c");
  // A null id still sends the parameter, with an empty value, rather than dropping it from the
  // target.
  client.get_remdisk_info(nullptr);

  const auto records = sim.requests();
  ASSERT_EQ(records.size(), 2U);
  // The space becomes %20, not "+", and the slash becomes %2F. The simulator must also accept the
  // signature over this target, while the log line shows the id unencoded.
  EXPECT_EQ(records[0]["target"], "/api/logic/kx/v1/task/detail?taskId=a%20b%2Fc");
  EXPECT_EQ(records[1]["target"], "/api/logic/kx/v1/task/detail?taskId=");
  EXPECT_THAT(sim.violations(), IsEmpty());
  EXPECT_EQ(response.get("task"), (Json{{"des_volume_info", Json::array()}}));
  EXPECT_THAT(log.lines(), ::testing::Contains(
                               "INFO - get_remdisk_info path:/api/logic/kx/v1/task/detail,param={'taskId': 'a b/c'}"));
}

TEST_F(AgentClientAgainstConsole, AnEmptyTwoHundredGivesNullAttributes) {
  corvane_test::ConsoleSimulator sim(scenario(R"({"register": [{"status": 200}], "check_shapes": false})"));
  ASSERT_TRUE(sim.start());

  const QelResponse response = client_for(sim.endpoint()).register_migration_source(Json::object());

  // A 200 without a body counts as success, and reading an attribute then gives null instead of
  // failing. A 200 whose body is not JSON is treated as a failed attempt.
  EXPECT_TRUE(response.get("success").is_null());
  EXPECT_TRUE(response.get("migration_source_id").is_null());
  EXPECT_THAT(sim.violations(), IsEmpty());
}

TEST_F(AgentClientAgainstConsole, EachFailedAnswerEndsTheProcessAtOnceWithoutRetries) {
  struct Case {
    std::string answer;
    std::string failure;  // "{id}" stands for the request id
  };
  // In order: a JSON body supplies message, code and request id; without a body the reason phrase,
  // None and the request's own id stand in; a body that is not JSON is reported as such even with
  // status 503; a 1xx status is a client error; and a 200 whose JSON is an array is refused.
  const std::vector<Case> cases = {
      {R"({"status": 404, "json": {"message": "m", "code": "c", "requestId": "r"}})",
       ">>>>QelServerError: m (status 404, code c, request id r)"},
      {R"({"status": 404})", ">>>>QelServerError: Not Found (status 404, code None, request id {id})"},
      {R"({"status": 503, "reason": "Sorry", "body": "<html/>"})",
       ">>>>ResponseFormatError: [json.exception.parse_error.101] parse error at line 1, column 1: syntax error"},
      {R"({"status": 102})", ">>>>QelClientError: Can not handle 1xx http status code"},
      {R"({"status": 200, "body": "[1]"})", ">>>>ResponseFormatError: the answer's JSON is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    corvane_test::ConsoleSimulator sim(scenario(R"({"heartbeat": [)" + c.answer + "]}"));
    ASSERT_TRUE(sim.start());
    // A new capture for each case keeps the error lines of earlier cases out of the count of
    // exactly one below.
    corvane_test::LogCapture case_log;

    // A back-off policy with 0 retries leaves a single attempt, hence one request and "Retried 0
    // times".
    const auto [status, error_lines] = run_to_exit(
        [&] { client_for(sim.endpoint(), std::make_shared<BackOffRetryPolicy>(0)).heart_beat(example_heartbeat()); });

    const auto records = sim.requests();
    ASSERT_EQ(records.size(), 1U);
    std::string failure = c.failure;
    // Only the case without a body holds the placeholder. Its id is known only after the request
    // has arrived, so it is filled in here; 4 is the length of "{id}".
    if (const size_t id = failure.find("{id}"); id != std::string::npos) {
      failure.replace(id, 4, records[0]["request_id"].get<std::string>());
    }
    EXPECT_EQ(status, 1);
    ASSERT_EQ(case_log.matching("Unable to execute HTTP request.").size(), 1U);
    EXPECT_THAT(
        case_log.matching("Unable to execute HTTP request.")[0],
        ::testing::StartsWith("ERROR - Unable to execute HTTP request. Retried 0 times. All trace backs:\n" + failure));
    EXPECT_THAT(sim.violations(), IsEmpty());
    EXPECT_THAT(waits, IsEmpty());
  }
}

TEST_F(AgentClientAgainstConsole, FourServerErrorsWaitThreeTimesThenEndTheProcess) {
  // One scripted answer serves all four requests: the simulator goes on giving it once the list is
  // used up.
  corvane_test::ConsoleSimulator sim(scenario(R"({"detail": [{"status": 500}]})"));
  ASSERT_TRUE(sim.start());

  const auto [status, error_lines] = run_to_exit([&] { client_for(sim.endpoint()).get_remdisk_info("t-01"); });

  EXPECT_EQ(status, 1);
  // The wait doubles each time, and four attempts have only three gaps between them; nothing is
  // waited for after the last failure.
  EXPECT_THAT(waits, ElementsAre(milliseconds(300), milliseconds(600), milliseconds(1200)));
  const auto records = sim.requests();
  ASSERT_EQ(records.size(), 4U);
  const std::string id = records[0]["request_id"];
  const std::string failure =
      ">>>>QelServerError: Internal Server Error (status 500, code None, request id " + id + ")";
  EXPECT_THAT(error_lines, ElementsAre("ERROR - Unable to execute HTTP request. Retried 3 times. All trace backs:\n" +
                                       failure + "\n" + failure + "\n" + failure + "\n" + failure));
  // Retries keep the id of the first attempt, which is why the expected error text can repeat one
  // failure four times.
  for (const auto& record : records) EXPECT_EQ(record["request_id"], id);
  EXPECT_THAT(sim.violations(), IsEmpty());
  // While the retries run, each failed attempt is one warning in the
  // journal, not a silence of minutes.
  const std::string cause = "QelServerError: Internal Server Error (status 500, code None, request id " + id + ")";
  const std::string line = "WARNING - console request GET /api/logic/kx/v1/task/detail failed ";
  EXPECT_THAT(log.matching("WARNING - console request"),
              ElementsAre(line + "(attempt 1 of 4): " + cause + "; next try in 0.3 s",
                          line + "(attempt 2 of 4): " + cause + "; next try in 0.6 s",
                          line + "(attempt 3 of 4): " + cause + "; next try in 1.2 s",
                          line + "(attempt 4 of 4): " + cause + "; no try left"));
}

TEST_F(AgentClientAgainstConsole, ARefusedConnectionIsRetriedWithTheSameIdAndAFreshSignature) {
  corvane_test::ConsoleSimulatorOptions options;
  options.port = corvane_test::free_port();
  corvane_test::ConsoleSimulator sim(scenario(), options);
  // The client needs its endpoint before the simulator runs, so it is put together from the port
  // chosen above.
  const std::string endpoint = "127.0.0.1:" + std::to_string(options.port);
  // This hook takes the place of the fixture's, so it has to record the wait itself. Starting the
  // simulator only here makes the first attempt meet a closed port and the second one succeed.
  clock.on_wait([&](Clock::Duration waited) {
    waits.push_back(std::chrono::duration_cast<milliseconds>(waited));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new second for a new x-qel-date
    ASSERT_TRUE(sim.start());
  });

  const QelResponse response = client_for(endpoint).heart_beat(example_heartbeat());

  EXPECT_EQ(response.get("task_metadata")["id"], "task-0001");
  EXPECT_THAT(waits, ElementsAre(milliseconds(300)));
  const auto records = sim.requests();
  // The refused attempt never reached the simulator, so there is one record but two signings in
  // the log.
  ASSERT_EQ(records.size(), 1U);
  EXPECT_THAT(sim.violations(), IsEmpty());
  const auto signings = log.matching("DEBUG - Sign params: POST ");
  ASSERT_EQ(signings.size(), 2U);
  const std::string id = records[0]["request_id"];
  EXPECT_THAT(signings[0], HasSubstr("'x-qel-request-id': '" + id + "'"));
  EXPECT_THAT(signings[1], HasSubstr("'x-qel-request-id': '" + id + "'"));
  const auto results = log.matching("DEBUG - result=qel-auth-v1/");
  ASSERT_EQ(results.size(), 2U);
  // The results can differ only if the second attempt was signed anew with a later date. The date
  // counts whole seconds, so the 1100 ms pause ensures it has moved on.
  EXPECT_NE(results[0], results[1]);
}

TEST_F(AgentClientAgainstConsole, ANonJsonTwoHundredIsRetried) {
  // The body "OK" fails to parse and costs one wait of 300 ms; the second answer is valid JSON
  // whose null value reaches the caller as null.
  corvane_test::ConsoleSimulator sim(
      scenario(R"({"heartbeat": [{"status": 200, "body": "OK"}, {"json": {"taskMetadata": null}}]})"));
  ASSERT_TRUE(sim.start());

  const QelResponse response = client_for(sim.endpoint()).heart_beat(example_heartbeat());

  EXPECT_EQ(sim.requests().size(), 2U);
  EXPECT_THAT(waits, ElementsAre(milliseconds(300)));
  EXPECT_TRUE(response.get("task_metadata").is_null());
  EXPECT_THAT(sim.violations(), IsEmpty());
}

TEST_F(AgentClientAgainstConsole, ANetworkOperationWithoutProgressTimesOut) {
  corvane_test::ConsoleSimulator sim(scenario(R"({"heartbeat": [{"delay_ms": 3000}]})"));
  ASSERT_TRUE(sim.start());
  // The 1000 ms limit has to stay well below the simulator's 3000 ms delay, or the answer would
  // arrive in time. Without retries there is just one failure to report.
  QelClientConfiguration config{.credentials = std::make_shared<const QelCredentials>(kAk, kSk),
                                .endpoint = sim.endpoint(),
                                .connection_timeout_in_mills = 1000,
                                .retry_policy = std::make_shared<NoRetryPolicy>()};
  AgentClient client(config, clock);

  const auto [status, error_lines] = run_to_exit([&] { client.heart_beat(example_heartbeat()); });

  EXPECT_EQ(status, 1);
  ASSERT_EQ(error_lines.size(), 1U);
  EXPECT_THAT(error_lines[0], HasSubstr("Retried 0 times. All trace backs:\n>>>>TimeoutError: "));
}

TEST_F(AgentClientAgainstConsole, HttpsWithATrustedCertificateSucceeds) {
  corvane_test::ConsoleSimulatorOptions options;
  options.tls = corvane_test::SimulatorTls::trusted;
  corvane_test::ConsoleSimulator sim(scenario(), options);
  ASSERT_TRUE(sim.start());

  const QelResponse response = client_for(sim.endpoint()).heart_beat(example_heartbeat());

  const auto records = sim.requests();
  ASSERT_EQ(records.size(), 1U);
  EXPECT_EQ(records[0]["tls"], true);
  EXPECT_THAT(sim.violations(), IsEmpty());
  EXPECT_EQ(response.get("task_metadata")["id"], "task-0001");
}

TEST_F(AgentClientAgainstConsole, HttpsWithAnUntrustedCertificateFailsEveryAttempt) {
  corvane_test::ConsoleSimulatorOptions options;
  options.tls = corvane_test::SimulatorTls::untrusted;
  corvane_test::ConsoleSimulator sim(scenario(), options);
  ASSERT_TRUE(sim.start());

  const auto [status, error_lines] = run_to_exit([&] { client_for(sim.endpoint()).heart_beat(example_heartbeat()); });

  EXPECT_EQ(status, 1);
  // The certificate is refused during the TLS handshake, before any HTTP request is sent, so
  // nothing is recorded despite four attempts.
  EXPECT_THAT(sim.requests(), IsEmpty());
  EXPECT_THAT(waits, ElementsAre(milliseconds(300), milliseconds(600), milliseconds(1200)));
  ASSERT_EQ(error_lines.size(), 1U);
  // The pattern must match the whole message: exactly four failure lines, one for each attempt.
  // Only the word "certificate" is required in each, as the rest of the wording comes from the TLS
  // library.
  EXPECT_THAT(error_lines[0], ::testing::MatchesRegex("ERROR - Unable to execute HTTP request. Retried 3 times. All "
                                                      "trace backs:(\n>>>>SSLError: [^\n]*certificate[^\n]*){4}"));
}

TEST(AgentClient, RegistrationPreparationErrorsEndTheProcess) {
  corvane_test::LogCapture log;
  corvane_test::VirtualClock clock;
  // The ftp scheme is rejected while the request is being prepared, so no server is needed at this
  // address.
  AgentClient client(QelClientConfiguration{.credentials = std::make_shared<const QelCredentials>(kAk, kSk),
                                            .endpoint = "ftp://127.0.0.1:1"},
                     clock);

  // Registration turns the preparation error into one log line and exit status 1. The other two
  // calls below let std::invalid_argument reach their caller, so code that uses them has to expect
  // it.
  EXPECT_EQ(exit_status_of([&] { client.register_migration_source(Json::object()); }), 1);
  EXPECT_THAT(log.lines(), ElementsAre("ERROR - Register migration source error: Unsupported protocol ftp"));
  EXPECT_THROW(client.heart_beat(example_heartbeat()), std::invalid_argument);
  EXPECT_THROW(client.get_remdisk_info("t"), std::invalid_argument);
}

}  // namespace
}  // namespace norvoqel
