// What an operator sees of a run, on the virtual clock: the journal's line
// per copy every few minutes, a hold logged when it starts and when it
// ends, the summaries of the steps, and --status read during the task and
// after its end.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <set>

#include "corvane_agent/status_file.h"
#include "support/agent_harness.h"

namespace corvane_agent {
namespace {

using corvane_test::directive;
using corvane_test::ScriptedAttempt;
using Json = nlohmann::ordered_json;

Json answer_with(Json task_metadata) { return {{"taskMetadata", std::move(task_metadata)}}; }

std::vector<SyncExecuteInfo> steady_progress(int checks, const std::string& speed) {
  std::vector<SyncExecuteInfo> progress;
  for (int i = 1; i <= checks; ++i) progress.push_back({static_cast<double>(i) / checks, speed});
  return progress;
}

// The lines of `text` that start with `key`.
std::vector<std::string> lines_with(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    if (line.rfind(key, 0) == 0) out.push_back(line);
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return out;
}

class OperatorViewTest : public ::testing::Test {
 protected:
  OperatorViewTest() {
    setenv("TZ", "UTC", 1);
    tzset();
    h_.steps.used = {{"/", 1000}, {"/data", 2000}};
  }
  corvane_test::AgentHarness h_;
};

// A copy of /data that takes 1200 s (a check every 2 s), held by the
// console from 400 s to 700 s: a progress line every 300 s of the path's
// copy, the hold once at each end, the step's summary.
TEST_F(OperatorViewTest, TheJournalShowsTheCopyEveryFiveMinutesAndAHoldOnce) {
  h_.steps.attempts["/data"] = {ScriptedAttempt{.progress = steady_progress(600, "12.34MB/s")}};
  h_.console.answer = [](long seconds, const Json&) {
    return answer_with(directive(seconds >= 400 && seconds < 700 ? "stop" : "syncing"));
  };
  EXPECT_EQ(0, h_.run());
  std::vector<std::string> journal;
  for (const auto& line : h_.log.lines()) {
    if (line.find("copy of") != std::string::npos || line.find("rsync has been stopped") != std::string::npos ||
        line.find("rsync goes on") != std::string::npos || line.find(" finished in ") != std::string::npos ||
        line.find("registered with") != std::string::npos) {
      journal.push_back(line);
    }
  }
  EXPECT_EQ((std::vector<std::string>{
                "INFO - registered with the console 127.0.0.1:9 as migration source src-1",
                "INFO - the mount step finished in 0:00:00: 2 file systems to copy",
                "INFO - copy of /data (path 2 of 2): 25% at 12.34MB/s, 0:14:52 left",
                "INFO - rsync has been stopped: the console holds the copy of /data (path 2 of 2) at 34%; it goes "
                "on when the console resumes it",
                "INFO - copy of /data (path 2 of 2): 50% at 12.34MB/s, 0:09:56 left",
                "INFO - rsync goes on: the console resumed the copy of /data (path 2 of 2) after a hold of 0:05:00",
                "INFO - copy of /data (path 2 of 2): 75% at 12.34MB/s, 0:04:57 left",
                "INFO - the full copy finished in 0:20:00: 2 paths, 3000 bytes used on the source",
                "INFO - the boot repair finished in 0:00:00",
            }),
            journal);
  // Not once per second of the hold, as it used to be.
  EXPECT_EQ(1u, h_.log.matching("rsync has been stopped").size());
}

// --status while the task runs shows the step it is in, and during the copy
// the path and its figures; after the end the agent is not running and the
// last step stays.
TEST_F(OperatorViewTest, StatusShowsEveryStepTheCopyAndTheEnd) {
  h_.steps.attempts["/data"] = {ScriptedAttempt{.progress = steady_progress(100, "5.00MB/s")}};
  std::set<std::string> steps_seen;
  std::string during_copy;
  h_.console.answer = [&](long seconds, const Json&) {
    const std::string report = status_report(h_.dir.path());
    for (const auto& line : lines_with(report, "step: ")) steps_seen.insert(line);
    if (seconds == 120) during_copy = report;
    return answer_with(directive("syncing"));
  };
  EXPECT_EQ(0, h_.run());
  EXPECT_EQ(
      (std::set<std::string>{"step: starting", "step: mounting", "step: syncing", "step: booting", "step: finished"}),
      steps_seen);
  EXPECT_EQ((std::vector<std::string>{"agent: not running", "source_id: src-1", "task_id: t-1", "step: syncing",
                                      "step_since: 2026-01-01 00:00:00", "copy_path: /data (path 2 of 2)",
                                      "copy_progress: 61.0%", "copy_speed: 5.00MB/s", "copy_time_left: 0:01:16",
                                      "last_console_contact: 2026-01-01 00:01:59",
                                      // A fresh start logs that it has no state file
                                      // yet, which is no error of the operator's.
                                      "last_error: none", "last_error_at: none", "updated: 2026-01-01 00:02:00"}),
            lines_with(during_copy, ""))
      << during_copy;
  EXPECT_EQ(std::vector<std::string>{"ERROR - read local machine state file error: cannot read machine_state.json: No "
                                     "such file or directory"},
            h_.log.matching("read local machine state file error"));
  const std::string after = status_report(h_.dir.path());
  EXPECT_EQ("agent: not running", lines_with(after, "agent: ").at(0));
  EXPECT_EQ("step: finished", lines_with(after, "step: ").at(0));
  EXPECT_EQ("copy_progress: 100.0%", lines_with(after, "copy_progress: ").at(0));
}

// A path whose copy ended well shows 100 %, even when rsync's last figure
// was lower (an incremental pass with nothing left to send).
TEST_F(OperatorViewTest, StatusShowsACopiedPathWhole) {
  h_.steps.attempts["/data"] = {ScriptedAttempt{.progress = {{0.25, "1.00MB/s"}}}};
  h_.console.answer = [](long, const Json&) { return answer_with(directive("syncing")); };
  EXPECT_EQ(0, h_.run());
  const std::string after = status_report(h_.dir.path());
  EXPECT_EQ("copy_progress: 100.0%", lines_with(after, "copy_progress: ").at(0)) << after;
  EXPECT_EQ("copy_time_left: 0:00:00", lines_with(after, "copy_time_left: ").at(0)) << after;
}

// The last ERROR line stays in the status after the agent ended on it.
TEST_F(OperatorViewTest, StatusKeepsTheLastErrorAfterTheEnd) {
  h_.steps.attempts["/data"] = {ScriptedAttempt{.returncode = 23}, ScriptedAttempt{.returncode = 23},
                                ScriptedAttempt{.returncode = 23}};
  h_.console.answer = [](long seconds, const Json&) {
    return answer_with(directive(seconds < 30 ? "syncing" : "waiting"));
  };
  h_.terminate_at(60);
  EXPECT_EQ(0, h_.run());
  const std::string after = status_report(h_.dir.path());
  EXPECT_EQ(1u, lines_with(after, "last_error: the copy failed; what to do: ").size()) << after;
  EXPECT_EQ(1u, h_.log.matching("ERROR - the copy failed; what to do: ").size());
}

TEST(StatusReport, ADirectoryWhereNoAgentRanSaysSo) {
  corvane_test::WorkDir dir;
  EXPECT_EQ("agent: not running\nstatus: none: " + dir.path().string() +
                " holds no corvane-agent.status (the agent has not run here yet)\n",
            status_report(dir.path()));
}

}  // namespace
}  // namespace corvane_agent
