/*
 * Settles a client's configuration once, at construction: the caller's fields go over a copy of
 * DEFAULT_CONFIG, and a default endpoint is built when none was given. The config initialiser
 * reads the members service_id and region_supported, so both must stay declared before config in
 * the class.
 */
#include "norvoqel/qel_base_client.h"

#include <utility>

#include "norvoqel/package.h"

namespace norvoqel {
namespace {

std::string compute_endpoint(const std::string& service_id, bool region_supported,
                             const QelClientConfiguration& config) {
  // An endpoint given as empty text counts as present in effective_configuration and stays empty
  // in config, while this test lets _compute_endpoint fall through to the default form.
  if (config.endpoint && !config.endpoint->empty()) return *config.endpoint;
  const Protocol protocol = config.protocol.value_or(DEFAULT_PROTOCOL);
  std::string endpoint = std::string(protocol.name) + "://" + service_id + ".";
  if (region_supported && config.region && !config.region->region_id_list.empty()) {
    endpoint += config.region->region_id_list.front() + ".";
  }
  return endpoint + DEFAULT_SERVICE_DOMAIN;
}

QelClientConfiguration effective_configuration(const std::string& service_id, bool region_supported,
                                               const std::optional<QelClientConfiguration>& given) {
  QelClientConfiguration merged = DEFAULT_CONFIG;
  if (given) merged.merge_non_none_values(*given);
  if (!merged.endpoint) merged.endpoint = compute_endpoint(service_id, region_supported, merged);
  return merged;
}

}  // namespace

QelBaseClient::QelBaseClient(std::string service_id_value, const std::optional<QelClientConfiguration>& given,
                             bool region_supported_value)
    : service_id(std::move(service_id_value)),
      region_supported(region_supported_value),
      config(effective_configuration(service_id, region_supported, given)) {}

std::string QelBaseClient::_compute_endpoint() const { return compute_endpoint(service_id, region_supported, config); }

}  // namespace norvoqel
