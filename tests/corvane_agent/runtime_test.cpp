/*
 * Runs small groups of tasks on a runtime and compares the order in which they ran with an
 * expected transcript. A task keeps control until it pauses; then the runtime delivers pending
 * signals and resumes the task whose wake comes next, moving a virtual clock forward to it. The
 * tests cover sleeping, exits and errors, signals, and waits on descriptors with a time limit.
 * Real pipes and a real child process supply the descriptors, while most times are virtual. Pipes
 * and child must outlive the waits on them.
 */
#include "corvane_agent/runtime.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "norvoqel/process_exit.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"

namespace corvane_agent {
namespace {

using namespace std::chrono_literals;

// Spawning only queues the heartbeat: both first lines of the main task come before "hb 0". Main
// then wakes at 1 and sleeps until 301, and the heartbeat wakes at 240 in between. Its third turn
// would be at 480, but the run ends with the main task at 301.
TEST(Runtime, TasksInterleaveOnlyAtSleepsOnTheVirtualClock) {
  corvane_test::VirtualClock clock;
  Runtime runtime(clock);
  std::vector<std::string> transcript;
  const auto at = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed()).count());
  };
  const auto real_start = std::chrono::steady_clock::now();

  const int status = runtime.run([&] {
    runtime.spawn("heartbeat", [&] {
      for (int i = 0; i < 3; ++i) {
        transcript.push_back("hb " + at());
        runtime.sleep(240);
      }
    });
    transcript.push_back("main starts " + at());
    transcript.push_back("main still running " + at());
    runtime.sleep(1);
    transcript.push_back("main " + at());
    runtime.sleep(300);
    transcript.push_back("main " + at());
  });

  EXPECT_EQ(0, status);
  EXPECT_EQ((std::vector<std::string>{"main starts 0", "main still running 0", "hb 0", "main 1", "hb 240", "main 301"}),
            transcript);
  // 301 seconds pass on the virtual clock. A bound of one real second shows that the runtime jumps
  // over the pauses and does not wait them out.
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
}

// At a factor of 1000, 240 seconds take about 0.24 real seconds, well under the bound of 2. The
// lower bound is checked on the scaled clock, because a sleep may run long but must not end early.
TEST(Runtime, PausesOnTheScaledClockTakeAFractionOfRealTime) {
  corvane_test::ScaledClock clock(1000);
  Runtime runtime(clock);
  const auto real_start = std::chrono::steady_clock::now();
  const auto clock_start = clock.now();
  runtime.run([&] { runtime.sleep(240); });
  EXPECT_GE(clock.now() - clock_start, 240s);
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 2s);
}

TEST(Runtime, ExitFromAnyTaskEndsTheRunWithItsStatus) {
  corvane_test::VirtualClock clock;
  Runtime runtime(clock);
  bool main_resumed = false;
  const int status = runtime.run([&] {
    // This runs when main pauses for the first time. The exit must reach run() from a task that is
    // not the main one, and the sleeping main task must not be resumed afterwards.
    runtime.spawn("heartbeat", [&] { throw norvoqel::ProcessExit{1}; });
    runtime.sleep(1);
    main_resumed = true;
  });
  EXPECT_EQ(1, status);
  EXPECT_FALSE(main_resumed);
}

TEST(Runtime, MainEndingDoesNotWaitForPausedTasks) {
  corvane_test::VirtualClock clock;
  Runtime runtime(clock);
  bool unwound = false;
  // The destructor sets the flag, which shows that the paused task's stack is unwound and its
  // objects are destroyed, not just abandoned.
  struct Marker {
    bool& flag;
    ~Marker() { flag = true; }
  };
  const int status = runtime.run([&] {
    runtime.spawn("heartbeat", [&] {
      Marker marker{unwound};
      runtime.sleep(240);
      ADD_FAILURE() << "resumed after the main task ended";
    });
    runtime.sleep(1);
  });
  EXPECT_EQ(0, status);
  EXPECT_TRUE(unwound);
  // The heartbeat was due at 240. The clock standing at 1 shows that nothing waited for it.
  EXPECT_EQ(1s, clock.elapsed());
}

// The spawned task would get its first turn at a pause of the main task, and main never pauses
// here. It must be dropped whether main returns or throws an exit.
TEST(Runtime, TasksThatNeverStartedAreDroppedWithoutRunning) {
  struct Case {
    const char* how_main_ends;
    int status;
  };
  for (const Case& c : {Case{"returns", 0}, Case{"exits", 3}}) {
    corvane_test::VirtualClock clock;
    Runtime runtime(clock);
    bool late_ran = false;
    const int status = runtime.run([&] {
      runtime.spawn("late", [&] { late_ran = true; });
      if (c.status != 0) throw norvoqel::ProcessExit{c.status};
    });
    EXPECT_EQ(c.status, status) << c.how_main_ends;
    EXPECT_FALSE(late_ran) << c.how_main_ends;
  }
}

// An ordinary exception is not an exit, so it must not escape from run(). It becomes status 1 and
// one log line with the task's name and the exception's text.
TEST(Runtime, UnexpectedErrorsAreLoggedAndGiveStatusOne) {
  corvane_test::LogCapture capture;
  corvane_test::VirtualClock clock;
  Runtime runtime(clock);
  EXPECT_EQ(1, runtime.run([] { throw std::runtime_error("boom"); }));
  EXPECT_EQ((std::vector<std::string>{"ERROR - unexpected error in task main: boom"}), capture.lines());
}

// A raised signal is first only noted: "main after raise" comes before "signal 15". The callback
// runs inside deliver_signals(), or at a pause before another task resumes, which is why signals 1
// and 15 both come before "other runs".
TEST(Runtime, SignalsReachTheCallbackWhenAskedForOrBeforeTheNextTaskResumes) {
  corvane_test::VirtualClock clock;
  Runtime runtime(clock);
  // Signals must be caught before the first raise, or the default action of SIGTERM would end the
  // test program.
  Runtime::catch_signals({SIGTERM, SIGHUP});
  std::vector<std::string> transcript;
  runtime.set_signal_callback([&](int signum) { transcript.push_back("signal " + std::to_string(signum)); });
  runtime.run([&] {
    runtime.spawn("other", [&] { transcript.push_back("other runs"); });
    std::raise(SIGTERM);
    transcript.push_back("main after raise");
    runtime.deliver_signals();
    transcript.push_back("main after delivery");
    // Nothing is pending any more, so this call adds no entry: one raise leads to one callback.
    runtime.deliver_signals();
    std::raise(SIGHUP);
    std::raise(SIGTERM);
    runtime.sleep(1);
    transcript.push_back("main after sleep");
  });
  EXPECT_EQ((std::vector<std::string>{"main after raise", "signal 15", "main after delivery", "signal 1", "signal 15",
                                      "other runs", "main after sleep"}),
            transcript);
}

// The switch has no default label, so a compiler can warn when a new value of Woken lacks a name
// here.
const char* woken_name(Woken woken) {
  switch (woken) {
    case Woken::readable:
      return "readable";
    case Woken::ended:
      return "ended";
    case Woken::time:
      return "time";
  }
  return "?";
}

// A pipe whose ends close with the object (-1 once closed).
struct TestPipe {
  int read_end = -1, write_end = -1;
  // If the pipe cannot be made, both ends stay -1. O_CLOEXEC closes the ends on exec but not on
  // fork, so a child forked later still holds copies of them.
  TestPipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) read_end = fds[0], write_end = fds[1];
  }
  ~TestPipe() {
    close_write();
    if (read_end >= 0) close(read_end);
  }
  // Setting the end to -1 makes a second call harmless. The destructor calls this again after a
  // test has already closed the end, and must not close a descriptor number that has been reused.
  void close_write() {
    if (write_end >= 0) close(write_end);
    write_end = -1;
  }
};

// A child that waits until its pipe's writer goes, with a pidfd on it.
struct TestChild {
  // The pipe is a member, so it exists before the constructor body forks and both processes share
  // it.
  TestPipe hold;
  pid_t pid = -1;
  int pidfd = -1;
  TestChild() {
    pid = fork();
    if (pid == 0) {
      // The child has to drop its own copy of the write end. Otherwise a writer would always
      // remain, the read below would never see the end of the pipe, and the child would not exit.
      close(hold.write_end);
      char byte;
      while (read(hold.read_end, &byte, 1) > 0) {
      }
      // _exit leaves without running the test program's exit handlers or flushing the output
      // buffers that fork copied.
      _exit(0);
    }
    // The child cannot be reaped before the destructor runs, so the pid still names it here even
    // if it has already ended. A kernel without this call gives -1, which the test checks.
    pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  }
  // Ends the child and waits until it has ended, without reaping it.
  void end() {
    hold.close_write();
    siginfo_t info{};
    // WNOWAIT leaves the ended child to be reaped by the destructor. Waiting here in real time
    // means that the pidfd is already ready when the virtual clock looks at it.
    waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  }
  ~TestChild() {
    // The write end must go first: the child ends only when it is closed, and waitpid would
    // otherwise block for good.
    hold.close_write();
    waitpid(pid, nullptr, 0);
    if (pidfd >= 0) close(pidfd);
  }
};

// Each way a paused task wakes, on the virtual clock: the main task acts at
// second 1 while the other waits for a descriptor with a 5-second limit.
TEST(Runtime, APausedTaskWakesOnReadableDataOnAChildsEndOrOnItsTimeLimit) {
  struct Case {
    const char* name;
    bool child;                                      // waits for the child's end, else for the pipe
    std::function<void(TestPipe&, TestChild&)> act;  // at second 1
    std::vector<std::string> transcript;
  };
  const auto written = [](TestPipe& pipe, TestChild&) { ASSERT_EQ(1, write(pipe.write_end, "x", 1)); };
  const Case cases[] = {
      {"data written", false, written, {"waits at 0", "acts at 1", "woken readable at 1", "main at 11"}},
      {"writer gone",
       false,
       [](TestPipe& pipe, TestChild&) { pipe.close_write(); },
       {"waits at 0", "acts at 1", "woken readable at 1", "main at 11"}},
      {"child ended",
       true,
       [](TestPipe&, TestChild& child) { child.end(); },
       {"waits at 0", "acts at 1", "woken ended at 1", "main at 11"}},
      {"nothing for the pipe",
       false,
       [](TestPipe&, TestChild&) {},
       {"waits at 0", "acts at 1", "woken time at 5", "main at 11"}},
      {"nothing for the child",
       true,
       [](TestPipe&, TestChild&) {},
       {"waits at 0", "acts at 1", "woken time at 5", "main at 11"}},
  };
  for (const Case& c : cases) {
    corvane_test::VirtualClock clock;
    Runtime runtime(clock);
    TestChild child;  // first, so that it holds no end of `pipe`
    TestPipe pipe;
    ASSERT_GE(child.pidfd, 0) << "no pidfd on this kernel";
    std::vector<std::string> transcript;
    const auto at = [&] {
      return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed()).count());
    };
    runtime.run([&] {
      runtime.spawn("waiter", [&] {
        transcript.push_back("waits at " + at());
        // One descriptor is set and the other keeps its default. The limit counts from the start
        // of the wait at second 0, so a wait that nothing ends wakes at 5.
        const Until until =
            c.child ? Until{.ended = child.pidfd, .seconds = 5} : Until{.readable = pipe.read_end, .seconds = 5};
        const Woken woken = runtime.wait(until);
        transcript.push_back(std::string("woken ") + woken_name(woken) + " at " + at());
      });
      runtime.sleep(1);
      transcript.push_back("acts at " + at());
      c.act(pipe, child);
      // Sleeping from second 1 to 11 keeps the run alive past the waiter's limit at 5. If main
      // ended earlier, the waiter would be dropped before it could note how it woke.
      runtime.sleep(10);
      transcript.push_back("main at " + at());
    });
    EXPECT_EQ(c.transcript, transcript) << c.name;
  }
}

// Wake-ups by descriptors and by time keep one order: the time of the wake,
// then the order of the pauses. A wait without a time limit stands the
// virtual clock still until its descriptor is ready.
TEST(Runtime, DescriptorAndTimeWakesInterleaveByTheirTimeThenByPauseOrder) {
  // Main pauses first, so at second 2 it wakes before the sleeper that is due at the same time.
  // The three others then follow in the order they paused, and main's second wait, begun last,
  // ends last. The second pipe is written before the first, and that does not change the order.
  corvane_test::VirtualClock clock;
  Runtime runtime(clock);
  TestPipe first, second;
  std::vector<std::string> transcript;
  const auto at = [&] {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(clock.elapsed()).count());
  };
  runtime.run([&] {
    runtime.spawn("reads first", [&] {
      runtime.wait(Until{.readable = first.read_end, .ended = -1, .seconds = std::nullopt});
      transcript.push_back("first read at " + at());
    });
    runtime.spawn("sleeps", [&] {
      runtime.sleep(2);
      transcript.push_back("sleeper at " + at());
    });
    runtime.spawn("reads second", [&] {
      runtime.wait(Until{.readable = second.read_end, .seconds = 30});
      transcript.push_back("second read at " + at());
    });
    runtime.sleep(2);
    ASSERT_EQ(1, write(second.write_end, "x", 1));
    ASSERT_EQ(1, write(first.write_end, "x", 1));
    transcript.push_back("main wrote at " + at());
    // The first task waited for the byte but did not read it, so the pipe is still readable and
    // this wait ends as well.
    runtime.wait(Until{.readable = first.read_end, .ended = -1, .seconds = std::nullopt});
    transcript.push_back("main read at " + at());
  });
  EXPECT_EQ((std::vector<std::string>{"main wrote at 2", "first read at 2", "sleeper at 2", "second read at 2",
                                      "main read at 2"}),
            transcript);
}

// On a clock that runs in real time a descriptor ends the wait as soon as
// it is ready, long before the time limit; outside run() too.
TEST(Runtime, OnARealTimeClockReadinessEndsTheWaitBeforeItsLimit) {
  // Factor 1 is real time: the runtime really has to watch the descriptor, since it cannot jump to
  // the limit.
  corvane_test::ScaledClock clock(1);
  Runtime runtime(clock);
  for (const bool inside_run : {true, false}) {
    TestPipe pipe;
    std::thread writer([&] {
      std::this_thread::sleep_for(50ms);
      (void)!write(pipe.write_end, "x", 1);
    });
    // Starting from the value for a time-out makes the check fail if the wait never sets a result.
    Woken woken = Woken::time;
    const auto wait = [&] { woken = runtime.wait(Until{.readable = pipe.read_end, .seconds = 600}); };
    if (inside_run) {
      runtime.run(wait);
    } else {
      wait();
    }
    // The thread uses the pipe, so it must be done before the pipe closes at the end of this
    // round. Destroying a thread that was not joined would also end the program.
    writer.join();
    EXPECT_STREQ("readable", woken_name(woken)) << inside_run;
  }
}

}  // namespace
}  // namespace corvane_agent
