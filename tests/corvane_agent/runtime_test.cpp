#include "corvane_agent/runtime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>

#include "norvoqel/process_exit.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"

namespace corvane_agent {
namespace {

using namespace std::chrono_literals;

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
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, 1s);
}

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
  EXPECT_EQ(1s, clock.elapsed());
}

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

TEST(Runtime, UnexpectedErrorsAreLoggedAndGiveStatusOne) {
  corvane_test::LogCapture capture;
  corvane_test::VirtualClock clock;
  Runtime runtime(clock);
  EXPECT_EQ(1, runtime.run([] { throw std::runtime_error("boom"); }));
  EXPECT_EQ((std::vector<std::string>{"ERROR - unexpected error in task main: boom"}), capture.lines());
}

TEST(Runtime, SignalsReachTheCallbackWhenAskedForOrBeforeTheNextTaskResumes) {
  corvane_test::VirtualClock clock;
  Runtime runtime(clock);
  Runtime::catch_signals({SIGTERM, SIGHUP});
  std::vector<std::string> transcript;
  runtime.set_signal_callback([&](int signum) { transcript.push_back("signal " + std::to_string(signum)); });
  runtime.run([&] {
    runtime.spawn("other", [&] { transcript.push_back("other runs"); });
    std::raise(SIGTERM);
    transcript.push_back("main after raise");
    runtime.deliver_signals();
    transcript.push_back("main after delivery");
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

}  // namespace
}  // namespace corvane_agent
