// The agent's one channel to the real migration console: register the
// source, send a heartbeat, read the task detail.
//
// One instance serves the whole run, shared by the main task and the
// heartbeat task; nothing in it changes after construction. Each operation
// is one signed request that blocks every task until it completes. It
// returns the console's 2xx answer; when the retries are spent the process
// ends with status 1 (ProcessExit), whichever task called. The clock serves
// the blocking waits between attempts and must outlive the client.
#pragma once

#include "norvoqel/clock.h"
#include "norvoqel/console.h"
#include "norvoqel/heartbeat_request.h"
#include "norvoqel/json.h"
#include "norvoqel/qel_base_client.h"
#include "norvoqel/qel_response.h"

namespace norvoqel {

inline constexpr char REGISTER_PATH[] = "/api/logic/kx/v1/source/create";
inline constexpr char HEART_BEAT_PATH[] = "/api/logic/kx/v1/task/heartSynchronize";
inline constexpr char REMDISK_INFO_PATH[] = "/api/logic/kx/v1/task/detail";

class AgentClient : public QelBaseClient, public Console {
 public:
  AgentClient(const QelClientConfiguration& config, Clock& clock);

  // Sends the registration body (the MigrationRequest's JSON form). An
  // error while preparing the request is logged as "Register migration
  // source error: ..." and ends the process with status 1.
  QelResponse register_migration_source(const Json& migration_request) override;

  // Sends the heartbeat body. Preparation errors (a bad endpoint) are thrown
  // to the caller.
  QelResponse heart_beat(const HeartBeatRequest& heart_beat_request) override;

  // Reads the task detail for `task_id` (a text, or null for an empty
  // taskId). Preparation errors are thrown to the caller.
  QelResponse get_remdisk_info(const Json& task_id) override;

 private:
  QelResponse _send_request(const char* http_method, const char* path, const std::optional<std::string>& body,
                            const Json& params);

  Clock& clock_;
};

}  // namespace norvoqel
