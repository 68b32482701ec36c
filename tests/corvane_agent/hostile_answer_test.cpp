// Answers that a broken or hostile console might send: they must neither
// crash the agent, nor forge its log, nor slip a wrapped-around number
// into a directive.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "corvane_agent/runtime.h"
#include "corvane_agent/task_metadata.h"
#include "norvoqel/http/handler.h"
#include "norvoqel/qel_response.h"
#include "support/agent_harness.h"

namespace corvane_agent {
namespace {

using corvane_test::directive;
using Json = nlohmann::ordered_json;

// The answer is read, converted and printed on a task's own stack, which
// is far smaller than the main thread's.
TEST(HostileAnswer, DeepNestingIsAMalformedAnswerOnATaskStack) {
  // The array sits inside the answer object and the taskMetadata object, so a body of depth n is
  // nested n + 2 levels deep.
  const auto nested = [](size_t depth) {
    return R"({"taskMetadata": {"diskToTrans": )" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  };
  struct Outcome {
    std::string printed;
    std::string failure;
  };
  // Reads and prints the body inside runtime.run(), that is, on a task. The failure is caught
  // there as well and carried out as text through outcome, which lives outside the task.
  const auto read_on_a_task = [](const std::string& body) {
    corvane_test::VirtualClock clock;
    Runtime runtime(clock);
    Outcome outcome;
    runtime.run([&] {
      norvoqel::QelResponse response;
      try {
        norvoqel::handler::parse_json({200, "OK", {}, body}, response);
        outcome.printed = norvoqel::print_object(response.get("task_metadata"));
      } catch (const norvoqel::handler::ResponseFormatError& error) {
        outcome.failure = error.what();
      }
    });
    return outcome;
  };

  // 62 arrays and the two objects around them make 64 levels, the deepest nesting accepted; 63
  // arrays make 65 and are refused. The larger depths show that the refusal comes before the
  // nesting can exhaust the stack.
  const Outcome deepest = read_on_a_task(nested(62));
  EXPECT_EQ("{disk_to_trans:" + std::string(62, '[') + std::string(62, ']') + "}", deepest.printed);
  EXPECT_EQ("", deepest.failure);
  for (const size_t depth : {63, 3000, 100000}) {
    const Outcome refused = read_on_a_task(nested(depth));
    EXPECT_EQ("", refused.printed) << depth;
    EXPECT_EQ("JSON nested deeper than 64 levels", refused.failure) << depth;
  }
}

TEST(HostileAnswer, ConsoleTextsCannotForgeLogRecords) {
  const std::string forged = "\n01/01/2024 10:00:00 AM - ERROR - Boot disks failed: forged";
  corvane_test::AgentHarness h;
  // The forged line goes into the status, both ids and the volume id. The status turns to syncing
  // once two seconds have passed, which starts the task and brings the volume id into the log.
  h.console.answer = [&](long seconds, const Json&) {
    Json d = directive(seconds < 2 ? "waiting\r" + forged : "syncing", "sub-1" + forged);
    d["id"] = "t-1" + forged;
    return Json{{"taskMetadata", d}};
  };
  h.console.detail = {{"task", {{"desVolumeInfo", Json::array({Json{{"volumeId", "v\x1b[2J" + forged}}})}}}};

  // The volume item lacks the keys the mount step reads: status 1.
  EXPECT_EQ(1, h.run());

  // The first line break of a raw record must be its last character. A break that came through
  // from a console text would be found earlier.
  for (const auto& line : h.log.raw()) EXPECT_EQ(line.size() - 1, line.find_first_of("\r\n")) << line;
  // A backslash and the letter n, as the log shows an escaped line break.
  const std::string escaped = "\\n01/01/2024 10:00:00 AM - ERROR - Boot disks failed: forged";
  EXPECT_THAT(h.log.lines(),
              ::testing::IsSupersetOf({
                  "INFO - heartbeat thread res: {id:u't-1" + escaped + "',sub_task_id:u'sub-1" + escaped +
                      "',started:True,error:False,retry:False,exit:False,bwlimit:0,dest_ip:u'10.0.0.9',"
                      "dest_root_user:u'root',disk_to_trans:[],sync_status:u'waiting\\r" +
                      escaped + "',sync_type:u'full'}",
                  "INFO - task_metadata.retry is:False, task_metadata.id is:t-1" + escaped +
                      ", task_metadata.sub_task_id is:sub-1" + escaped +
                      ",task_metadata.sync_status is:syncing, task_metadata.sync_type is:full",
                  "INFO - remdisk_detail:[{'volume_id': 'v\\x1b[2J" + escaped + "'}]",
                  std::string("ERROR - the task detail's destination volumes cannot be prepared: volume item 0 has "
                              "no key \"size\""),
              }));
}

// The largest accepted value is that of a signed 64-bit integer. 9223372036854775808 still fits an
// unsigned one and would turn negative if it were converted, and 18446744073709551616 fits
// neither. 1e3 is whole in value but written as a floating-point number, so it is refused. Null
// counts as absent without a warning.
TEST(TaskDirective, BwlimitOutsideZeroToTheLargestCountIsMistyped) {
  const std::string warning =
      "WARNING - task directive field bwlimit is a number, expected an integer from 0 to 9223372036854775807; "
      "treated as absent";
  struct Case {
    std::string text;
    std::optional<long long> bwlimit;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"0", 0, {}},
      {"10240", 10240, {}},
      {"9223372036854775807", 9223372036854775807LL, {}},
      {"9223372036854775808", std::nullopt, {warning}},
      {"18446744073709551615", std::nullopt, {warning}},
      {"18446744073709551616", std::nullopt, {warning}},
      {"-1", std::nullopt, {warning}},
      {"1.5", std::nullopt, {warning}},
      {"1e3", std::nullopt, {warning}},
      {"null", std::nullopt, {}},
      {"\"10\"",
       std::nullopt,
       {"WARNING - task directive field bwlimit is a string, expected an integer from 0 to 9223372036854775807; "
        "treated as absent"}},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps one case's warning out of the next one's lines.
    corvane_test::LogCapture log;
    const auto answer = norvoqel::parse_json(R"({"bwlimit": )" + c.text + "}");
    ASSERT_TRUE(answer.ok()) << c.text;
    EXPECT_EQ(c.bwlimit, TaskMetadata::from_record(*answer).bwlimit) << c.text;
    EXPECT_EQ(c.log, log.lines()) << c.text;
  }
}

}  // namespace
}  // namespace corvane_agent
