/*
 * Sends the agent's three console requests through one private sender, which adds the shared
 * configuration, the clock, the signer and the response handlers. The two POST requests carry a
 * JSON text as body and no query; the GET carries its argument as a query parameter and no body.
 * Only registration turns an exception into a process exit here.
 */
#include "norvoqel/agent_client.h"

#include <exception>

#include "norvoqel/auth/qel_v1_signer.h"
#include "norvoqel/http/handler.h"
#include "norvoqel/http/http_methods.h"
#include "norvoqel/http/qel_http_client.h"
#include "norvoqel/log.h"
#include "norvoqel/process_exit.h"

namespace norvoqel {
namespace {

// Default arguments are not part of a function's type, so this wrapper gives sign() the
// five-parameter form that is handed to send_request(). The timestamp stays 0, so each call signs
// with the time at which it is made.
std::string sign_with_defaults(const QelCredentials& credentials, std::string_view http_method, std::string_view path,
                               const Json& headers, const Json& params) {
  return sign(credentials, http_method, path, headers, params);
}

}  // namespace

AgentClient::AgentClient(const QelClientConfiguration& config_value, Clock& clock)
    : QelBaseClient("agent_client", config_value), clock_(clock) {}

QelResponse AgentClient::register_migration_source(const Json& migration_request) {
  log::debug("migration request body: {}", migration_request);
  try {
    return _send_request(POST, REGISTER_PATH, write_json(migration_request), nullptr);
  } catch (const std::exception& error) {
    log::error("Register migration source error: {}", error.what());
    throw ProcessExit{1};
  }
}

QelResponse AgentClient::heart_beat(const HeartBeatRequest& heart_beat_request) {
  return _send_request(POST, HEART_BEAT_PATH, write_json(heart_beat_request.jsonable()), nullptr);
}

QelResponse AgentClient::get_remdisk_info(const Json& task_id) {
  const Json params = {{"taskId", task_id}};
  log::info("get_remdisk_info path:{},param={}", REMDISK_INFO_PATH, params);
  return _send_request(GET, REMDISK_INFO_PATH, std::nullopt, params);
}

QelResponse AgentClient::_send_request(const char* http_method, const char* path,
                                       const std::optional<std::string>& body, const Json& params) {
  return send_request(config, clock_, sign_with_defaults, {handler::parse_error, handler::parse_json}, http_method,
                      path, body, nullptr, params);
}

}  // namespace norvoqel
