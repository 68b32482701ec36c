// The agent's local status, for `corvane-agent --status`: where the
// migration stands, kept in "corvane-agent.status" beside the state file.
// The file holds one "key: value" line per field, in a fixed order, with
// "none" for a value not known; status_report() prints it with the
// agent's liveness first. The state file is not touched.
//
// StatusKeeper holds the status of the running agent and replaces the file
// atomically: at once for a new step or at the end, otherwise at most once
// every STATUS_WRITE_INTERVAL seconds (a later change waits for the next
// one); when only the time of the console's last answer moved, at most once
// every STATUS_CONTACT_INTERVAL seconds, so a long wait between heartbeats
// does not rewrite the file every few seconds. A failed write costs only
// the file's freshness.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvoqel/clock.h"

namespace corvane_agent {

inline constexpr std::string_view STATUS_FILE = "corvane-agent.status";
inline constexpr double STATUS_WRITE_INTERVAL = 5;
inline constexpr double STATUS_CONTACT_INTERVAL = 60;

struct AgentStatus {
  std::string source_id;
  std::string task_id;
  std::string step = "starting";  // the step's value ("mounting", "syncing", ...), "starting" before the first
  std::string step_since;         // local time, "%Y-%m-%d %H:%M:%S"
  // The running or last copy: "/ (path 1 of 2)", the percentage done of
  // that path, rsync's speed text and the seconds it estimates are left.
  std::string copy_path;
  std::optional<double> copy_percent;
  std::string copy_speed;
  std::optional<long long> copy_time_left;
  std::string last_console_contact;  // local time of the console's last answer
  std::string last_error;            // the text of the last ERROR line
  std::string last_error_at;
  std::string updated;  // when the file was written
  bool operator==(const AgentStatus&) const = default;
};

// The file's text.
std::string status_text(const AgentStatus& status);

// "1:02:03" for 3723 seconds.
std::string duration_text(long long seconds);

// What --status prints for `work_dir`: "agent: running (pid N)" or "agent:
// not running", then the status file's lines, or one line saying there is
// none.
std::string status_report(const std::filesystem::path& work_dir);

class StatusKeeper {
 public:
  StatusKeeper(std::filesystem::path file, norvoqel::Clock& clock) : file_(std::move(file)), clock_(clock) {}

  // Change the status through this, then call changed() or write_now().
  AgentStatus& status() { return status_; }
  // Writes when the last write is STATUS_WRITE_INTERVAL seconds ago (or
  // STATUS_CONTACT_INTERVAL when only the console contact moved).
  void changed();
  void write_now();
  // The clock's local time as the status shows it.
  std::string now_text();

 private:
  std::filesystem::path file_;
  norvoqel::Clock& clock_;
  AgentStatus status_;
  std::optional<norvoqel::Clock::TimePoint> last_write_;
  AgentStatus written_;  // as last written, without its times of writing and contact
  bool warned_ = false;
};

}  // namespace corvane_agent
