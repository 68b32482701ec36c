#include "corvane_agent/runtime.h"

#include <poll.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>

#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>

#include "norvoqel/log.h"
#include "norvoqel/process_exit.h"

#if defined(__SANITIZE_ADDRESS__)
#define CORVANE_ANNOUNCE_SWITCHES 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CORVANE_ANNOUNCE_SWITCHES 1
#endif
#endif
#ifdef CORVANE_ANNOUNCE_SWITCHES
#include <sanitizer/common_interface_defs.h>
#endif

namespace corvane_agent {
namespace {

namespace ctx = boost::context;

// Bit n set: signal n arrived and was not yet handed to the callback.
std::atomic<uint64_t> g_pending_signals{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

void record_signal(int signum) {
  if (signum > 0 && signum < 64) g_pending_signals.fetch_or(uint64_t{1} << signum);
}

constexpr size_t kTaskStackSize = 1024 * 1024;

// A descriptor counts as ready on anything poll reports for it: data, its
// writer gone, an error or a descriptor closed under the wait. The waiting
// task then finds out which by reading.
constexpr short kReady = POLLIN | POLLHUP | POLLERR | POLLNVAL;

// Polls `fds` for at most `limit` (none: no limit); false on a signal.
bool poll_for(std::vector<pollfd>& fds, std::optional<norvoqel::Clock::Duration> limit) {
  timespec timeout{};
  if (limit) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(*limit).count();
    timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  }
  return ppoll(fds.data(), fds.size(), limit ? &timeout : nullptr, nullptr) > 0;
}

// The address sanitizer keeps track of the stack in use; a switch it is not
// told about makes it misjudge every stack access after it. Each switch is
// announced just before it (`fake_stack` keeps the leaving side's
// use-after-return frames; null when that side never comes back) and
// confirmed just after it on the arriving side. Both do nothing in a build
// without the sanitizer.
template <typename Bounds>
void switching_to([[maybe_unused]] void** fake_stack, [[maybe_unused]] const Bounds& to) {
#ifdef CORVANE_ANNOUNCE_SWITCHES
  __sanitizer_start_switch_fiber(fake_stack, to.bottom, to.size);
#endif
}

// `from`, when given, receives the stack that was left.
template <typename Bounds>
void switched([[maybe_unused]] void* fake_stack, [[maybe_unused]] Bounds* from) {
#ifdef CORVANE_ANNOUNCE_SWITCHES
  __sanitizer_finish_switch_fiber(fake_stack, from ? &from->bottom : nullptr, from ? &from->size : nullptr);
#endif
}

}  // namespace

struct Runtime::Task {
  std::string name;
  bool is_main = false;
  bool started = false;
  bool dropped = false;  // ended before it started: its body never runs
  bool finished = false;
  // The deadline of its pause (max: none), or when its descriptor was seen
  // ready.
  norvoqel::Clock::TimePoint wake;
  uint64_t order = 0;
  int readable = -1;  // what its pause waits for, besides the time
  int ended = -1;
  std::optional<Woken> woken;  // set when a descriptor woke it
  StackBounds stack;
  void* fake_stack = nullptr;  // the sanitizer's, while the task is paused
  ctx::fiber fiber;            // the task, while it is paused
  ctx::fiber scheduler;        // the scheduler, while the task runs
};

// The tasks' stacks, each noting where it lies in its task.
class Runtime::TaskStackAllocator {
 public:
  explicit TaskStackAllocator(StackBounds& bounds) : bounds_(&bounds) {}

  ctx::stack_context allocate() {
    ctx::stack_context stack = stacks_.allocate();
    *bounds_ = {static_cast<char*>(stack.sp) - stack.size, stack.size};
    return stack;
  }
  void deallocate(ctx::stack_context& stack) noexcept { stacks_.deallocate(stack); }

 private:
  ctx::protected_fixedsize_stack stacks_{kTaskStackSize};
  StackBounds* bounds_;
};

void Runtime::catch_termination_signals() { catch_signals({SIGINT, SIGHUP, SIGTERM, SIGQUIT}); }

void Runtime::catch_signals(std::initializer_list<int> signals) {
  struct sigaction action {};
  action.sa_handler = record_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signum : signals) sigaction(signum, &action, nullptr);
}

Runtime::Runtime(norvoqel::Clock& clock) : clock_(clock) {}

Runtime::~Runtime() {
  for (auto& task : tasks_) drop(*task);
}

void Runtime::spawn(std::string name, std::function<void()> body) {
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  raw->name = std::move(name);
  raw->wake = clock_.now();
  raw->order = next_order_++;
  raw->fiber = ctx::fiber(std::allocator_arg, TaskStackAllocator(raw->stack),
                          [this, raw, body = std::move(body)](ctx::fiber&& scheduler) mutable {
                            switched(nullptr, &scheduler_stack_);
                            raw->started = true;
                            raw->scheduler = std::move(scheduler);
                            if (!raw->dropped) {
                              try {
                                body();
                              } catch (const ctx::detail::forced_unwind&) {
                                switching_to(nullptr, scheduler_stack_);
                                throw;
                              } catch (const norvoqel::ProcessExit& exit) {
                                if (exit_status_ < 0) exit_status_ = exit.status;
                              } catch (const std::exception& error) {
                                norvoqel::log::error("unexpected error in task {}: {}", raw->name, error.what());
                                if (exit_status_ < 0) exit_status_ = 1;
                              }
                            }
                            raw->finished = true;
                            if (raw->is_main) main_finished_ = true;
                            switching_to(nullptr, scheduler_stack_);
                            return std::move(raw->scheduler);
                          });
  tasks_.push_back(std::move(task));
}

void Runtime::deliver_signals() {
  uint64_t pending = g_pending_signals.exchange(0);
  for (int signum = 1; pending != 0 && signum < 64; ++signum) {
    const uint64_t bit = uint64_t{1} << signum;
    if ((pending & bit) == 0) continue;
    pending &= ~bit;
    if (signal_callback_) signal_callback_(signum);
  }
}

Runtime::Task* Runtime::next_task() {
  Task* best = nullptr;
  for (auto& task : tasks_) {
    if (task->finished) continue;
    if (best == nullptr || task->wake < best->wake || (task->wake == best->wake && task->order < best->order)) {
      best = task.get();
    }
  }
  return best;
}

void Runtime::resume(Task& task) {
  current_ = &task;
  void* fake_stack = nullptr;
  switching_to(&fake_stack, task.stack);
  task.fiber = std::move(task.fiber).resume();
  switched<StackBounds>(fake_stack, nullptr);
  current_ = nullptr;
}

void Runtime::drop(Task& task) {
  if (task.finished) return;
  if (!task.started) {
    // Started only to end at once, so that every switch stays announced.
    task.dropped = true;
    resume(task);
    return;
  }
  void* fake_stack = nullptr;
  switching_to(&fake_stack, task.stack);
  {
    ctx::fiber unwound = std::move(task.fiber);  // unwinds the task's stack
  }
  switched<StackBounds>(fake_stack, nullptr);
}

int Runtime::run(std::function<void()> main_task) {
  main_finished_ = false;
  exit_status_ = -1;
  spawn("main", std::move(main_task));
  tasks_.back()->is_main = true;

  while (exit_status_ < 0 && !main_finished_) {
    deliver_signals();
    if (descriptors_watched()) look_for_ready(norvoqel::Clock::Duration::zero());
    Task* task = next_task();
    if (task == nullptr) break;
    if (clock_.now() < task->wake) {
      wait_for_next(task->wake);
      continue;
    }
    resume(*task);
    std::erase_if(tasks_, [](const auto& t) { return t->finished; });
  }
  // Paused tasks are unwound here, while everything they refer to lives.
  for (auto& task : tasks_) drop(*task);
  tasks_.clear();
  return exit_status_ < 0 ? 0 : exit_status_;
}

bool Runtime::descriptors_watched() const {
  return std::ranges::any_of(tasks_, [this](const auto& task) {
    return task.get() != current_ && !task->finished && (task->readable >= 0 || task->ended >= 0);
  });
}

bool Runtime::look_for_ready(std::optional<norvoqel::Clock::Duration> limit) {
  std::vector<pollfd> fds;
  std::vector<Task*> owners;
  for (auto& task : tasks_) {
    if (task.get() == current_ || task->finished) continue;
    for (int fd : {task->readable, task->ended}) {
      if (fd < 0) continue;
      fds.push_back({fd, POLLIN, 0});
      owners.push_back(task.get());
    }
  }
  if (fds.empty() || !poll_for(fds, limit)) return false;
  const auto now = clock_.now();
  for (size_t i = 0; i < fds.size(); ++i) {
    if ((fds[i].revents & kReady) == 0) continue;
    Task& task = *owners[i];
    const Woken woken = fds[i].fd == task.ended ? Woken::ended : Woken::readable;
    if (!task.woken || woken == Woken::ended) task.woken = woken;
    task.wake = now;
  }
  for (Task* task : owners) {
    if (task->woken) task->readable = task->ended = -1;
  }
  return true;
}

void Runtime::wait_for_next(norvoqel::Clock::TimePoint deadline) {
  if (!descriptors_watched()) {
    clock_.wait_until(deadline);
    return;
  }
  clock_.wait_until(deadline, [this](std::optional<norvoqel::Clock::Duration> limit) { return look_for_ready(limit); });
}

Woken Runtime::block(const Until& until, norvoqel::Clock::TimePoint deadline) {
  std::vector<pollfd> fds;
  for (int fd : {until.readable, until.ended}) {
    if (fd >= 0) fds.push_back({fd, POLLIN, 0});
  }
  if (fds.empty()) {
    while (clock_.now() < deadline) clock_.wait_until(deadline);
    return Woken::time;
  }
  const auto ready = [&](std::optional<norvoqel::Clock::Duration> limit) { return poll_for(fds, limit); };
  for (;;) {
    if (ready(norvoqel::Clock::Duration::zero())) {
      const bool ended = std::ranges::any_of(
          fds, [&](const pollfd& fd) { return fd.fd == until.ended && (fd.revents & kReady) != 0; });
      return ended ? Woken::ended : Woken::readable;
    }
    if (clock_.now() >= deadline) return Woken::time;
    clock_.wait_until(deadline, ready);
  }
}

Woken Runtime::wait(const Until& until) {
  const bool watches = until.readable >= 0 || until.ended >= 0;
  const auto deadline = until.seconds ? clock_.now() + norvoqel::seconds_duration(*until.seconds)
                        : watches     ? norvoqel::Clock::TimePoint::max()
                                      : clock_.now();
  if (current_ == nullptr) return block(until, deadline);
  Task* task = current_;
  task->wake = deadline;
  task->readable = until.readable;
  task->ended = until.ended;
  task->woken.reset();
  task->order = next_order_++;
  switching_to(&task->fake_stack, scheduler_stack_);
  try {
    task->scheduler = std::move(task->scheduler).resume();
  } catch (const ctx::detail::forced_unwind&) {
    // Dropped while paused: the unwinding starts here.
    switched<StackBounds>(task->fake_stack, nullptr);
    throw;
  }
  switched<StackBounds>(task->fake_stack, nullptr);
  task->readable = task->ended = -1;
  return task->woken.value_or(Woken::time);
}

}  // namespace corvane_agent
