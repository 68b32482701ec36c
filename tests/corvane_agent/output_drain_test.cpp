// What a command writes is taken off its pipes while the agent's thread is
// busy elsewhere, and for a reader that wants only the newest line, only
// the newest lines are kept.
#include "corvane_agent/output_drain.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <string>

#include "corvane_agent/command_runner.h"
#include "corvane_agent/runtime.h"
#include "support/test_clocks.h"

namespace corvane_agent {
namespace {

TEST(OutputDrain, KeepsTheNewestLinesFromALineEnd) {
  const struct {
    std::string text;
    size_t limit;
    std::string kept;
  } cases[] = {
      {"short\n", 10, "short\n"},
      {"aaaa\nbbbb\ncccc\n", 7, "\ncccc\n"},
      {"1 10%\r2 20%\r3 30%\r", 8, "\r3 30%\r"},
      {"1 10%\r2 20%\r3 3", 8, "\r3 3"},
      {"abcdefghij", 4, "ghij"},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    keep_newest_lines(text, c.limit);
    EXPECT_EQ(c.kept, text) << c.text << " " << c.limit;
  }
}

// Nobody polls the command until it has ended: 4 MB of output, four times
// what its pipe holds, would stop it for good if they stayed in the pipe.
// With a limit only the newest lines are left, the last line whole.
TEST(OutputDrain, ACommandIsNotHeldUpWhileNobodyPollsIt) {
  const std::string script = "yes 0123456789 | head -c 3999996; echo last";
  RealCommandRunner runner;
  const struct {
    size_t limit;
    size_t size;  // 0: any up to the limit, from a line end
  } cases[] = {{0, 3999996 + 5}, {65536, 0}};
  for (const auto& c : cases) {
    auto started = runner.start({"sh", "-c", script},
                                StartOptions{.inherit_errors = false, .directory = {}, .output_limit = c.limit});
    ASSERT_TRUE(started);
    StartedCommand& command = **started;
    ASSERT_GE(command.end_fd(), 0) << "no pidfd on this kernel";
    pollfd end{command.end_fd(), POLLIN, 0};
    ASSERT_EQ(1, poll(&end, 1, 60000)) << "the command stalled on its output";
    ASSERT_TRUE(command.ended());
    const CommandEnd result = command.end();
    EXPECT_EQ(0, result.status);
    ASSERT_GE(result.output.size(), 6u) << c.limit;
    EXPECT_EQ("\nlast\n", result.output.substr(result.output.size() - 6)) << c.limit;
    if (c.size != 0) {
      EXPECT_EQ(c.size, result.output.size());
    } else {
      EXPECT_LE(result.output.size(), c.limit);
      EXPECT_EQ('\n', result.output.front());
    }
  }
}

// A task waiting on the command's descriptors wakes when output has come
// and when the command has ended.
TEST(OutputDrain, ATaskWakesOnTheCommandsOutputAndOnItsEnd) {
  corvane_test::ScaledClock clock(1);
  Runtime runtime(clock);
  RealCommandRunner runner;
  std::vector<std::string> transcript;
  runtime.run([&] {
    auto started = runner.start({"sh", "-c", "echo one; sleep 0.3"});
    ASSERT_TRUE(started);
    StartedCommand& command = **started;
    const auto woken = runtime.wait(Until{.readable = command.output_fd(), .seconds = 60});
    transcript.push_back((woken == Woken::readable ? "readable: " : "not readable: ") + command.take_output());
    const auto end = runtime.wait(Until{.ended = command.end_fd(), .seconds = 60});
    transcript.push_back(end == Woken::ended ? "ended" : "time");
    EXPECT_TRUE(command.ended());
    transcript.push_back("status " + std::to_string(command.end().status));
  });
  EXPECT_EQ((std::vector<std::string>{"readable: one\n", "ended", "status 0"}), transcript);
}

}  // namespace
}  // namespace corvane_agent
