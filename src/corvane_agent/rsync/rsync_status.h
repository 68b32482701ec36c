// What one rsync run means for the copy of its path, judged from its exit
// status and the lines it wrote to standard error; pure functions on values.
//
//   0        copied.
//   24       copied: only files that vanished while the tree was read were
//            left out (a live system deletes files all the time); a warning
//            names them, no retry.
//   23       never a complete copy. Lines a retry can cure (a file changed,
//            truncated or gone while it was read) ask for a retry; lines it
//            cannot (a path too long, attributes the destination refuses, a
//            full disk, a permission or I/O error on a path that failed the
//            same way in the attempt before) end the path at once.
//   11       retried, unless its lines say the destination's disk is full.
//   others   retried as any failure; the reason is kept for the console.
//
// The judgement also carries everything the console's messages and the log
// need: the status in words, what went wrong, the first few paths, and what
// the operator can do.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvane_agent {

// How many paths a message names; the rest are counted.
inline constexpr size_t RSYNC_PATHS_NAMED = 3;

// What the copy pass does after a run.
enum class RsyncVerdict {
  copied,    // the path is done
  retry,     // another attempt may cure it
  end_path,  // no attempt can: the path fails now
};

// Why an error line of rsync failed, as far as the agent tells them apart.
enum class RsyncFault {
  none,                // not an error line (rsync's summary, an empty line)
  vanished,            // a file went away while the tree was read
  changed_while_read,  // a file changed or shrank while it was read
  path_too_long,       // a path longer than the system allows
  attributes_refused,  // the destination refuses an owner, mode, time, ACL or xattr
  disk_full,           // no space, or the quota is spent
  read_only,           // the destination is mounted read-only
  access,              // permission denied or an I/O error: may be passing
  other,               // any other line rsync wrote
};

struct RsyncErrorLine {
  RsyncFault fault = RsyncFault::none;
  std::string path;  // the file named, "" when the line names none
  bool operator==(const RsyncErrorLine&) const = default;
};

// One line of rsync's standard error, read.
RsyncErrorLine read_rsync_error_line(std::string_view line);

// A text in the console's two languages.
struct BilingualText {
  std::string english;
  std::string chinese;
  bool operator==(const BilingualText&) const = default;
};

// rsync's exit status in words, as its manual names it ("partial transfer
// due to error"); a negative status is the signal that ended it.
BilingualText rsync_status_words(int status);

struct RsyncJudgement {
  RsyncVerdict verdict = RsyncVerdict::copied;
  int status = 0;
  // What went wrong, in plain words; empty for a clean copy.
  BilingualText cause;
  // What the operator can do about it; empty when there is nothing to do.
  BilingualText advice;
  // The paths concerned: the first RSYNC_PATHS_NAMED, and how many in all.
  std::vector<std::string> paths;
  size_t path_count = 0;
  // Paths that had a permission or I/O error in this run: handed to the
  // judgement of the next attempt of the same path.
  std::set<std::string> access_failures;
};

// Judges a run by its status and its standard error lines. `access_before`
// holds the paths that had a permission or I/O error in the attempt before
// (empty for a first attempt).
RsyncJudgement judge_rsync_run(int status, const std::vector<std::string>& error_lines,
                               const std::set<std::string>& access_before);

// The console's messages for a path that could not be copied: the path,
// the status in words, the cause, the paths concerned and the advice.
BilingualText copy_failure_message(const std::string& src, const RsyncJudgement& judgement);

// The warning of a status 24: how many files vanished, and the first few.
std::string vanished_warning(const std::string& src, const RsyncJudgement& judgement);

// The lines of `text` (split at "\n" and "\r"), without empty ones.
std::vector<std::string> text_lines(std::string_view text);

// A path shortened for a message: long paths keep their start and end.
std::string shortened_path(std::string_view path);

}  // namespace corvane_agent
