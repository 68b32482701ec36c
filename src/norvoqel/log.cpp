#include "norvoqel/log.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/args.h>
#include <fmt/format.h>

#include "norvoqel/local_time.h"
#include "norvoqel/log_settings.h"

namespace norvoqel::log {
namespace {

struct Logger {
  Sink sink;
  LogLevel threshold = LogLevel::info;
  bool journal_priorities = false;
  Observer observer;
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

void set_observer(Observer observer) { logger().observer = std::move(observer); }

void set_journal_priorities(bool on) { logger().journal_priorities = on; }

bool journal_priorities_wanted(const char* journal_stream) {
  return journal_stream != nullptr && *journal_stream != '\0';
}

std::string_view journal_priority_prefix(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "<7>";
    case LogLevel::info:
      return "<6>";
    case LogLevel::warning:
      return "<4>";
    case LogLevel::error:
      return "<3>";
  }
  return "<6>";
}

std::string format_message(std::string_view format, const std::vector<std::string>& args) {
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  for (const auto& arg : args) store.push_back(arg);
  return fmt::vformat(format, store);
}

void write(LogLevel level, std::string_view message) {
  Logger& log = logger();
  if (static_cast<int>(level) < static_cast<int>(log.threshold)) return;
  std::string line = fmt::format("{} - {} - {}\n", local_time_text("%m/%d/%Y %H:%M:%S %p"), level_name(level), message);
  if (log.journal_priorities) {
    // The journal reads a priority per line: each line of a record that
    // spans several (a trace) carries it.
    const std::string_view prefix = journal_priority_prefix(level);
    std::string prefixed;
    size_t start = 0;
    while (start < line.size()) {
      const size_t end = line.find('\n', start);
      prefixed.append(prefix).append(line, start, end - start + 1);
      start = end + 1;
    }
    line = std::move(prefixed);
  }
  if (log.sink) {
    log.sink(line);
  } else {
    write_all_to_stderr(line);
  }
  if (log.observer) log.observer(level, message);
}

}  // namespace norvoqel::log
