// The process-wide logger's settings beside its sink and threshold
// (log.h): the journal's priority prefixes and an observer of records.
#pragma once

#include <functional>
#include <string_view>

#include "norvoqel/log.h"

namespace norvoqel::log {

// With journal priorities on, every line written starts with the syslog
// priority of its level ("<3>" ERROR, "<4>" WARNING, "<6>" INFO, "<7>"
// DEBUG), which the systemd journal reads and strips; the text after it is
// the same. Off unless changed.
void set_journal_priorities(bool on);
// Whether standard error is the journal's: systemd sets JOURNAL_STREAM for
// a service whose output goes to the journal (`journal_stream` is its
// value, null when unset).
bool journal_priorities_wanted(const char* journal_stream);
std::string_view journal_priority_prefix(LogLevel level);

// Told of every record written, its level and message (the agent's local
// status keeps the last error); none unless set.
using Observer = std::function<void(LogLevel level, std::string_view message)>;
void set_observer(Observer observer);

}  // namespace norvoqel::log
