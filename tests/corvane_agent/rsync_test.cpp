// The rsync transfer on a recording command runner and the virtual clock:
// how it starts rsync, reads its progress, holds, lets go and stops it,
// starts it again for a retry, and leaves no process behind.
#include "corvane_agent/rsync/rsync.h"

#include <csignal>

#include <gtest/gtest.h>

#include "corvane_agent/runtime.h"
#include "support/log_capture.h"
#include "support/recording_command_runner.h"
#include "support/test_clocks.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

using corvane_test::ScriptedCommand;

// Two tests compare this text as a whole log line, so the level and the separator in front of the
// message are part of it.
const std::string kStoppedWarning =
    "WARNING - The rsync is exited and the sync progress is stopped, if you want to resume the sync progress, please "
    "do not exit the agent";

// A command that prints `lines` one check after another, then keeps
// running for `more_checks` checks, and exits with `status`.
ScriptedCommand printing(std::vector<std::string> lines, size_t more_checks, int status) {
  // An empty string is a check at which the command still runs but has printed nothing. Five lines
  // and more_checks 5 therefore keep it running for ten checks before it exits.
  lines.insert(lines.end(), more_checks, "");
  return ScriptedCommand{.status = status, .output_while_running = std::move(lines)};
}

// The tests share a real working directory, a scripted runner in place of rsync and a clock that
// jumps, so waits of seconds take no real time.
class RsyncTest : public ::testing::Test {
 protected:
  // The custom exclude file has to be there before a transfer reads it. Both lines end in a line
  // break, which the first test follows into the command and the log.
  RsyncTest() { dir_.write("excludes/custom_exclude.txt", "/tmp\n/var/cache\n"); }

  // Runs `body` as the main task of a runtime on the virtual clock.
  void run(const std::function<void(Runtime&)>& body) {
    // Status 0 means that the body ended by returning, not by an exit or an unexpected error. A
    // failed ASSERT inside the body just returns from it, so the status stays 0 and the checks
    // after run() are still made.
    Runtime runtime(clock_);
    EXPECT_EQ(0, runtime.run([&] { body(runtime); }));
  }
  // This order uses the optional parts: the limit 10240 shows up as --bwlimit=10240 and the
  // left-out path as --exclude=/data. The other tests pass 0 and an empty list.
  TransferOrder system_disk() const {
    return TransferOrder{"/", "/mnt/sysdisk", "10.0.0.2", "root", 10240, std::vector<std::string>{"/data"}};
  }

  corvane_test::WorkDir dir_;
  corvane_test::VirtualClock clock_;
  corvane_test::LogCapture log_;
};

TEST_F(RsyncTest, StartsTheExactCommandAndFollowsItsProgress) {
  corvane_test::RecordingCommandRunner runner(
      {printing({"", "0 0% 0.00kB/s 0:00:00 (xfr#0, to-chk=10/11)\r", "", "not a progress line\n",
                 "99,999 100% 1.00MB/s 0:00:01 (xfr#11, to-chk=0/11)\r"},
                5, 0)});
  std::vector<SyncExecuteInfo> seen;
  run([&](Runtime& runtime) {
    Rsync rsync(runner, runtime, dir_.path(), system_disk());
    EXPECT_TRUE(rsync.finished());
    EXPECT_FALSE(rsync.is_running());
    EXPECT_EQ(std::nullopt, rsync.start_sync());
    while (!rsync.finished()) {
      if (seen.empty() || seen.back() != rsync.sync_execute_info()) seen.push_back(rsync.sync_execute_info());
      runtime.sleep(0.01);
    }
    EXPECT_EQ(0, rsync.returncode());
    EXPECT_EQ("", rsync.err_msg());
  });
  EXPECT_EQ((std::vector<Argv>{{"rsync",
                                "-a",
                                "-R",
                                "--timeout=1000",
                                "--partial",
                                "--delete",
                                "--info=progress2",
                                "--numeric-ids",
                                "-z",
                                "--compress-level=6",
                                "-H",
                                "-S",
                                "-A",
                                "-X",
                                "/",
                                "root@10.0.0.2:/mnt/sysdisk",
                                "--exclude=/tmp",
                                "--exclude=/var/cache",
                                "--exclude=/data",
                                "--exclude=" + dir_.path().string(),
                                "--exclude-from=./excludes/default_exclude.txt",
                                "--exclude-from=./excludes/root_exclude.txt",
                                "--bwlimit=10240"}}),
            runner.commands());
  // rsync's diagnostics are kept, their newest lines, for the copy pass
  // to judge the attempt by; the relative exclude file is found from the
  // agent's working directory.
  ASSERT_EQ(1u, runner.options().size());
  EXPECT_FALSE(runner.options()[0].inherit_errors);
  EXPECT_EQ(Rsync::ERRORS_KEPT, runner.options()[0].errors_limit);
  EXPECT_EQ(dir_.path(), runner.options()[0].directory);
  EXPECT_EQ((std::vector<SyncExecuteInfo>{{0, std::nullopt}, {0.001, "0.00kB/s"}, {1.0, "1.00MB/s"}}), seen);
  EXPECT_EQ((std::vector<std::string>{
                "INFO - rsync data_disk_mount_path: ['/data']",
                "INFO - exclude_paths: ['/tmp\\n', '/var/cache\\n', '/data', '" + dir_.path().string() + "']",
                "INFO - rsync cmd: rsync -a -R --timeout=1000 --partial --delete  --info=progress2 --numeric-ids -z "
                "--compress-level=6 -H -S -A -X / root@10.0.0.2:/mnt/sysdisk --exclude=/tmp\n"
                "  --exclude=/var/cache\n"
                "  --exclude=/data  --exclude=" +
                    dir_.path().string() +
                    "  --exclude-from=./excludes/default_exclude.txt --exclude-from=./excludes/root_exclude.txt "
                    "--bwlimit=10240",
                "INFO - set stdout PIPE to nonblock"}),
            log_.lines());
}

TEST_F(RsyncTest, HoldsLetsGoAndStopsTheProcessAndARetryKeepsTheLastFigures) {
  corvane_test::RecordingCommandRunner runner(
      {printing({"", "1,234 45% 12.34MB/s 0:01:23 (xfr#12, to-chk=34/567)\n"}, 3, 23), printing({}, 50, 0)});
  run([&](Runtime& runtime) {
    Rsync rsync(runner, runtime, dir_.path(), TransferOrder{"/data", "/mnt/datadisk1", "10.0.0.2", "root", 0, {}});
    ASSERT_EQ(std::nullopt, rsync.start_sync());
    while (!rsync.finished()) runtime.sleep(0.01);
    EXPECT_EQ(23, rsync.returncode());
    ASSERT_EQ(std::nullopt, rsync.start_sync());
    EXPECT_TRUE(rsync.is_running());
    EXPECT_EQ((SyncExecuteInfo{0.45, "12.34MB/s"}), rsync.sync_execute_info());
    rsync.suspend();
    runtime.sleep(3);  // the reader only notes that rsync is held
    rsync.resume();
    rsync.suspend();
    rsync.stop_sync();  // a held rsync must run again to act on SIGTERM
    while (!rsync.finished()) runtime.sleep(0.01);
  });
  EXPECT_EQ((std::vector<std::string>{"19 to 1", "18 to 1", "19 to 1", "15 to 1", "18 to 1"}), runner.signals());
  // The hold is logged by the copy's watch, once at each end; the reader
  // no longer logs it each second.
  EXPECT_EQ(0u, log_.matching("rsync has been stopped").size());
  EXPECT_EQ(std::vector<std::string>{kStoppedWarning}, log_.matching("The rsync is exited"));
}

TEST_F(RsyncTest, ANeverStartedTransferOnlyWarnsAndADroppedOneIsEndedAndReaped) {
  // The silent checks outlast the wait after SIGTERM, so the path that ends in a kill is taken.
  corvane_test::RecordingCommandRunner runner({printing({}, 1000, -15)});
  run([&](Runtime& runtime) {
    Rsync idle(runner, runtime, dir_.path(), TransferOrder{"/data", "/mnt/datadisk1", "10.0.0.2", "root", 0, {}});
    idle.stop_sync();
    // Holding the transfer by pointer lets reset() destroy it inside the body, while the runtime
    // is still running and can pause for the wait.
    auto running = std::make_unique<Rsync>(runner, runtime, dir_.path(),
                                           TransferOrder{"/data", "/mnt/datadisk1", "10.0.0.2", "root", 0, {}});
    ASSERT_EQ(std::nullopt, running->start_sync());
    running.reset();  // rsync ignores SIGTERM here: it is killed after the wait
  });
  // Both signals go to command 0, the one that was started. The idle transfer has no process, so
  // its stop_sync() sends nothing.
  EXPECT_EQ((std::vector<std::string>{"15 to 0", "9 to 0"}), runner.signals());
  // The warning comes twice although stop_sync() is called here by hand just once, on the idle
  // transfer.
  EXPECT_EQ(std::vector<std::string>(2, kStoppedWarning), log_.matching("The rsync is exited"));
  EXPECT_EQ(std::vector<std::string>{"WARNING - rsync did not end within 10 seconds of SIGTERM; it is killed"},
            log_.matching("did not end"));
}

TEST_F(RsyncTest, ACommandThatCannotBeMadeOrStartedStartsNothing) {
  // The single quote is never closed, so this line cannot be split into words and no command can
  // be made from it.
  dir_.write("excludes/custom_exclude.txt", "/it's\n");
  corvane_test::RecordingCommandRunner runner({ScriptedCommand{.start_failure = "cannot start rsync: not found"}});
  run([&](Runtime& runtime) {
    Rsync unbalanced(runner, runtime, dir_.path(), TransferOrder{"/data", "/mnt/d1", "10.0.0.2", "root", 0, {}});
    EXPECT_NE(std::nullopt, unbalanced.start_sync());
    EXPECT_TRUE(unbalanced.finished());
    // With the custom file emptied, the second transfer gets past making its command and fails at
    // the start itself.
    dir_.write("excludes/custom_exclude.txt", "");
    Rsync missing(runner, runtime, dir_.path(), TransferOrder{"/data", "/mnt/d1", "10.0.0.2", "root", 0, {}});
    // The runner's own failure text comes back unchanged, and the transfer still counts as
    // finished, so a caller's loop on finished() does not hang.
    EXPECT_EQ(std::optional<std::string>("cannot start rsync: not found"), missing.start_sync());
    EXPECT_TRUE(missing.finished());
  });
  // The one recorded command is that of the second transfer. The unbalanced one failed before it
  // reached the runner.
  EXPECT_EQ(1u, runner.commands().size());
}

}  // namespace
}  // namespace corvane_agent
