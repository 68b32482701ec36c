// What the agent asks of the migration console: register the source, send
// a heartbeat, read the task detail. AgentClient speaks to the real console
// over signed HTTP; tests of the agent answer from a script.
//
// One console serves the whole run, shared by the main task and the
// heartbeat task. Each operation returns the console's answer; when the
// console cannot be reached the real one ends the process (ProcessExit).
#pragma once

#include "norvoqel/heartbeat_request.h"
#include "norvoqel/json.h"
#include "norvoqel/qel_response.h"

namespace norvoqel {

class Console {
 public:
  virtual ~Console() = default;
  // Sends the registration body (the MigrationRequest's JSON form).
  virtual QelResponse register_migration_source(const Json& migration_request) = 0;
  // Sends the heartbeat body.
  virtual QelResponse heart_beat(const HeartBeatRequest& heart_beat_request) = 0;
  // Reads the task detail for `task_id` (a text, or null for an empty
  // taskId).
  virtual QelResponse get_remdisk_info(const Json& task_id) = 0;
};

}  // namespace norvoqel
