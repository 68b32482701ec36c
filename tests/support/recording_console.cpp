/*
 * Replaces the sending of heartbeats with a callback and a canned answer, so a test sees each body
 * and steers the reply through task_metadata.
 */
#include "support/recording_console.h"

#include "norvoqel/heartbeat_request.h"
#include "norvoqel/qel_client_configuration.h"
#include "norvoqel/qel_response.h"

namespace corvane_test {

using Json = nlohmann::ordered_json;

RecordingConsole::RecordingConsole(norvoqel::Clock& clock)
    : norvoqel::AgentClient(norvoqel::QelClientConfiguration{}, clock),
      task_metadata{{"id", "t-1"},          {"subTaskId", "sub-1"},   {"started", true},
                    {"error", false},       {"retry", false},         {"exit", false},
                    {"bwlimit", 0},         {"destIp", "10.0.0.9"},   {"destRootUser", "root"},
                    {"diskToTrans", Json::array()}, {"syncStatus", "syncing"}, {"syncType", "full"}} {}

norvoqel::QelResponse RecordingConsole::heart_beat(const norvoqel::HeartBeatRequest& request) {
  // The callback runs before task_metadata is read, so a test can change the directive in it and
  // have this same heartbeat answered with the change.
  on_heart_beat(request.jsonable());
  norvoqel::QelResponse response;
  response.set("task_metadata", norvoqel::dict_to_python_object(task_metadata));
  return response;
}

}  // namespace corvane_test
