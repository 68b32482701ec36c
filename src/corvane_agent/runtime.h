// The agent's cooperative tasks: one thread, exactly one task running at a
// time, and a switch only inside wait() (sleep() is a wait for time alone).
// Everything else a task does (a console request, a file write, a command
// waited for) blocks every task.
//
// A task pauses until a descriptor is readable, a child has ended or a time
// has passed, whichever comes first. The scheduler runs the paused task
// whose wake-up came first (ties: the one that paused first); when none is
// due it waits, through the clock, for the earliest deadline or a ready
// descriptor. Readiness is looked for with poll(2) over the descriptors of
// the paused tasks, gathered afresh at each look: there are two or three,
// two tasks may wait on the same one (the copy's watch and its progress
// reader both wait for rsync's end), and nothing stays registered once a
// task is woken or dropped, which an epoll set would need kept in step. A
// child's end is waited for on a process descriptor (pidfd), readable once
// that child has ended: it belongs to one child, needs no signal blocked
// in any thread (signalfd for SIGCHLD would need it blocked process-wide,
// beside libcurl's and the command runner's threads, and one SIGCHLD may
// stand for several children) and leaves the reaping to the child's owner.
// Kernels before Linux 5.3 have no pidfd; the command runner then offers
// none and such a wait ends on its time limit only.
//
// With a clock whose time is not real time (the tests' virtual clock), a
// look for ready descriptors happens before each task is picked and before
// each jump of the clock; a descriptor found ready wakes its task at the
// clock's time of that look. The virtual clock never waits for real while
// some task has a deadline: it jumps to the deadline, so a wait with a time
// limit ends at the same virtual time in every run unless its descriptor
// was made ready earlier by the test (norvoqel/clock.h).
//
// run() drives the main task and every task spawned beside it. The process
// status comes out of run(): 0 when the main task returns, or the status of
// a ProcessExit thrown by any task. Tasks still paused when run() returns are
// unwound and dropped; they never run again. Tasks that never started by
// then are dropped without running at all.
//
// Termination signals are only recorded by the OS-level handler. They reach
// the signal callback, in the calling task, when someone asks for them
// (deliver_signals) and in any case before the next task resumes, so the
// callback may log and change shared state safely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "norvoqel/clock.h"

namespace corvane_agent {

// What a paused task waits for; the first of them to come wakes it. A wait
// with none of them is a pause of no time.
struct Until {
  int readable = -1;              // a descriptor with something to read, or whose writer closed it; -1: none
  int ended = -1;                 // a pidfd, readable once its child has ended; -1: none
  std::optional<double> seconds;  // this many seconds; none: no time limit
};

// What woke a paused task. When more than one came by the time the
// scheduler looked, a child's end wins over readable data and both over the
// time.
enum class Woken { readable, ended, time };

class Runtime {
 public:
  // `clock` must outlive the runtime.
  explicit Runtime(norvoqel::Clock& clock);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Adds a task; it first runs when the running task pauses.
  void spawn(std::string name, std::function<void()> body);

  // Runs `main_task` and the spawned tasks; returns the process status.
  // An unexpected error escaping a task is logged and gives status 1.
  int run(std::function<void()> main_task);

  // Pauses the calling task until what `until` names comes, and lets the
  // others run meanwhile. The descriptors must stay open until the wait
  // ends. Outside run() it simply blocks until then.
  Woken wait(const Until& until);

  // Pauses the calling task for `seconds` and lets the others run. Outside
  // run() it simply blocks for that long.
  void sleep(double seconds) { wait(Until{.seconds = seconds}); }

  norvoqel::Clock& clock() { return clock_; }

  void set_signal_callback(std::function<void(int)> callback) { signal_callback_ = std::move(callback); }

  // Hands every signal recorded since the last delivery to the callback,
  // in signal-number order, each once.
  void deliver_signals();

  // Installs the recording handler for `signals` (process-wide).
  static void catch_signals(std::initializer_list<int> signals);
  // The same for the signals that stop the agent: SIGINT, SIGHUP, SIGTERM
  // and SIGQUIT. Called by whoever owns the process, before the agent runs.
  static void catch_termination_signals();

 private:
  struct Task;
  class TaskStackAllocator;
  // Where a task switch lands, as the address sanitizer must be told.
  struct StackBounds {
    const void* bottom = nullptr;
    size_t size = 0;
  };

  Task* next_task();
  // Whether a paused task waits on a descriptor.
  bool descriptors_watched() const;
  // Wakes every paused task whose descriptor is ready, waiting for one at
  // most `limit` of real time (none: no limit); true when any was.
  bool look_for_ready(std::optional<norvoqel::Clock::Duration> limit);
  // Blocks until `deadline` or a watched descriptor is ready.
  void wait_for_next(norvoqel::Clock::TimePoint deadline);
  // wait() outside run().
  Woken block(const Until& until, norvoqel::Clock::TimePoint deadline);
  void resume(Task& task);
  void drop(Task& task);

  norvoqel::Clock& clock_;
  std::function<void(int)> signal_callback_;
  std::vector<std::unique_ptr<Task>> tasks_;
  Task* current_ = nullptr;
  StackBounds scheduler_stack_;
  uint64_t next_order_ = 0;
  bool main_finished_ = false;
  int exit_status_ = -1;
};

}  // namespace corvane_agent
