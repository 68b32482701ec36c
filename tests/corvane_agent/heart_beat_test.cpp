// One heartbeat and the processing of its answer, and the error limit of a
// whole agent.
#include "corvane_agent/heart_beat.h"

#include <gtest/gtest.h>

#include <deque>

#include "norvoqel/process_exit.h"
#include "support/agent_harness.h"

namespace corvane_agent {
namespace {

using corvane_test::directive;
using Json = nlohmann::ordered_json;

// Takes the directive by value, so the caller's object stays as it was. Calls nest: the inner
// result becomes the outer call's base. An existing key is overwritten, a new one is added.
Json with(Json task_metadata, const std::string& key, Json value) {
  task_metadata[key] = std::move(value);
  return task_metadata;
}

class HeartBeatTest : public ::testing::Test {
 protected:
  // The scripted console gives out the front of answers_ and drops it only while another follows,
  // which is why the last answer repeats. A retry makes one heart_beat() send two requests and so
  // takes two answers. The queue must hold something before a heartbeat goes out: front() of an
  // empty deque is undefined.
  HeartBeatTest() {
    script_.answer = [this](long, const Json&) {
      Json next = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
      return Json{{"taskMetadata", next}};
    };
  }

  // Sends one heartbeat per given answer; the last answer repeats.
  std::vector<long> beat_through(std::vector<Json> answers) {
    answers_.assign(answers.begin(), answers.end());
    std::vector<long> counts;
    for (size_t i = 0; i < answers.size(); ++i) {
      hb_.heart_beat();
      counts.push_back(hb_.error_task_duration_seconds);
    }
    return counts;
  }

  // beat_ comes before the references that bind into it. Members are built in the order they are
  // declared, so moving it below them would bind them to an object that does not exist yet.
  corvane_test::LogCapture log_;
  corvane_test::ScriptedHeartBeat beat_;
  corvane_test::VirtualClock& clock_ = beat_.clock;
  std::vector<std::string>& transcript_ = beat_.transcript;
  corvane_test::ConsoleScript& script_ = beat_.script;
  norvoqel::HeartBeatRequest& request_ = beat_.request;
  HeartBeatResponse& response_ = beat_.response;
  HeartBeat& hb_ = beat_.heart_beat;
  std::deque<Json> answers_;
};

// The waiting and the syncing answer each put the counter back to 0, so the second run of errors
// starts again at 1 and reaches 2.
TEST_F(HeartBeatTest, ErrorAnswersAreCountedOnlyInARow) {
  EXPECT_EQ((std::vector<long>{1, 0, 1, 2, 0, 1}),
            beat_through({directive("error"), directive("waiting"), directive("error"), directive("error"),
                          directive("syncing"), directive("error")}));
}

TEST_F(HeartBeatTest, OnlyAChangedStatusErrorOrRetryIsLogged) {
  Json init = directive("init");
  // Of the six answers three leave a record: the first waiting, the first error and the error
  // turned null. The changed destIp passes without one, as does the second error, which equals the
  // one before it. A null error is printed as None and counts as a change from True.
  beat_through({init, directive("waiting"), with(directive("waiting"), "destIp", "10.9.9.9"),
                with(directive("waiting"), "error", true), with(directive("waiting"), "error", true),
                with(directive("waiting"), "error", nullptr)});
  EXPECT_EQ((std::vector<std::string>{"INFO - heartbeat thread res: {id:u't-1',sub_task_id:u'sub-1',started:True,"
                                      "error:False,retry:False,exit:False,bwlimit:0,dest_ip:u'10.0.0.9',"
                                      "dest_root_user:u'root',disk_to_trans:[],sync_status:u'waiting',"
                                      "sync_type:u'full'}",
                                      "INFO - heartbeat thread res: {id:u't-1',sub_task_id:u'sub-1',started:True,"
                                      "error:True,retry:False,exit:False,bwlimit:0,dest_ip:u'10.0.0.9',"
                                      "dest_root_user:u'root',disk_to_trans:[],sync_status:u'waiting',"
                                      "sync_type:u'full'}",
                                      "INFO - heartbeat thread res: {id:u't-1',sub_task_id:u'sub-1',started:True,"
                                      "error:None,retry:False,exit:False,bwlimit:0,dest_ip:u'10.0.0.9',"
                                      "dest_root_user:u'root',disk_to_trans:[],sync_status:u'waiting',"
                                      "sync_type:u'full'}"}),
            log_.matching("heartbeat thread res"));
  EXPECT_EQ(3u, log_.matching("INFO - heartbeat req task_id: ").size());
  EXPECT_FALSE(response_.get_task_metadata().error.has_value());
}

TEST_F(HeartBeatTest, RetrySendsTheResetRecordAtOnceAndDiscardsItsAnswer) {
  // The record starts out failed and finished, so the second request shows the reset: status taken
  // from the answer, finished False, err_log empty and the task id already t-1.
  request_.task_info.set_status("error");
  request_.task_info.set_err_log(true);
  request_.task_info.set_finished(true);
  const Json retry = with(directive("syncing"), "retry", true);
  // The second answer would change the id, raise the error count and end the process if it were
  // processed. The checks for t-1 and 0, and the absence of a ProcessExit, show that it is not.
  answers_ = {retry, with(with(directive("error"), "exit", true), "id", "t-2")};
  hb_.heart_beat();
  EXPECT_EQ((std::vector<std::string>{"0s hb status=error finished=True err_log=True task_id= []",
                                      "0s hb status=syncing finished=False err_log='' task_id=t-1 []"}),
            transcript_);
  EXPECT_EQ(1u, log_.matching("INFO - heart beat response get retry flag, res: {id:u't-1'").size());
  EXPECT_EQ("t-1", response_.get_task_metadata().id);
  EXPECT_EQ(0, hb_.error_task_duration_seconds);
}

TEST_F(HeartBeatTest, ExitFlagEndsTheProcessAfterTheRetryHeartbeat) {
  // An exit flag alone ends the process after one request. Together with retry the reset record
  // goes out first, which makes two.
  const std::pair<Json, size_t> cases[] = {{with(directive("waiting"), "exit", true), 1},
                                           {with(with(directive("syncing"), "exit", true), "retry", true), 2}};
  for (const auto& [answer, heartbeats] : cases) {
    transcript_.clear();
    // A single queued answer repeats, so the retry's own request gets the same flags back.
    answers_ = {answer};
    try {
      hb_.heart_beat();
      ADD_FAILURE() << "the exit flag did not end the process";
    } catch (const norvoqel::ProcessExit& exit) {
      EXPECT_EQ(1, exit.status);
    }
    EXPECT_EQ(heartbeats, transcript_.size());
  }
  EXPECT_EQ(2u, log_.matching("INFO - heart beat response get exit flag, res: {").size());
}

TEST_F(HeartBeatTest, AnAnswerWithoutDirectiveLeavesEveryFieldAbsent) {
  script_.answer = [](long, const Json&) { return Json{{"taskMetadata", "later"}}; };
  hb_.heart_beat();
  const TaskMetadata& d = response_.get_task_metadata();
  EXPECT_FALSE(d.id || d.sync_status || d.retry || d.exit);
  EXPECT_EQ((std::vector<std::string>{"WARNING - the console's answer has no taskMetadata object (task_metadata is a "
                                      "string); every directive field is taken as absent"}),
            log_.matching("WARNING"));
}

TEST(HeartBeatLimit, MoreThan691200ErrorAnswersInARowEndTheProcess) {
  corvane_test::AgentHarness h;
  h.console.record = false;
  h.console.answer = [](long, const Json&) { return Json{{"taskMetadata", directive("error")}}; };
  EXPECT_EQ(1, h.run());
  // The first status report, 691201 counted answers, then the heartbeat
  // whose answer is no longer processed.
  EXPECT_EQ(1 + 691201 + 1, h.console.heart_beats);
  EXPECT_EQ((std::vector<std::string>{"INFO - task in error status till max seconds, exit"}),
            h.log.matching("max seconds"));
}

}  // namespace
}  // namespace corvane_agent
