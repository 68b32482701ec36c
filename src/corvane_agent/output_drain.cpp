#include "corvane_agent/output_drain.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace corvane_agent {
namespace {

// One read round takes at most this much from a pipe, so a command that
// writes without pause cannot keep the thread (or finish()) reading.
constexpr size_t kReadBudget = 2 << 20;

void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

void keep_newest_lines(std::string& text, size_t limit) {
  if (text.size() <= limit) return;
  // The search starts at the first byte that may stay: "abc\nde" with limit 4 is searched from
  // offset 2, the line end is found at 3, and "\nde" is left.
  const size_t line_end = text.find_first_of("\r\n", text.size() - limit);
  text.erase(0, line_end == std::string::npos ? text.size() - limit : line_end);
}

OutputDrain::OutputDrain(int output_fd, int errors_fd, size_t output_limit, size_t errors_limit)
    : output_fd_(output_fd),
      errors_fd_(errors_fd),
      output_limit_(output_limit),
      errors_limit_(errors_limit),
      ready_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      stop_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  // Signals go to the agent's own thread, where they end its waits.
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  thread_ = std::thread([this] { run(); });
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

OutputDrain::~OutputDrain() {
  finish();
  close_fd(output_fd_);
  close_fd(errors_fd_);
  close_fd(ready_fd_);
  close_fd(stop_fd_);
}

std::string OutputDrain::take_output() {
  std::lock_guard lock(mutex_);
  if (signalled_) {
    // Reading an eventfd resets its count to zero; doing so under the mutex keeps signalled_ and
    // the descriptor in step.
    uint64_t count = 0;
    while (read(ready_fd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    signalled_ = false;
  }
  return std::exchange(output_, {});
}

std::string OutputDrain::take_errors() {
  std::lock_guard lock(mutex_);
  return std::exchange(errors_, {});
}

void OutputDrain::finish() {
  if (thread_.joinable()) {
    // Nobody reads this count back, so stop_fd_ stays readable and either poll in run() sees it. A
    // second finish(), as from the destructor, finds no joinable thread and only reads.
    const uint64_t one = 1;
    while (write(stop_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  read_some(output_fd_, true);
  read_some(errors_fd_, false);
}

void OutputDrain::run() {
  const int gap_ms = static_cast<int>(DRAIN_GAP * 1000);
  while (output_fd_ >= 0 || errors_fd_ >= 0) {
    // poll() skips negative descriptors, so a pipe already closed to -1 no longer wakes the loop.
    pollfd fds[] = {{stop_fd_, POLLIN, 0}, {output_fd_, POLLIN, 0}, {errors_fd_, POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[0].revents != 0) return;
    if (fds[1].revents != 0) read_some(output_fd_, true);
    if (fds[2].revents != 0) read_some(errors_fd_, false);
    // Resting in a poll on stop_fd_ lets finish() cut the gap short.
    pollfd stop{stop_fd_, POLLIN, 0};
    if (poll(&stop, 1, gap_ms) > 0) return;
  }
}

bool OutputDrain::read_some(int& fd, bool output) {
  char buffer[65536];
  for (size_t budget = kReadBudget; fd >= 0 && budget > 0;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    const bool ended = n <= 0;
    if (ended) {
      close_fd(fd);
    } else {
      budget -= std::min(budget, static_cast<size_t>(n));
    }
    std::lock_guard lock(mutex_);
    if (!output) {
      if (!ended) {
        errors_.append(buffer, static_cast<size_t>(n));
        if (errors_limit_ > 0) keep_newest_lines(errors_, errors_limit_);
      }
      continue;
    }
    if (!ended) {
      output_.append(buffer, static_cast<size_t>(n));
      if (output_limit_ > 0) keep_newest_lines(output_, output_limit_);
    }
    if (!signalled_ && ready_fd_ >= 0) {
      const uint64_t one = 1;
      while (write(ready_fd_, &one, sizeof one) < 0 && errno == EINTR) {
      }
      signalled_ = true;
    }
  }
  return fd >= 0;
}

}  // namespace corvane_agent
