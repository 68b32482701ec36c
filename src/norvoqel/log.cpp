/*
 * Builds each log line from the local time, the level and a message, and passes it to the
 * installed sink or, without one, to standard error. Sink and threshold sit in one process-wide
 * Logger that write() consults for each record, so a change takes effect from the next record on.
 */
#include "norvoqel/log.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/args.h>
#include <fmt/format.h>

#include "norvoqel/local_time.h"

namespace norvoqel::log {
namespace {

struct Logger {
  Sink sink;
  LogLevel threshold = LogLevel::info;
};

Logger& logger() {
  // Created on first use, so logging also works while other static objects are being initialised.
  static Logger instance;
  return instance;
}

const char* level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
  }
  return "INFO";
}

// A line that cannot be written (standard error closed, its reader gone:
// EPIPE, EBADF, EIO ...) is dropped; logging never fails or ends the caller.
void write_all_to_stderr(std::string_view line) noexcept {
  while (!line.empty()) {
    // write() may accept only part of the line, so the loop goes on with the rest.
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

void set_sink(Sink sink) { logger().sink = std::move(sink); }

void set_threshold(LogLevel level) { logger().threshold = level; }

std::string format_message(std::string_view format, const std::vector<std::string>& args) {
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (const auto& arg : args) store.push_back(arg);
  return fmt::vformat(format, store);
}

void write(LogLevel level, std::string_view message) {
  Logger& log = logger();
  // A record at the threshold itself passes: with `warning` (30), warnings and errors are kept and
  // `info` (20) is dropped.
  if (static_cast<int>(level) < static_cast<int>(log.threshold)) return;
  const std::string line =
      fmt::format("{} - {} - {}\n", local_time_text("%m/%d/%Y %H:%M:%S %p"), level_name(level), message);
  if (log.sink) {
    log.sink(line);
  } else {
    write_all_to_stderr(line);
  }
}

}  // namespace norvoqel::log
