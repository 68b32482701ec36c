// A console double for the steps that send heartbeats on their own (the
// mount step): every heartbeat body goes to `on_heart_beat`, and each is
// answered with `task_metadata`, a "syncing" directive unless a test
// changes it. Needs no agent around it.
#pragma once

#include <functional>

#include "norvoqel/agent_client.h"
#include "norvoqel/json.h"

namespace corvane_test {

class RecordingConsole : public norvoqel::AgentClient {
 public:
  explicit RecordingConsole(norvoqel::Clock& clock);

  norvoqel::QelResponse heart_beat(const norvoqel::HeartBeatRequest& request) override;

  std::function<void(const nlohmann::ordered_json& body)> on_heart_beat = [](const nlohmann::ordered_json&) {};
  // In the console's own spelling (camelCase keys).
  nlohmann::ordered_json task_metadata;
};

}  // namespace corvane_test
