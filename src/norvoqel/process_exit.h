// The one way to end the process: ProcessExit is thrown wherever the agent
// must end with a status; the cooperative runtime carries it out of
// whichever task threw it to main, which exits with `status`.
#pragma once

namespace norvoqel {

// Not derived from std::exception, so no handler for ordinary errors can
// swallow it on its way to main.
struct ProcessExit {
  int status;
};

}  // namespace norvoqel
