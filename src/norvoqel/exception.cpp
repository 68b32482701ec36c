#include "norvoqel/exception.h"

#include <fmt/format.h>

namespace norvoqel {

std::string QelServerError::report() const {
  return fmt::format("{}: {} (status {}, code {}, request id {})", kind(), what(), status_code, code.value_or("None"),
                     request_id.value_or("None"));
}

}  // namespace norvoqel
