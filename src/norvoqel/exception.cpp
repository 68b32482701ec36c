/*
 * Formats a server error's report, passing the message, code and request id through printable_text
 * while kind and status go in unchanged.
 */
#include "norvoqel/exception.h"

#include <fmt/format.h>

#include "norvoqel/log_value.h"

namespace norvoqel {

std::string QelServerError::report() const {
  return fmt::format("{}: {} (status {}, code {}, request id {})", kind(), printable_text(what()), status_code,
                     printable_text(code.value_or("None")), printable_text(request_id.value_or("None")));
}

}  // namespace norvoqel
