// The agent's cooperative tasks: one thread, exactly one task running at a
// time, and a switch only inside sleep(). Everything else a task does (a
// console request, a file write, a command waited for) blocks every task.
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
#include <string>
#include <vector>

#include "norvoqel/clock.h"

namespace corvane_agent {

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

  // Pauses the calling task for `seconds` and lets the others run. Outside
  // run() it simply blocks for that long.
  void sleep(double seconds);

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
