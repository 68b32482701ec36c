// The heartbeat: sends the process's one request to the console and
// processes every answer, which overwrites the current directive, counts
// how long the console keeps the task in error, answers a retry request at
// once and ends the process on the console's exit flag.
//
// One HeartBeat per process, created at start-up on the request, the
// directive holder and the client, all of which must outlive it. The
// heartbeat task calls heart_beat() in its loop; the main task's steps may
// call it too while they wait for long commands. Both tasks share it, never
// at the same time (the runtime switches tasks only inside sleep()).
#pragma once

#include "corvane_agent/task_metadata.h"
#include "norvoqel/console.h"
#include "norvoqel/heartbeat_request.h"
#include "norvoqel/qel_response.h"

namespace corvane_agent {

// The directive an answer carries. An answer without a taskMetadata object
// is logged as a warning and read as a directive with every field absent,
// which makes the agent wait.
TaskMetadata directive_of_answer(const norvoqel::QelResponse& answer);

// The answer's directive in the log's printed record form.
std::string printed_directive(const norvoqel::QelResponse& answer);

class HeartBeat {
 public:
  HeartBeat(norvoqel::HeartBeatRequest& heart_beat_request, HeartBeatResponse& heart_beat_response,
            norvoqel::Console& agent_client);

  // Sends one heartbeat and processes its answer. Ends the process
  // (ProcessExit{1}) once more than exit_timeout_max_seconds answers in a
  // row said "error", and on the exit flag.
  void heart_beat();

  void post_process_heart_beat_res(const norvoqel::QelResponse& res);

  // Whether `answer` differs from the last processed directive in
  // sync_status, error or retry (absent differs from false).
  bool diff_view_and_res_metadata(const TaskMetadata& answer) const;

  norvoqel::HeartBeatRequest& heart_beat_request;
  HeartBeatResponse& heart_beat_response;
  norvoqel::Console& agent_client;
  long long error_task_duration_seconds = 0;  // consecutive answers with status "error"
  long long exit_timeout_max_seconds;
  TaskMetadata _res_task_metadata_view;
};

}  // namespace corvane_agent
