// The hooks around the last copy as the state loop runs them, on scripted
// steps and hooks: before-last-sync only before a pass that "last_syncing"
// started, after-last-sync once that pass and its boot repair are over, a
// failing before-last-sync stopping the pass with the console told why, and
// no hook at all changing nothing.
#include <gtest/gtest.h>

#include "support/agent_harness.h"

namespace corvane_agent {
namespace {

using corvane_test::directive;
using Json = nlohmann::ordered_json;
using Result = HookOutcome::Result;

Json answer_with(Json task_metadata) { return {{"taskMetadata", std::move(task_metadata)}}; }

// The copy, boot and hook lines of the transcript.
std::vector<std::string> steps_of(const std::vector<std::string>& transcript) {
  std::vector<std::string> out;
  for (const auto& line : transcript) {
    if (line.find("copy ") == 0 || line.find("boot ") == 0 || line.find("hook ") == 0) out.push_back(line);
  }
  return out;
}

const std::string kCopyRoot = "copy / to /mnt/sysdisk without ['/data']";
const std::string kCopyData = "copy /data to /mnt/datadisk1";
const std::string kBoot = "boot linux-test {'/': '/mnt/sysdisk', '/data': '/mnt/datadisk1'}";

HookOutcome outcome(Result result, BilingualText reason = {}, std::vector<std::string> last_lines = {}) {
  return HookOutcome{result, std::move(reason), std::move(last_lines)};
}

// An incremental task: a first piece of work under "syncing" (full copy,
// boot repair, first incremental copy), then the last one under
// "last_syncing"; after its finished report (or its first error report) the
// console finishes the task.
struct TaskRun {
  std::vector<std::string> steps;
  std::vector<std::string> heard;  // the error reports' English messages
};
TaskRun incremental_task(corvane_test::AgentHarness& h) {
  TaskRun run;
  int finished_reports = 0;
  h.console.answer = [&](long, const Json& body) {
    const Json& info = body["task_info"];
    if (info["finished"] == true) ++finished_reports;
    // The error report; the heartbeats after it repeat the status.
    if (info["status"] == "error" && run.heard.empty()) {
      run.heard.push_back(info["sub_task"].back()["err_msg_english"]);
    }
    if (finished_reports >= 2 || !run.heard.empty()) return answer_with(directive("sync_finished"));
    if (finished_reports == 1) return answer_with(directive("last_syncing", "sub-2", "incremental"));
    return answer_with(directive("syncing", "sub-1", "incremental"));
  };
  h.terminate_at(600);
  EXPECT_EQ(0, h.run());
  run.steps = steps_of(h.transcript);
  return run;
}

TEST(LastSyncHooksTest, TheHooksSurroundOnlyTheLastPassAndItsBootRepair) {
  corvane_test::AgentHarness h;
  h.steps.hook_outcomes = {outcome(Result::succeeded), outcome(Result::succeeded)};
  const TaskRun run = incremental_task(h);
  EXPECT_EQ((std::vector<std::string>{kCopyRoot, kCopyData, kBoot, kCopyRoot, kCopyData, kBoot,
                                      "hook before-last-sync t-1 -> succeeded", kCopyRoot, kCopyData, kBoot,
                                      "hook after-last-sync t-1 copied -> succeeded"}),
            run.steps);
  EXPECT_EQ(std::vector<std::string>{}, run.heard);
}

TEST(LastSyncHooksTest, AFullCopyStartedByLastSyncingRunsTheAfterHookOnceItsBootRepairIsDone) {
  for (const bool boot_fails : {false, true}) {
    SCOPED_TRACE(boot_fails);
    corvane_test::AgentHarness h;
    h.steps.hook_outcomes = {outcome(Result::succeeded), outcome(Result::succeeded)};
    if (boot_fails) h.steps.boot_failures = {"grub-install: error: unknown filesystem."};
    bool error_heard = false;
    h.console.answer = [&](long, const Json& body) {
      if (body["task_info"]["status"] == "error") error_heard = true;
      return answer_with(directive(error_heard ? "sync_finished" : "last_syncing"));
    };
    EXPECT_EQ(0, h.run());
    EXPECT_EQ((std::vector<std::string>{
                  "hook before-last-sync t-1 -> succeeded", kCopyRoot, kCopyData, kBoot,
                  std::string("hook after-last-sync t-1 ") + (boot_fails ? "failed" : "copied") + " -> succeeded"}),
              steps_of(h.transcript));
  }
}

// An operator who only wants something done after cut-over needs no
// before hook.
TEST(LastSyncHooksTest, AnAfterHookAloneRunsAfterTheLastPass) {
  corvane_test::AgentHarness h;
  h.steps.hook_outcomes = {outcome(Result::absent), outcome(Result::succeeded)};
  const TaskRun run = incremental_task(h);
  EXPECT_EQ((std::vector<std::string>{kCopyRoot, kCopyData, kBoot, kCopyRoot, kCopyData, kBoot, kCopyRoot, kCopyData,
                                      kBoot, "hook after-last-sync t-1 copied -> succeeded"}),
            run.steps);
}

TEST(LastSyncHooksTest, AFailingBeforeHookStopsThePassAndTheConsoleHearsWhy) {
  corvane_test::AgentHarness h;
  h.steps.hook_outcomes = {
      outcome(Result::failed,
              {"hooks/before-last-sync ran out of its 600 seconds", "hooks/before-last-sync 超过了 600 秒的时限"},
              {"waiting for postgresql to stop"})};
  const TaskRun run = incremental_task(h);
  // No copy of the last piece of work, and no after hook.
  EXPECT_EQ((std::vector<std::string>{kCopyRoot, kCopyData, kBoot, kCopyRoot, kCopyData, kBoot,
                                      "hook before-last-sync t-1 -> failed"}),
            run.steps);
  EXPECT_EQ(std::vector<std::string>{"The last copy was not started: hooks/before-last-sync ran out of its 600 "
                                     "seconds (waiting for postgresql to stop). Make the hook stop the programs "
                                     "that write and end with status 0 within 600 seconds, then retry on the "
                                     "console."},
            run.heard);
}

// A failed last pass still runs the after hook, told so, so that the
// operator's services need not stay stopped.
TEST(LastSyncHooksTest, AFailedLastPassRunsTheAfterHookWithFailed) {
  corvane_test::AgentHarness h;
  h.steps.hook_outcomes = {outcome(Result::succeeded),
                           outcome(Result::failed, {"hooks/after-last-sync ended with status 1", ""})};
  // The full copy and the first incremental copy succeed; every attempt of
  // the last pass fails.
  std::deque<corvane_test::ScriptedAttempt> data(5, corvane_test::ScriptedAttempt{.returncode = 12});
  data[0] = data[1] = corvane_test::ScriptedAttempt{};
  h.steps.attempts["/data"] = data;
  const TaskRun run = incremental_task(h);
  ASSERT_FALSE(run.steps.empty());
  EXPECT_EQ("hook after-last-sync t-1 failed -> failed", run.steps.back());
  ASSERT_EQ(1u, run.heard.size());
  EXPECT_NE(std::string::npos, run.heard[0].find("rsync status 12")) << run.heard[0];
  EXPECT_EQ(std::vector<std::string>{"ERROR - the last copy stands, but hooks/after-last-sync ended with status 1; "
                                     "start what hooks/before-last-sync stopped by hand"},
            h.log.matching("the last copy stands"));
}

TEST(LastSyncHooksTest, WithoutHooksTheLastPassIsThePassItWas) {
  corvane_test::AgentHarness h;
  const TaskRun run = incremental_task(h);
  EXPECT_EQ(
      (std::vector<std::string>{kCopyRoot, kCopyData, kBoot, kCopyRoot, kCopyData, kBoot, kCopyRoot, kCopyData, kBoot}),
      run.steps);
  EXPECT_TRUE(h.log.matching("hook").empty());
}

}  // namespace
}  // namespace corvane_agent
