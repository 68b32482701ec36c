// Captures the operator's log for one test: lines are kept without their
// time stamps ("INFO - message"), and the logger is restored afterwards.
#pragma once

#include <string>
#include <vector>

#include "norvoqel/log.h"

namespace corvane_test {

class LogCapture {
 public:
  explicit LogCapture(norvoqel::LogLevel threshold = norvoqel::LogLevel::info);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "LEVEL - message" per line, in order.
  const std::vector<std::string>& lines() const { return lines_; }
  // The raw lines as written, time stamps included.
  const std::vector<std::string>& raw() const { return raw_; }
  // Lines whose text contains `fragment`.
  std::vector<std::string> matching(const std::string& fragment) const;
  std::string all_text() const;
  // Forgets the lines captured from line `first` (counted from 0) on.
  void forget_from(size_t first) {
    if (first < lines_.size()) lines_.resize(first);
    if (first < raw_.size()) raw_.resize(first);
  }

 private:
  std::vector<std::string> lines_;
  std::vector<std::string> raw_;
};

}  // namespace corvane_test
