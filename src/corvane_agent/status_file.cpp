#include "corvane_agent/status_file.h"

#include <fmt/format.h>

#include "corvane_agent/instance_lock.h"
#include "norvoqel/file_replacement.h"
#include "norvoqel/file_text.h"
#include "norvoqel/local_time.h"
#include "norvoqel/log.h"

namespace corvane_agent {
namespace {

std::string or_none(const std::string& value) { return value.empty() ? "none" : value; }

// One line of the file: no value may break it into two.
std::string one_line(std::string value) {
  for (char& c : value) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return value;
}

}  // namespace

std::string duration_text(long long seconds) {
  if (seconds < 0) seconds = 0;
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

std::string status_text(const AgentStatus& s) {
  std::string text;
  const auto line = [&](std::string_view key, const std::string& value) {
    text += fmt::format("{}: {}\n", key, one_line(or_none(value)));
  };
  line("source_id", s.source_id);
  line("task_id", s.task_id);
  line("step", s.step);
  line("step_since", s.step_since);
  line("copy_path", s.copy_path);
  line("copy_progress", s.copy_percent ? fmt::format("{:.1f}%", *s.copy_percent) : "");
  line("copy_speed", s.copy_speed);
  line("copy_time_left", s.copy_time_left ? duration_text(*s.copy_time_left) : "");
  line("last_console_contact", s.last_console_contact);
  line("last_error", s.last_error);
  line("last_error_at", s.last_error_at);
  line("updated", s.updated);
  return text;
}

std::string status_report(const std::filesystem::path& work_dir) {
  const LockHolder holder = lock_holder(work_dir);
  std::string report =
      holder.running ? fmt::format("agent: running (pid {})\n", holder.pid ? std::to_string(*holder.pid) : "unknown")
                     : std::string("agent: not running\n");
  const auto text = norvoqel::read_text_file(work_dir / STATUS_FILE, std::string(STATUS_FILE));
  if (!text) {
    report +=
        fmt::format("status: none: {} holds no {} (the agent has not run here yet)\n", work_dir.string(), STATUS_FILE);
    return report;
  }
  return report + *text;
}

std::string StatusKeeper::now_text() { return norvoqel::local_time_of(clock_.wall_now()); }

void StatusKeeper::changed() {
  if (last_write_) {
    const auto since = clock_.now() - *last_write_;
    if (since < norvoqel::seconds_duration(STATUS_WRITE_INTERVAL)) return;
    AgentStatus compared = status_;
    compared.updated.clear();
    compared.last_console_contact.clear();
    if (compared == written_ && since < norvoqel::seconds_duration(STATUS_CONTACT_INTERVAL)) return;
  }
  write_now();
}

void StatusKeeper::write_now() {
  last_write_ = clock_.now();
  status_.updated = now_text();
  written_ = status_;
  written_.updated.clear();
  written_.last_console_contact.clear();
  const auto written = norvoqel::replace_file(file_, status_text(status_), 0644);
  if (!written && !warned_) {
    // Once: the migration goes on without a fresh status.
    warned_ = true;
    norvoqel::log::warning("the status file {} cannot be written: {}; corvane-agent --status shows older figures",
                           file_.string(), written.error());
  }
}

}  // namespace corvane_agent
