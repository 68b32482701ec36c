// The operator's hooks, run for real from a working directory: what a hook
// is given and what is logged of it, a failing hook, the time limit, and the
// hooks refused for their ownership or mode. Needs root: only a hook owned
// by root runs.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "corvane_agent/command_runner.h"
#include "corvane_agent/hooks.h"
#include "corvane_agent/runtime.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

namespace fs = std::filesystem;
using Result = HookOutcome::Result;

class HooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body too. Run by another user, the tests would plant
    // hooks which that user owns, and these would be refused for their owner before reaching what
    // each test checks.
    if (geteuid() != 0) GTEST_SKIP() << "needs root: only a hook owned by root runs";
  }
  // Writes hooks/NAME with `body`, mode `mode`.
  void plant(std::string_view name, const std::string& body, mode_t mode = 0755) {
    dir_.write(std::string("hooks/") + std::string(name), "#!/bin/sh\n" + body);
    // Set outright because a hook is also refused when group or others may write its directory,
    // and the umask of the test run could leave the directory that way.
    chmod((dir_.path() / "hooks").c_str(), 0755);
    // Done after the write, so the umask has no say in the mode and a hook planted again under the
    // same name gets the mode asked for this time.
    chmod(hook_path(name).c_str(), mode);
  }
  fs::path hook_path(std::string_view name) const { return dir_.path() / "hooks" / name; }
  HookOutcome run(std::string_view name, std::vector<std::string> arguments, double time_limit = 60) {
    HookOutcome outcome;
    // run_hook is called inside the runtime's main task, so its outcome leaves through the
    // captured reference and is read once run() is back.
    runtime_.run([&] {
      outcome = run_hook(runner_, runtime_, dir_.path(),
                         HookOrder{name, std::move(arguments), time_limit, [] { return false; }});
    });
    return outcome;
  }

  corvane_test::WorkDir dir_;
  corvane_test::ScaledClock clock_{10};
  Runtime runtime_{clock_};
  RealCommandRunner runner_;
  corvane_test::LogCapture log_;
};

TEST_F(HooksTest, AHookGetsTheTaskIdRunsInTheWorkingDirectoryAndItsLastLinesAreLogged) {
  plant(AFTER_LAST_SYNC_HOOK,
        "echo \"args: $*\"\npwd\nfor i in 1 2 3 4 5 6 7 8 9 10 11; do echo line $i; done\necho warned >&2\n");
  const HookOutcome outcome = run(AFTER_LAST_SYNC_HOOK, {"t-1", "copied"});
  EXPECT_EQ(Result::succeeded, outcome.result);
  // The last ten lines: standard output, then standard error.
  std::vector<std::string> expected;
  for (int i = 3; i <= 11; ++i) expected.push_back("line " + std::to_string(i));
  expected.push_back("warned");
  EXPECT_EQ(expected, outcome.last_lines);
  const auto said = log_.matching("hook hooks/after-last-sync");
  // One line for the start, one for the end and ten for the lines kept make 12. It is an ASSERT
  // because the indexes below, up to 11, would run past a shorter list.
  ASSERT_EQ(12u, said.size()) << log_.all_text();
  EXPECT_EQ(
      "INFO - hook hooks/after-last-sync starts: ['" + hook_path(AFTER_LAST_SYNC_HOOK).string() + "', 't-1', 'copied']",
      said[0]);
  EXPECT_TRUE(said[1].starts_with("INFO - hook hooks/after-last-sync ended with status 0 after ")) << said[1];
  EXPECT_EQ("INFO - hook hooks/after-last-sync said: warned", said[11]);
  // Its arguments and its working directory.
  plant(AFTER_LAST_SYNC_HOOK, "echo \"args: $*\"\npwd\n");
  EXPECT_EQ((std::vector<std::string>{"args: t-9 failed", dir_.path().string()}),
            run(AFTER_LAST_SYNC_HOOK, {"t-9", "failed"}).last_lines);
}

TEST_F(HooksTest, NoHookRunsNothingAndLogsNothing) {
  EXPECT_EQ(Result::absent, run(BEFORE_LAST_SYNC_HOOK, {"t-1"}).result);
  // A hook is absent in two ways: above there is no hooks directory at all, here there is an empty
  // one. Neither may leave a log line.
  fs::create_directories(dir_.path() / "hooks");
  EXPECT_EQ(Result::absent, run(BEFORE_LAST_SYNC_HOOK, {"t-1"}).result);
  EXPECT_EQ(std::vector<std::string>{}, log_.lines());
}

TEST_F(HooksTest, AFailingHookFailsWithItsStatus) {
  plant(BEFORE_LAST_SYNC_HOOK, "echo 'pg_ctl: server does not shut down' >&2\nexit 3\n");
  const HookOutcome outcome = run(BEFORE_LAST_SYNC_HOOK, {"t-1"});
  EXPECT_EQ(Result::failed, outcome.result);
  EXPECT_EQ("hooks/before-last-sync ended with status 3", outcome.reason.english);
  EXPECT_EQ("hooks/before-last-sync 以状态 3 结束", outcome.reason.chinese);
  EXPECT_EQ(std::vector<std::string>{"pg_ctl: server does not shut down"}, outcome.last_lines);
}

// A hook past its time gets SIGTERM; one that ignores it, SIGKILL after the
// grace time. Either way it has failed.
TEST_F(HooksTest, AHookOutOfTimeIsStoppedAndFails) {
  // With exec, sleep takes the shell's place, so the signal reaches the process that is waiting.
  // An ignored signal stays ignored across exec, so in the second script sleep ignores SIGTERM as
  // well and it takes SIGKILL to end it.
  for (const std::string body : {"echo waiting\nexec sleep 30\n", "trap '' TERM\necho stubborn\nexec sleep 30\n"}) {
    SCOPED_TRACE(body);
    plant(BEFORE_LAST_SYNC_HOOK, body);
    const auto started = std::chrono::steady_clock::now();
    const HookOutcome outcome = run(BEFORE_LAST_SYNC_HOOK, {"t-1"}, 3);
    // Measured on the real steady clock, not on clock_. Both scripts sleep for 30 real seconds, so
    // ending within 5 shows that the hook was stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_EQ(Result::failed, outcome.result);
    EXPECT_EQ("hooks/before-last-sync ran out of its 3 seconds", outcome.reason.english);
    EXPECT_EQ(1u, outcome.last_lines.size());
  }
  EXPECT_EQ(std::vector<std::string>(2, "ERROR - hook hooks/before-last-sync ran out of its 3 seconds and was stopped"),
            log_.matching("ran out of"));
}

TEST_F(HooksTest, AHookThatOthersCouldHaveChangedIsRefused) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& hook, const fs::path& hooks_dir)> spoil;
    std::string reason;
  };
  const Case cases[] = {
      {"owned by another user", [](const fs::path& hook, const fs::path&) { (void)chown(hook.c_str(), 65534, 0); },
       "is refused: it is owned by uid 65534, not root"},
      {"writable by group", [](const fs::path& hook, const fs::path&) { chmod(hook.c_str(), 0775); },
       "is refused: it is writable by group or others"},
      {"writable by others", [](const fs::path& hook, const fs::path&) { chmod(hook.c_str(), 0757); },
       "is refused: it is writable by group or others"},
      {"not executable", [](const fs::path& hook, const fs::path&) { chmod(hook.c_str(), 0644); },
       "is refused: it is not executable"},
      {"a symbolic link",
       [](const fs::path& hook, const fs::path& hooks_dir) {
         // The link's target is the planted file itself, still owned by root with mode 0755, so
         // the link is the one thing left to refuse.
         fs::rename(hook, hooks_dir / "real");
         fs::create_symlink(hooks_dir / "real", hook);
       },
       "is refused: it is a symbolic link"},
      {"in a directory others may write",
       [](const fs::path&, const fs::path& hooks_dir) { chmod(hooks_dir.c_str(), 01777); },
       "is refused: its directory is writable by group or others"},
      {"in a directory of another user",
       [](const fs::path&, const fs::path& hooks_dir) { (void)chown(hooks_dir.c_str(), 65534, 65534); },
       "is refused: its directory is owned by uid 65534, not root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before may have changed the owner or mode of the directory, or left a link in it.
    // Starting from no directory keeps each case to its own single defect.
    fs::remove_all(dir_.path() / "hooks");
    // The hook would run in the working directory, so a file named "ran" there would prove that a
    // refused hook was started after all.
    plant(BEFORE_LAST_SYNC_HOOK, "touch ran\n");
    c.spoil(hook_path(BEFORE_LAST_SYNC_HOOK), dir_.path() / "hooks");
    const HookOutcome outcome = run(BEFORE_LAST_SYNC_HOOK, {"t-1"});
    EXPECT_EQ(Result::failed, outcome.result);
    EXPECT_EQ("hooks/before-last-sync " + c.reason, outcome.reason.english);
    EXPECT_FALSE(fs::exists(dir_.path() / "ran"));
    EXPECT_EQ(std::vector<std::string>{"ERROR - hook hooks/before-last-sync " + c.reason},
              log_.matching("hook hooks/before-last-sync"));
    log_.forget_from(0);
  }
}

}  // namespace
}  // namespace corvane_agent
