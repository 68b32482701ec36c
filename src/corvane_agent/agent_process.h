// The whole agent process on a given clock: the process-wide set-up, the
// real seams (host probe, command runner, destination steps) and the one
// Agent in its runtime. Returns the process status. The production entry
// passes the real clock; only test executables pass another.
#pragma once

#include "norvoqel/clock.h"

namespace corvane_agent {

int run_agent_process(norvoqel::Clock& clock);

}  // namespace corvane_agent
