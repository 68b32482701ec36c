// The heartbeat task's loop and its pause.
#include <algorithm>

#include "corvane_agent/agent.h"
#include "corvane_agent/constants.h"

namespace corvane_agent {

void Agent::start_heart_beat(HeartBeat& heart_beat) {
  while (!stop_requested()) {
    heart_beat.heart_beat();
    // Adapted after the request, so the coming pause follows the directive as it stands now.
    refresh_heart_beat_sleep_interval();
    environment_.runtime.sleep(heart_beat_sleep_interval);
  }
}

// Waiting doubles the pause up to the maximum; another status drops it straight back to the
// initial value.
void Agent::refresh_heart_beat_sleep_interval() {
  heart_beat_sleep_interval = directive().sync_status_is(sync_status_waiting)
                                  ? std::min(heart_beat_sleep_interval * 2, HEART_BEAT_MAX_INTERVAL)
                                  : HEART_BEAT_INIT_INTERVAL;
}

}  // namespace corvane_agent
