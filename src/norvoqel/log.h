// The operator's log: one process-wide logger, lines of the form
// "%(asctime)s - %(levelname)s - %(message)s" with the local date
// "%m/%d/%Y %H:%M:%S %p", records of INFO and above on standard error, one
// write per line.
//
// Messages use {} placeholders; every argument is first rendered by a
// log_text() overload (log_value.h), so booleans read True/False, absent
// values None, lists ['a', 'b'] and records through their own printed form.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "norvoqel/log_value.h"

namespace norvoqel {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40 };

namespace log {

using Sink = std::function<void(std::string_view line)>;

// Where finished lines go (each ends in a line feed); an empty sink means
// standard error. Tests install a sink to read the log.
void set_sink(Sink sink);
// Records below `level` are dropped; INFO unless changed.
void set_threshold(LogLevel level);

void write(LogLevel level, std::string_view message);
std::string format_message(std::string_view format, const std::vector<std::string>& args);

template <class... Args>
void emit(LogLevel level, std::string_view format, const Args&... args) {
  write(level, format_message(format, {log_text(args)...}));
}
template <class... Args>
void debug(std::string_view format, const Args&... args) {
  emit(LogLevel::debug, format, args...);
}
template <class... Args>
void info(std::string_view format, const Args&... args) {
  emit(LogLevel::info, format, args...);
}
template <class... Args>
void warning(std::string_view format, const Args&... args) {
  emit(LogLevel::warning, format, args...);
}
template <class... Args>
void error(std::string_view format, const Args&... args) {
  emit(LogLevel::error, format, args...);
}

}  // namespace log
}  // namespace norvoqel
