// The base of the console's service clients: holds the effective
// configuration, fixed at construction.
//
// The configuration is an independent copy of DEFAULT_CONFIG with the
// caller's fields laid over it; nothing in the client changes afterwards, so
// one client may be shared by every cooperative task.
#pragma once

#include <optional>
#include <string>

#include "norvoqel/qel_client_configuration.h"

namespace norvoqel {

class QelBaseClient {
 public:
  QelBaseClient(std::string service_id, const std::optional<QelClientConfiguration>& config,
                bool region_supported = true);
  virtual ~QelBaseClient() = default;

  // The configured endpoint when it is not empty; otherwise the default
  // "protocol://service_id.region.domain" (without the region when the
  // client does not support regions).
  std::string _compute_endpoint() const;

  const std::string service_id;
  const bool region_supported;
  const QelClientConfiguration config;
};

}  // namespace norvoqel
