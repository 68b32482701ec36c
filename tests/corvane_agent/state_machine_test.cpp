// The state loop from the first status report to the end of the process,
// against a scripted console and scripted destination steps.
#include <gtest/gtest.h>

#include "support/agent_harness.h"

namespace corvane_agent {
namespace {

using corvane_test::directive;
using Json = nlohmann::ordered_json;

// Wraps a directive in the envelope the agent reads it from. The braces become a JSON object
// rather than an array because the one inner list is a pair that starts with a string.
Json answer_with(Json task_metadata) { return {{"taskMetadata", std::move(task_metadata)}}; }

class StateMachineTest : public ::testing::Test {
 protected:
  // Answers every request with the same directive.
  void console_says(const Json& task_metadata) {
    h_.console.answer = [task_metadata](long, const Json&) { return answer_with(task_metadata); };
  }
  std::vector<std::string> log_of(const std::string& fragment) const { return h_.log.matching(fragment); }
  // The error lines among them.
  std::vector<std::string> errors_of(const std::string& fragment) const {
    std::vector<std::string> errors;
    for (const auto& line : log_of(fragment)) {
      if (line.starts_with("ERROR - ")) errors.push_back(line);
    }
    return errors;
  }
  // The log without the heartbeat's own lines.
  std::vector<std::string> log_without_heartbeats() const {
    std::vector<std::string> out;
    for (const auto& line : h_.log.lines()) {
      if (line.find("INFO - heartbeat ") == std::string::npos) out.push_back(line);
    }
    return out;
  }
  // The transcript without plain heartbeats and reports: steps, task
  // details, error and finished reports.
  std::vector<std::string> milestones() const {
    std::vector<std::string> out;
    for (const auto& line : h_.transcript) {
      const bool report = line.find("s hb ") != std::string::npos;
      if (!report || line.find("status=error") != std::string::npos ||
          line.find("finished=True") != std::string::npos) {
        out.push_back(line);
      }
    }
    return out;
  }
  std::string state_file() const { return h_.dir.read("machine_state.json"); }

  // gtest builds a new fixture for each test, so this harness serves a single run. Tests that loop
  // over cases create a local harness instead, which gives each case its own directory, log and
  // transcript.
  corvane_test::AgentHarness h_;
};

// The status and the task id are empty here because this report goes out before the console has
// given any directive.
const std::string kFirstReport = "0s hb status= finished=False err_log='' task_id= []";
// /data is left out of the root copy because it has a destination disk of its own; kCopyData is
// the line for that second copy.
const std::string kCopyRoot = "copy / to /mnt/sysdisk without ['/data']";
const std::string kCopyData = "copy /data to /mnt/datadisk1";
const std::string kSrcToDest = "{'/': '/mnt/sysdisk', '/data': '/mnt/datadisk1'}";

// A fresh full task under a "syncing" directive, all in the first pass.
std::vector<std::string> full_task_transcript() {
  // The common start of the report lines; each use appends the list of step records known at that
  // moment.
  const std::string syncing = "0s hb status=syncing finished=False err_log='' task_id=t-1 ";
  const std::string done = "[mounting:sub-1:1.0, syncing:sub-1:1.0, booting:sub-1:1.0]";
  return {kFirstReport,
          syncing + "[]",
          "0s detail t-1",
          "mount root@10.0.0.9 volumes=[]",
          syncing + "[mounting:sub-1:1.0]",
          kCopyRoot,
          kCopyData,
          syncing + "[mounting:sub-1:1.0, syncing:sub-1:1.0]",
          "boot linux-test " + kSrcToDest,
          syncing + done,
          syncing + done,
          "0s hb status=syncing finished=True err_log='' task_id=t-1 " + done};
}

// The scripted steps take no time on the harness clock, so each line of the transcript carries
// second 0. The state file is compared as parsed JSON, which leaves its whitespace out of this
// test.
TEST_F(StateMachineTest, FreshFullTaskRunsEveryStepInOnePassAndEndsWithZero) {
  console_says(directive("syncing"));
  EXPECT_EQ(0, h_.run());
  EXPECT_EQ(full_task_transcript(), h_.transcript);
  EXPECT_EQ(Json::parse(R"({"t-1": {"machine_state": "finished",
                                    "src_to_dest": {"/": "/mnt/sysdisk", "/data": "/mnt/datadisk1"},
                                    "data_disk_mount_point": ["/data"], "sub_task_id": "sub-1"}})"),
            Json::parse(state_file()));
  // "False" shows that the loop ended because the task was done; runs ended by a signal log "True"
  // in the same line.
  EXPECT_EQ((std::vector<std::string>{"INFO - end sync task, self.terminated: False"}), log_of("end sync task"));
}

// Every step checks the destination it is about to name, whether it came
// with the directive that started the task, with a later heartbeat, or
// after a restart that skips the steps before it: a value ssh, scp or
// rsync would misread ends the agent (status 1, one ERROR line) before the
// step starts anything.
TEST_F(StateMachineTest, EveryStepChecksTheDestinationItIsAboutToName) {
  // Each pair spoils one value and keeps the other ordinary, so a refusal can be traced to that
  // value. A leading dash would be read as an option, an extra "@" or ":" would move the border
  // between user, host and path, and "ro\not" holds a newline, not a backslash.
  const std::pair<std::string, std::string> hostile[] = {
      {"-oProxyCommand=touch${IFS}/tmp/x", "127.0.0.9"},
      {"root", "-oProxyCommand=id"},
      {"root", "10.0.0.9 -oProxyCommand=id"},
      {"ro\not", "10.0.0.9"},
      {"root@evil", "10.0.0.9"},
      {"root", "10.0.0.9:/tmp"},
      {"root", "[::1]"},
      {"root", ""},
  };
  const std::string mounted = "mount root@10.0.0.9 volumes=[]";
  const std::string copy_root = "copy / to /mnt/sysdisk without ['/data']";
  const std::string copy_data = "copy /data to /mnt/datadisk1";
  // One point in the task's life at which the destination turns bad. Crossed with the 8 pairs
  // above, the 6 cases give 48 runs.
  struct Case {
    std::string name;
    std::string stored_state;  // "": a fresh start
    // The "incrementing" state belongs to an incremental task, so the case that resumes there has
    // to ask for that type.
    std::string sync_type;
    // The step whose record, once done, makes the console's destination
    // hostile; "": hostile from the start.
    std::string hostile_after;
    // The step lines expected before the refusal; an empty list means that the very first step due
    // was refused.
    std::vector<std::string> steps;
  };
  // For example, in "changed after the copy" the report with syncing at 1.0 is answered with the
  // bad destination. The mount and both copies are already in the transcript by then, and the boot
  // repair is the step that must not appear.
  const Case cases[] = {
      {"fresh", "", "full", "", {}},
      {"changed after the mount step", "", "full", "mounting", {mounted}},
      {"changed after the copy", "", "full", "syncing", {mounted, copy_root, copy_data}},
      {"resumed before the copy", "syncing", "full", "", {}},
      {"resumed before the boot repair", "booting", "full", "", {}},
      {"resumed before an incremental copy", "incrementing", "incremental", "", {}},
  };
  for (const auto& [user, ip] : hostile) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + ": " + user + "@" + ip);
      corvane_test::AgentHarness h;
      if (!c.stored_state.empty()) {
        // The entry is keyed by the task id the directive carries, so the agent finds it and
        // starts at the stored state. It also holds the mount result, which a resumed run needs
        // because it skips the mount step.
        h.dir.write("machine_state.json", Json{{"t-1",
                                                {{"machine_state", c.stored_state},
                                                 {"src_to_dest", {{"/", "/mnt/sysdisk"}, {"/data", "/mnt/datadisk1"}}},
                                                 {"data_disk_mount_point", Json::array({"/data"})},
                                                 {"sub_task_id", "sub-1"}}}}
                                              .dump());
      }
      // Capturing by reference works here because h.run() ends within the same iteration, while
      // the case and the pair are still alive.
      h.console.answer = [&](long, const Json& body) {
        bool hostile_now = c.hostile_after.empty();
        // The switch is driven by the agent's own progress records and not by a request count, so
        // it follows the named step however many heartbeats come before it. A record of a failed
        // step, with progress 0.0, does not trigger it.
        for (const Json& record : body["task_info"]["sub_task"]) {
          hostile_now = hostile_now || (record["name"] == c.hostile_after && record["progress"] == 1.0);
        }
        // The directive starts out ordinary and just the two destination fields are replaced, so
        // nothing else in it can cause the refusal.
        Json d = directive("syncing", "sub-1", c.sync_type);
        if (hostile_now) {
          d["destRootUser"] = user;
          d["destIp"] = ip;
        }
        return answer_with(d);
      };
      EXPECT_EQ(1, h.run());
      // Step lines have no time in front, so a prefix test picks them out and leaves reports and
      // task details aside.
      std::vector<std::string> steps;
      for (const auto& line : h.transcript) {
        if (line.starts_with("mount ") || line.starts_with("copy ") || line.starts_with("boot ")) steps.push_back(line);
      }
      EXPECT_EQ(c.steps, steps);
      const auto refusals = h.log.matching("cannot be reached safely");
      // The count must be fatal on failure, because the next line indexes the first element.
      // Exactly one line also shows that the refusal is not repeated by a retry.
      ASSERT_EQ(1u, refusals.size());
      // Position 0 pins the start of the line, including its level, while the part after "dest_"
      // may name either field.
      EXPECT_EQ(0u, refusals[0].find("ERROR - the destination cannot be reached safely: dest_")) << refusals[0];
    }
  }
}

// A stop during the mount step leaves it unfinished: nothing is recorded as
// mounted, and the agent ends with status 0.
TEST_F(StateMachineTest, AStopDuringTheMountStepRecordsNoMount) {
  console_says(directive("syncing"));
  h_.steps.stop_in_mount = true;
  EXPECT_EQ(0, h_.run());
  // The mount line is the last one: neither a report with a mounting record nor a copy follows it.
  EXPECT_EQ((std::vector<std::string>{kFirstReport, "0s hb status=syncing finished=False err_log='' task_id=t-1 []",
                                      "0s detail t-1", "mount root@10.0.0.9 volumes=[]"}),
            h_.transcript);
  // With no state file, a later start finds no trace of this mount and begins with the mount step
  // again.
  EXPECT_FALSE(h_.dir.exists("machine_state.json"));
  EXPECT_EQ((std::vector<std::string>{"INFO - end sync task, self.terminated: True"}), log_of("end sync task"));
}

// The directive ends the task before any step has run, so the finished report has an empty status
// and task id, yet an entry is still written under the directive's task id.
TEST_F(StateMachineTest, SyncFinishedWithNothingMountedRecordsAnEmptyFinishedState) {
  console_says(directive("sync_finished"));
  EXPECT_EQ(0, h_.run());
  EXPECT_EQ((std::vector<std::string>{kFirstReport, "0s hb status= finished=True err_log='' task_id= []"}),
            h_.transcript);
  // Compared as text, not as parsed JSON, to pin the four-space indent, the key order and the
  // absence of a final newline.
  EXPECT_EQ(
      "{\n    \"t-1\": {\n        \"machine_state\": \"finished\",\n        \"src_to_dest\": {},\n"
      "        \"data_disk_mount_point\": [],\n        \"sub_task_id\": \"sub-1\"\n    }\n}",
      state_file());
}

TEST_F(StateMachineTest, DirectivesOtherThanSyncingOnlyWait) {
  Json error_directive = directive("error");
  error_directive["error"] = true;
  // Erasing the key makes the status absent, which is a different input from an empty string.
  Json no_status = directive("");
  no_status.erase("syncStatus");
  const std::string waiting_line = "INFO - The sync task has not started yet or in incremental gap, waiting...";
  const std::string error_line = "INFO - The sync task is in error status, you should retry on the console";
  // "Syncing" with a capital letter is among the waiting cases because the status is matched
  // case-sensitively. The error case logs its own line after the waiting line.
  const std::pair<Json, std::vector<std::string>> cases[] = {
      {directive("waiting"), {waiting_line}},
      {directive("stop"), {waiting_line}},
      {error_directive, {waiting_line, error_line}},
      {directive("Syncing"), {waiting_line}},
      {no_status, {waiting_line}},
  };
  for (const auto& [task_metadata, waiting_messages] : cases) {
    corvane_test::AgentHarness h;
    h.console.answer = [task_metadata](long, const Json&) { return answer_with(task_metadata); };
    // None of these directives ends the run, so without this signal at second 30 run() would keep
    // waiting.
    h.terminate_at(30);
    EXPECT_EQ(0, h.run());
    for (const auto& line : h.transcript) EXPECT_NE(std::string::npos, line.find("hb status= finished=False")) << line;
    std::vector<std::string> messages = h.log.matching("The sync task");
    // The list holds the waiting line once, although the heartbeat gets the same directive several
    // times in 30 seconds: the message is logged on a change, not on each pass.
    EXPECT_EQ(waiting_messages, messages) << task_metadata.dump();
    EXPECT_FALSE(h.dir.exists("machine_state.json"));
  }
}

TEST_F(StateMachineTest, WaitingLengthensTheHeartbeatPauseAndSigtermEndsBothLoops) {
  h_.console.answer = [](long seconds, const Json&) {
    return answer_with(directive(seconds < 700 ? "waiting" : "stop"));
  };
  h_.terminate_at(737);
  EXPECT_EQ(0, h_.run());
  std::vector<std::string> expected{kFirstReport};
  for (long at : {0, 2, 6, 14, 30, 62, 126, 254, 494, 734, 735, 736}) {
    expected.push_back(std::to_string(at) + "s hb status= finished=False err_log='' task_id= []");
  }
  EXPECT_EQ(expected, h_.transcript);
  EXPECT_EQ(
      (std::vector<std::string>{
          "INFO - registered with the console 127.0.0.1:9 as migration source src-1",
          "ERROR - read local machine state file error: cannot read machine_state.json: No such file or directory",
          "INFO - The sync task has not started yet or in incremental gap, waiting...",
          "WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 15",
          "INFO - end sync task, self.terminated: True"}),
      log_without_heartbeats());
}

TEST_F(StateMachineTest, AStopDuringAnyRequestStartsNoFurtherStep) {
  const std::vector<std::string> full = full_task_transcript();
  struct Case {
    long request;          // the console request SIGTERM arrives during
    size_t lines_kept;     // of the full task's transcript
    std::string recorded;  // machine state on record at the end; "" for none
  };
  const Case cases[] = {
      {1, 1, ""},           // the first status report
      {2, 2, ""},           // the report before the mount step
      {3, 3, ""},           // the task detail: no mount step
      {4, 5, ""},           // the report before the copy
      {5, 8, "syncing"},    // the report before the boot repair
      {6, 10, "booting"},   // the report that finds the boot repair done
      {7, 11, "booting"},   // the report before the finish
      {8, 12, "finished"},  // the finished report, after the last state write
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    corvane_test::AgentHarness h;
    h.console.answer = [](long, const Json&) { return answer_with(directive("syncing")); };
    h.console.stop_during_request = c.request;
    EXPECT_EQ(0, h.run());
    // The interrupted request keeps its own line, and nothing may follow it. Adding a line to
    // full_task_transcript() shifts the lines_kept values after it.
    EXPECT_EQ(std::vector<std::string>(full.begin(), full.begin() + static_cast<long>(c.lines_kept)), h.transcript);
    EXPECT_EQ((std::vector<std::string>{
                  "WARNING - The agent is forcibly terminated and the migration process will exit, signum is: 15",
                  "INFO - end sync task, self.terminated: True"}),
              h.log.matching("terminated"));
    // A missing file maps to the empty string, so "no record" and a recorded state can be compared
    // in one expectation.
    const std::string recorded =
        h.dir.exists("machine_state.json")
            ? Json::parse(h.dir.read("machine_state.json"))["t-1"]["machine_state"].get<std::string>()
            : "";
    EXPECT_EQ(c.recorded, recorded);
  }
}

// The first incremental round runs under sub-1, straight after the full copy and its boot repair.
// After its finished report, sub-1 is stale and must not start another round; sub-2 does, at
// second 1.
TEST_F(StateMachineTest, IncrementalTaskIgnoresAStaleSubTaskAndRunsEachNewOne) {
  int finished_reports = 0;
  h_.console.answer = [&](long seconds, const Json& body) {
    // Counted before the answer is chosen, so the reply to a finished report already belongs to
    // the next phase.
    if (body["task_info"]["finished"] == true) ++finished_reports;
    if (finished_reports == 0) return answer_with(directive("syncing", "sub-1", "incremental"));
    if (finished_reports == 1) return answer_with(directive("syncing", seconds < 1 ? "sub-1" : "sub-2", "incremental"));
    return answer_with(directive("sync_finished", "sub-2", "incremental"));
  };
  EXPECT_EQ(0, h_.run());
  const std::string first_three = "mounting:sub-1:1.0, syncing:sub-1:1.0, booting:sub-1:1.0";
  // The mount runs once for all three rounds of copy and boot repair. The incrementing record is
  // replaced, not added: sub-1 gives way to sub-2 in the same place.
  EXPECT_EQ(
      (std::vector<std::string>{
          "0s detail t-1", "mount root@10.0.0.9 volumes=[]", kCopyRoot, kCopyData, "boot linux-test " + kSrcToDest,
          kCopyRoot, kCopyData, "boot linux-test " + kSrcToDest,
          "0s hb status=syncing finished=True err_log='' task_id=t-1 [" + first_three + ", incrementing:sub-1:1.0]",
          kCopyRoot, kCopyData, "boot linux-test " + kSrcToDest,
          "1s hb status=syncing finished=True err_log='' task_id=t-1 [" + first_three + ", incrementing:sub-2:1.0]",
          "1s hb status= finished=True err_log='' task_id=t-1 [" + first_three + ", incrementing:sub-2:1.0]"}),
      milestones());
  // Both warnings come from second 0, when the console still answers sub-1 after that round has
  // finished.
  EXPECT_EQ(std::vector<std::string>(2, "WARNING - unexpected task recv, sub_task_id: sub-1"),
            log_of("unexpected task recv"));
  EXPECT_EQ(2u, log_of("finished incremental once, succ refresh req to logic kx").size());
}

TEST_F(StateMachineTest, FailedCopyAndBootRepairAreRetriedUnderTheNextSubTask) {
  int error_reports = 0;
  h_.console.answer = [&](long, const Json& body) {
    if (body["task_info"]["status"] == "error") ++error_reports;
    return answer_with(directive("syncing", "sub-" + std::to_string(1 + error_reports)));
  };
  h_.steps.attempts["/"] = {{.returncode = 23}, {.returncode = 23}, {.returncode = 23}};
  h_.steps.transfer_err_msg = "rsync exited with 23";
  h_.steps.boot_failures = {"grub-install failed"};
  EXPECT_EQ(0, h_.run());
  EXPECT_EQ((std::vector<std::string>{
                "0s detail t-1", "mount root@10.0.0.9 volumes=[]",
                // Three attempts 3 seconds apart, then the next path.
                kCopyRoot, "exit / 23", kCopyRoot, "exit / 23", kCopyRoot, "exit / 23", kCopyData,
                "6s hb status=error finished=False err_log=True task_id=t-1 [mounting:sub-1:1.0, syncing:sub-1:0.0]",
                kCopyRoot, kCopyData, "boot linux-test " + kSrcToDest,
                "7s hb status=error finished=False err_log=True task_id=t-1 [mounting:sub-1:1.0, syncing:sub-2:1.0, "
                "booting:sub-2:0.0]",
                "boot linux-test " + kSrcToDest,
                "8s hb status=syncing finished=True err_log='' task_id=t-1 [mounting:sub-1:1.0, syncing:sub-2:1.0, "
                "booting:sub-3:1.0]"}),
            milestones());
  EXPECT_EQ((std::vector<std::string>{"ERROR - rsync failed: The copy of / failed: rsync status 23 (partial transfer "
                                      "due to error). See rsync's messages in the agent's log, then retry on the "
                                      "console.",
                                      "ERROR - Boot disks failed: grub-install failed"}),
            errors_of("failed: "));
}

TEST_F(StateMachineTest, MalformedAnswersAreSurvivedWithAWarning) {
  h_.console.answer = [](long seconds, const Json&) {
    // Both fields have the wrong type, so the directive counts as having no status and starts
    // nothing; the id alone is not enough.
    if (seconds < 2) return Json{{"taskMetadata", {{"id", "t-1"}, {"syncStatus", 5}, {"retry", "yes"}}}};
    if (seconds < 4) return Json{{"message", "no directive here"}};
    return answer_with(directive("syncing"));
  };
  // The detail lacks its task object, which leads to the mount step running with volumes=[] rather
  // than to a failure.
  h_.console.detail = {{"requestId", "r-1"}};
  EXPECT_EQ(0, h_.run());
  EXPECT_EQ((std::vector<std::string>{"5s detail t-1", "mount root@10.0.0.9 volumes=[]", kCopyRoot, kCopyData,
                                      "boot linux-test " + kSrcToDest,
                                      "5s hb status=syncing finished=True err_log='' task_id=t-1 [mounting:sub-1:1.0, "
                                      "syncing:sub-1:1.0, booting:sub-1:1.0]"}),
            milestones());
  const auto warnings = log_of("WARNING - ");
  // A lower bound, because a bad answer may be received, and warned about, more than once. It also
  // guards the two indexed checks below.
  ASSERT_GE(warnings.size(), 4u);
  // The warnings follow the agent's order of checking, not the answer's: retry comes first
  // although syncStatus stands before it in the JSON. The field names are logged in snake case.
  EXPECT_EQ("WARNING - task directive field retry is a string, expected a boolean; treated as absent", warnings[0]);
  EXPECT_EQ("WARNING - task directive field sync_status is a number, expected a string; treated as absent",
            warnings[1]);
  EXPECT_FALSE(log_of("WARNING - the console's answer has no taskMetadata object (task_metadata is missing)").empty());
  EXPECT_EQ((std::vector<std::string>{
                "WARNING - the task detail has no task object; taken as an empty destination volume list"}),
            log_of("task detail"));
}

}  // namespace
}  // namespace corvane_agent
