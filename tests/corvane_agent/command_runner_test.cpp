// The real command runner against real programs, through the start-and-wait
// step that every command of the agent takes. Commands here never read
// standard input, except in the one test that hands them a pipe of its own:
// the runner leaves standard input to the child, and these tests must not
// consume the input of whoever runs them.
#include "corvane_agent/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "corvane_agent/runtime.h"
#include "corvane_agent/utils.h"
#include "norvoqel/process_exit.h"
#include "support/log_capture.h"
#include "support/test_clocks.h"
#include "support/work_dir.h"

namespace corvane_agent {
namespace {

using namespace std::chrono_literals;

// Whether a child of this process has ended without being reaped.
bool zombie_child_left() { return waitpid(-1, nullptr, WNOHANG) > 0; }

TEST(RealCommandRunner, ReportsOutputErrorsAndStatusAndReapsTheChild) {
  corvane_test::LogCapture capture;
  corvane_test::ScaledClock clock(100);
  Runtime runtime(clock);
  RealCommandRunner runner;
  // The rows fix how results are reported. Death by a signal gives the negative signal number, so
  // SIGTERM is -15, and output written before it is kept. "\r\n" and a lone "\r" both become "\n".
  // A byte that is not valid UTF-8 is dropped, while the two bytes of a valid character stay.
  const struct {
    Argv command;
    EndedProcess ended;
  } cases[] = {
      {{"true"}, {"", "", 0}},
      {{"false"}, {"", "", 1}},
      {{"sh", "-c", "kill -TERM $$"}, {"", "", -SIGTERM}},
      {{"sh", "-c", "echo partial; kill -KILL $$"}, {"partial\n", "", -SIGKILL}},
      {{"sh", "-c", "printf 'a\\r\\nb\\rc'; printf 'oops\\r\\n' >&2; exit 3"}, {"a\nb\nc", "oops\n", 3}},
      // No shell between: quotes, blanks and "$" reach the program as they are.
      {{"printf", "%s|", "a b", "'c'", "$HOME", "x;y"}, {"a b|'c'|$HOME|x;y|", "", 0}},
      {{"printf", "caf\\303\\251\\377!"}, {"caf\xc3\xa9!", "", 0}},
  };
  for (const auto& c : cases) {
    const EndedProcess ended = _execute_subprocess_cmd(runner, runtime, c.command);
    EXPECT_EQ(c.ended.output, ended.output) << c.command.back();
    EXPECT_EQ(c.ended.errors, ended.errors) << c.command.back();
    EXPECT_EQ(c.ended.returncode, ended.returncode) << c.command.back();
    // Checked after each row, so that a child left unreaped is reported with the command that
    // caused it.
    EXPECT_FALSE(zombie_child_left()) << c.command.back();
  }
}

TEST(RealCommandRunner, DrainsBothStreamsSoNeitherCanBlockTheCommand) {
  corvane_test::LogCapture capture;
  corvane_test::ScaledClock clock(100);
  Runtime runtime(clock);
  RealCommandRunner runner;
  // Far more than a Linux pipe holds, 64 KiB by default, so a command writing this much stops
  // until somebody reads.
  const std::string big(3'000'000, 'e');
  const std::string write_big = "head -c 3000000 /dev/zero | tr '\\0' e";
  // Each stream is the big one once, because a runner that read one stream to its end before the
  // other would pass one row and hang on the other.
  const struct {
    std::string script;
    std::string output;
    std::string errors;
  } cases[] = {
      {write_big + " >&2; echo small", "small\n", big},
      {write_big + "; echo small >&2", big, "small\n"},
  };
  for (const auto& c : cases) {
    EndedProcess ended;
    const int status = runtime.run([&] {
      // A command blocked on a full pipe would keep the poll going forever.
      runtime.spawn("watchdog", [&] {
        // On a clock running 100 times as fast, 3000 seconds are about 30 real ones. The exception
        // then ends the run with status 99, which the assertion below reports as a stall.
        runtime.sleep(3000);
        throw norvoqel::ProcessExit{99};
      });
      ended = _execute_subprocess_cmd(runner, runtime, {"sh", "-c", c.script});
    });
    ASSERT_EQ(0, status) << c.script << ": the command stalled";
    // Compares inside EXPECT_TRUE and prints sizes, since EXPECT_EQ would print megabytes of text
    // on a failure.
    EXPECT_TRUE(ended.output == c.output) << c.script << ": " << ended.output.size() << " bytes of output";
    EXPECT_TRUE(ended.errors == c.errors) << c.script << ": " << ended.errors.size() << " bytes of errors";
    EXPECT_EQ(0, ended.returncode);
  }
}

TEST(RealCommandRunner, AProgramThatCannotStartIsThrownNotAStatus) {
  corvane_test::LogCapture capture;
  corvane_test::VirtualClock clock;
  Runtime runtime(clock);
  RealCommandRunner runner;
  // One name to be searched for on PATH and one full path; both must give the same kind of
  // message.
  const struct {
    Argv command;
    std::string error;
  } cases[] = {
      {{"corvane-no-such-program", "-v"}, "cannot start corvane-no-such-program: No such file or directory"},
      {{"/nonexistent/dir/ssh"}, "cannot start /nonexistent/dir/ssh: No such file or directory"},
  };
  for (const auto& c : cases) {
    try {
      (void)execute_subprocess_cmd(runner, runtime, c.command);
      ADD_FAILURE() << c.error << ": nothing thrown";
    } catch (const CommandStartError& error) {
      EXPECT_EQ(c.error, error.what());
    }
  }
  // The command is logged before the attempt to start it, and nothing is logged after it.
  EXPECT_EQ((std::vector<std::string>{"INFO - execute cmd is:['corvane-no-such-program', '-v']",
                                      "INFO - execute cmd is:['/nonexistent/dir/ssh']"}),
            capture.lines());
  EXPECT_FALSE(zombie_child_left());
}

TEST(RealCommandRunner, PollsOnTheRuntimeSoOtherTasksRunWhileTheCommandDoes) {
  corvane_test::LogCapture capture;
  corvane_test::ScaledClock clock(10);  // a poll every 0.1 s
  Runtime runtime(clock);
  RealCommandRunner runner;
  int other_task_turns = 0;
  int turns_when_started = -1;
  OutputPair result;
  // Takes 1.3 real seconds, about 13 on this clock. The other task takes a turn each clock second,
  // so asking for 5 turns leaves room for a slow machine.
  const Argv command = {"sh", "-c", "sleep 0.3; echo one; sleep 1; echo two; echo three"};
  runtime.run([&] {
    runtime.spawn("other", [&] {
      for (;;) {
        ++other_task_turns;
        runtime.sleep(1);
      }
    });
    // Gives the other task its first turn before the command starts; turns are then counted from
    // this point, so earlier ones do not help the test pass.
    runtime.sleep(1);
    turns_when_started = other_task_turns;
    result = execute_subprocess_cmd_and_get_output(runner, runtime, command);
  });
  // The last line break of the output is gone; those between the lines remain.
  EXPECT_EQ("one\ntwo\nthree", result.output);
  EXPECT_EQ(0, result.return_code);
  EXPECT_GE(other_task_turns - turns_when_started, 5);
  const auto& lines = capture.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ("INFO - execute cmd is:['sh', '-c', '" + command[2] + "']", lines[0]);
  EXPECT_EQ("INFO - subprocess log:[]", lines[1]);  // the first check comes at once
  // Each check logs the output that is new since the last one. A full second, about ten checks,
  // lies between "one" and "two", so "one" appears alone.
  EXPECT_EQ(1u, capture.matching("subprocess log:['one\\n']").size());
  EXPECT_EQ("INFO - command cmd with output: one\ntwo\nthree, return code: 0, errors: ", lines.back());
}

TEST(RealCommandRunner, KillsAndReapsTheCommandWhenTheTaskIsUnwound) {
  corvane_test::LogCapture capture;
  corvane_test::ScaledClock clock(100);
  Runtime runtime(clock);
  RealCommandRunner runner;
  corvane_test::WorkDir dir;
  const auto pid_file = dir.path() / "pid";
  const auto started = std::chrono::steady_clock::now();
  const int status = runtime.run([&] {
    // Stands for a task that ends the agent in the middle of a command: once the pid file exists,
    // it throws, and the main task is unwound while it waits for the command.
    runtime.spawn("heartbeat", [&] {
      while (!dir.exists("pid")) runtime.sleep(1);
      throw norvoqel::ProcessExit{7};
    });
    (void)execute_subprocess_cmd(runner, runtime, {"sh", "-c", "echo $$ > " + pid_file.string() + "; exec sleep 60"});
    ADD_FAILURE() << "the command ended on its own";
  });
  EXPECT_EQ(7, status);
  // Well under the 60 seconds of the sleep, so the command was killed and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  const pid_t pid = std::stoi(dir.read("pid"));
  // Signal 0 only asks whether the process exists. A zombie still does, so this failing with ESRCH
  // shows that the command was reaped as well as killed.
  EXPECT_EQ(-1, kill(pid, 0)) << "the command still runs or was never reaped";
  EXPECT_EQ(ESRCH, errno);
}

TEST(RealCommandRunner, TheCommandStartsWithEverySignalAtItsDefault) {
  corvane_test::LogCapture capture;
  corvane_test::ScaledClock clock(100);
  Runtime runtime(clock);
  RealCommandRunner runner;
  // Ignored signals and the blocked mask are inherited across exec, whereas handlers are reset by
  // it. The test therefore sets up one ignored and one blocked signal.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction saved_action = {};
  sigaction(SIGTERM, &ignore, &saved_action);
  sigset_t usr1;
  sigset_t saved_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  sigprocmask(SIG_BLOCK, &usr1, &saved_mask);
  // grep is started without a shell, so /proc/self is grep itself and shows the state it was
  // started with.
  const auto ended =
      execute_subprocess_cmd_and_get_output(runner, runtime, {"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  // Put back before the expectation, so that the tests after this one run with the usual signal
  // state.
  sigprocmask(SIG_SETMASK, &saved_mask, nullptr);
  sigaction(SIGTERM, &saved_action, nullptr);
  // Both fields are bit masks in which signal n has bit n - 1: a SIGUSR1 still blocked, number 10
  // on x86, would show as 200 in hexadecimal.
  EXPECT_EQ("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000", ended.output);
}

// The agent killed by SIGKILL cannot end its commands itself; the kernel
// must, or a command such as a copy would run on beside the agent's next
// start. This process adopts the orphan (as a child subreaper) to see how
// it ended.
TEST(RealCommandRunner, TheCommandDiesWithTheAgentsProcess) {
  // Without this, the orphan would go to another process, and waitpid here could not tell how it
  // ended.
  ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  const pid_t agent = fork();
  ASSERT_GE(agent, 0);
  // The forked child leaves through _exit or is killed; it must not return into the test
  // framework, which would run the remaining tests a second time.
  if (agent == 0) {  // the agent: starts a command, tells its pid, waits to be killed
    RealCommandRunner runner;
    auto command = runner.start({"sh", "-c", "echo $$; exec sleep 60"});
    if (!command) _exit(1);
    std::string told;
    // The pid may arrive in pieces, so output is collected until the line is complete or the
    // command has ended.
    while (told.find('\n') == std::string::npos && !(*command)->ended()) {
      told += (*command)->take_output();
      usleep(10000);
    }
    if (write(fds[1], told.data(), told.size()) < 0) _exit(1);
    pause();
    _exit(1);
  }
  // With the parent's own write end closed, read sees the end of the pipe if the agent exits
  // without telling a pid, instead of waiting forever.
  close(fds[1]);
  std::string told;
  char buffer[64];
  for (ssize_t n; told.find('\n') == std::string::npos && (n = read(fds[0], buffer, sizeof buffer)) > 0;) {
    told.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  kill(agent, SIGKILL);
  // Reaps the agent first; its command has by then lost its parent and been adopted by this
  // process.
  waitpid(agent, nullptr, 0);
  ASSERT_FALSE(told.empty()) << "the agent could not start its command";
  const pid_t command = std::stoi(told);

  int wait_status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // waitpid gives 0 while the command still runs. The limit of 10 seconds is far below its 60, so
  // an end within it is not the sleep running out.
  while ((done = waitpid(command, &wait_status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline) {
    usleep(10000);
  }
  // Undone before the assertions, because a failing ASSERT leaves the test at once.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (done == 0) {
    kill(command, SIGKILL);
    waitpid(command, nullptr, 0);
  }
  ASSERT_EQ(command, done) << "the command outlived the agent";
  EXPECT_TRUE(WIFSIGNALED(wait_status) && WTERMSIG(wait_status) == SIGKILL) << wait_status;
}

// Puts a pipe holding `text` in place of this process's standard input for
// the life of the object.
class StandardInputFrom {
 public:
  // Keeps a duplicate of the original standard input, which the destructor needs to put it back.
  explicit StandardInputFrom(const std::string& text) : saved_(dup(STDIN_FILENO)) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    // Nobody reads yet, so `text` must fit into the pipe's buffer, or this write would block.
    if (write(fds[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("write failed");
    // With the write end closed, a reader gets the end of the input after the text instead of
    // waiting for more.
    close(fds[1]);
    dup2(fds[0], STDIN_FILENO);
    close(fds[0]);
  }
  ~StandardInputFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  StandardInputFrom(const StandardInputFrom&) = delete;
  StandardInputFrom& operator=(const StandardInputFrom&) = delete;

 private:
  int saved_;
};

TEST(RealCommandRunner, TheCommandReadsTheAgentsStandardInput) {
  corvane_test::LogCapture capture;
  corvane_test::ScaledClock clock(100);
  Runtime runtime(clock);
  RealCommandRunner runner;
  // Lives until the end of the test, so the command starts while the pipe is in place of standard
  // input.
  StandardInputFrom input("typed by the operator\n");
  EXPECT_EQ(
      "got typed by the operator",
      execute_subprocess_cmd_and_get_output(runner, runtime, {"sh", "-c", "read line; echo \"got $line\""}).output);
}

}  // namespace
}  // namespace corvane_agent
