// A TCP port on 127.0.0.1 that nothing listened on a moment ago, for a
// server that a test configures or starts later on a fixed port. Another
// process may take it in between: a test that meets a port conflict is
// re-run, not "fixed" here. 0 when no port could be had.
#pragma once

#include <cstdint>

namespace corvane_test {

std::uint16_t free_port();

}  // namespace corvane_test
