// A new agent process resuming from the local machine-state file.
#include <gtest/gtest.h>

#include "support/agent_harness.h"

namespace corvane_agent {
namespace {

using corvane_test::directive;
using Json = nlohmann::ordered_json;

// The mapping as it appears in transcript and log, with single quotes; the state file holds the
// same pairs as JSON.
const std::string kSrcToDest = "{'/': '/mnt/sysdisk', '/data': '/mnt/datadisk1'}";

// Inserts the state as raw JSON, so "booting" gets its quotes while 7, true or an object keep
// their type. The record "other" belongs to another task and must come through a run unchanged.
std::string stored(const Json& machine_state) {
  return R"({"other": {"machine_state": "booting", "src_to_dest": {}, "data_disk_mount_point": [], "sub_task_id": "x"},
             "t-1": {"machine_state": )" +
         machine_state.dump() + R"(, "src_to_dest": {"/": "/mnt/sysdisk", "/data": "/mnt/datadisk1"},
                     "data_disk_mount_point": ["/data"], "sub_task_id": "sub-1"}})";
}

// The steps and finished reports of a run, without the plain reports.
std::vector<std::string> milestones(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& line : transcript) {
    // A report contains "s hb "; it is dropped unless it says finished=True. Lines without that
    // mark are steps and stay.
    if (line.find("s hb ") == std::string::npos || line.find("finished=True") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(Resume, EachStoredStateLeadsToTheStepThatWasAboutToRun) {
  struct Case {
    Json machine_state;
    std::string sync_type;
    std::vector<std::string> milestones;
  };
  // The root copy leaves out /data because that mount point has its own copy to its own disk.
  const std::string copy_root = "copy / to /mnt/sysdisk without ['/data']";
  const std::string copy_data = "copy /data to /mnt/datadisk1";
  const std::string boot = "boot linux-test " + kSrcToDest;
  // Steps done before the restart are reported as complete too, so the finished report lists all
  // three even when only some ran in this process.
  const std::string restored = "mounting:sub-1:1.0, syncing:sub-1:1.0, booting:sub-1:1.0";
  const std::string finished = "0s hb status=syncing finished=True err_log='' task_id=t-1 [";
  // "booting" skips the copies, and "incrementing" with a full sync has nothing left but the
  // report. With an incremental sync the same state runs both copies and the boot again, and adds
  // a fourth entry to the report.
  const Case cases[] = {
      {"syncing", "full", {copy_root, copy_data, boot, finished + restored + "]"}},
      // Any other value: the mount step is done and the full copy is due.
      {"mounting", "full", {copy_root, copy_data, boot, finished + restored + "]"}},
      {7, "full", {copy_root, copy_data, boot, finished + restored + "]"}},
      {true, "full", {copy_root, copy_data, boot, finished + restored + "]"}},
      {nullptr, "full", {copy_root, copy_data, boot, finished + restored + "]"}},
      {Json{{"state", "booting"}}, "full", {copy_root, copy_data, boot, finished + restored + "]"}},
      {Json::array({"finished"}), "full", {copy_root, copy_data, boot, finished + restored + "]"}},
      {"booting", "full", {boot, finished + restored + "]"}},
      {"incrementing", "full", {finished + restored + "]"}},
      {"incrementing",
       "incremental",
       {copy_root, copy_data, boot, finished + restored + ", incrementing:sub-1:1.0]",
        "0s hb status= finished=True err_log='' task_id=t-1 [" + restored + ", incrementing:sub-1:1.0]"}},
  };
  for (const auto& c : cases) {
    corvane_test::AgentHarness h;
    h.dir.write("machine_state.json", stored(c.machine_state));
    // The half-written text would not parse, so a run that resumes correctly shows that this
    // leftover is not taken for the state.
    h.dir.write("machine_state.json.tmp", "{\"t-1\": {\"machine_st");  // left by a crash before the rename
    int finished_reports = 0;
    h.console.answer = [&](long, const Json& body) {
      // Counted before the answer is chosen, so the finished report itself is already answered
      // with "sync_finished"; until then the console keeps asking for syncing.
      if (body["task_info"]["finished"] == true) ++finished_reports;
      return Json{
          {"taskMetadata", directive(finished_reports == 0 ? "syncing" : "sync_finished", "sub-1", c.sync_type)}};
    };
    SCOPED_TRACE(c.machine_state.dump() + " " + c.sync_type);
    EXPECT_EQ(0, h.run());
    EXPECT_EQ(c.milestones, milestones(h.transcript));
    EXPECT_EQ(1u, h.log
                      .matching("INFO - get expected task state in file: (" + norvoqel::log_text(c.machine_state) +
                                ", " + kSrcToDest + ", ['/data'], sub-1) of task id: t-1")
                      .size());
    EXPECT_EQ(1u, h.log.matching("INFO - set machine state and sub task done").size());
    const Json document = Json::parse(h.dir.read("machine_state.json"));
    EXPECT_EQ("finished", document["t-1"]["machine_state"]);
    // Saving must replace the record of t-1 alone and write the other task's record back as it
    // was.
    EXPECT_EQ(Json::parse(stored(c.machine_state))["other"], document["other"]);
  }
}

TEST(Resume, AFinishedTaskEndsWithZeroAtEveryStart) {
  corvane_test::AgentHarness h;
  h.dir.write("machine_state.json", stored("finished"));
  // The console still asks for syncing, but the stored "finished" wins: each start sends one
  // report, runs no step and leaves the file byte for byte the same.
  h.console.answer = [](long, const Json&) { return Json{{"taskMetadata", directive("syncing")}}; };
  EXPECT_EQ(0, h.run());
  EXPECT_EQ(0, h.run());
  EXPECT_EQ(std::vector<std::string>(2, "0s hb status= finished=False err_log='' task_id= []"), h.transcript);
  EXPECT_EQ(std::vector<std::string>(2, "INFO - the task has been completed, migrate agent exit whit 0"),
            h.log.matching("the task has been completed"));
  EXPECT_EQ(stored("finished"), h.dir.read("machine_state.json"));
}

TEST(Resume, AnEmptyTaskIdIsNeitherReadNorWritten) {
  corvane_test::AgentHarness h;
  Json without_id = directive("syncing");
  // The state file is keyed by task id, so without one there is no record to look up or save, and
  // the task runs from its first step.
  without_id["id"] = "";
  h.console.answer = [without_id](long, const Json&) { return Json{{"taskMetadata", without_id}}; };
  EXPECT_EQ(0, h.run());
  EXPECT_FALSE(h.dir.exists("machine_state.json"));
  EXPECT_TRUE(h.log.matching("machine state file").empty());
  EXPECT_EQ(6u, milestones(h.transcript).size());  // detail, mount, two copies, boot, finished report
}

TEST(Resume, AnUnparsableFileIsReportedAndLeftUnchanged) {
  corvane_test::AgentHarness h;
  h.dir.write("machine_state.json", "{\"t-1\": ");
  h.console.answer = [](long, const Json&) { return Json{{"taskMetadata", directive("syncing")}}; };
  EXPECT_EQ(0, h.run());
  EXPECT_EQ("{\"t-1\": ", h.dir.read("machine_state.json"));
  EXPECT_EQ(
      1u, h.log.matching("ERROR - read local machine state file error: ./machine_state.json is not valid JSON").size());
  // Each save parses the existing file first to keep other tasks' records. As that fails, all
  // three saves of the run give up with a warning and do not overwrite the content.
  EXPECT_EQ(
      3u, h.log.matching("WARNING - write local task state file error: ./machine_state.json is not valid JSON").size());
  EXPECT_EQ(6u, milestones(h.transcript).size());  // the task went ahead from the mount step
}

}  // namespace
}  // namespace corvane_agent
