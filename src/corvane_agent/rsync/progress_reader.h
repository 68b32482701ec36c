// Reading the progress of a running copy from rsync's standard output
// (--info=progress2): one overall line, rewritten in place, such as
//   1,234,567  45%   12.34MB/s    0:01:23 (xfr#12, to-chk=34/567)
// that is bytes copied, percentage, speed, time, then rsync's counters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane_agent {

struct ProgressUpdate {
  double progress = 0;    // fraction: 45% gives 0.45, above 100% above 1
  std::string speed;      // rsync's own text, such as 12.34MB/s
  long long bytes = -1;   // rsync's byte count (the first word); -1 when it does not read as one
  bool complete = false;  // the counters say every file was checked ("to-chk=0/")
  bool operator==(const ProgressUpdate&) const = default;
};

// The update a line carries, or nothing for a line that is not a progress
// line: fewer than four words, or a second word that is not a decimal
// number followed by one more character (the "%"). A 0% line reads as
// 0.1%, so that a started copy never shows no progress at all.
std::optional<ProgressUpdate> parse_progress_line(std::string_view line);

// Cuts the bytes of rsync's output, as they arrive in pieces of any size,
// into lines: a carriage return (each in-place rewrite), a line feed or
// both together end a line. A line is handed out only once its end has
// arrived, so a rewrite cut in two by the pipe is never read as two lines;
// the unfinished one can be looked at.
// Bytes that are not UTF-8 are dropped from the lines. A line that grows
// past MAX_LINE_BYTES without an end is dropped whole.
class ProgressLines;

// The newest figure among the lines that arrived: takes every complete
// line, then looks at the unfinished one. rsync ends an update only with
// the next update's carriage return, so a figure counts once its fields
// are there (four words: bytes, percentage and speed are then whole),
// whatever ends it; waiting for its end would show every figure one update
// late, and the last one before a hold or a quiet spell not at all. None
// when no line read as a figure.
std::optional<ProgressUpdate> newest_progress(ProgressLines& lines);

class ProgressLines {
 public:
  static constexpr size_t MAX_LINE_BYTES = 65536;

  void add(std::string_view bytes);
  // The oldest complete line not yet taken, without its end.
  std::optional<std::string> next_line();
  // The same line as its raw bytes, not yet cleaned of bytes that are not
  // UTF-8; valid until the next add().
  std::optional<std::string_view> next_raw_line();
  // The line whose end has not arrived yet, as far as it has; none when
  // there is none or it is being dropped.
  std::optional<std::string> unfinished_line() const;
  std::optional<std::string_view> unfinished_raw_line() const;

 private:
  std::string pending_;         // bytes not yet handed out
  size_t start_ = 0;            // where the next line begins in pending_
  bool after_cr_ = false;       // the last line ended in "\r": a "\n" next belongs to it
  bool dropping_line_ = false;  // the current line grew too long and is being dropped
};

}  // namespace corvane_agent
