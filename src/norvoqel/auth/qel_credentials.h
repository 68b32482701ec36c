// The access key pair with which the agent signs its console requests.
//
// Made once at start-up from "ak" and "sk" of the user configuration and
// shared, unchanged, by every request. The secret never leaves this record
// except as an HMAC key: there is no log rendering for it on purpose.
#pragma once

#include <string>

#include "norvoqel/json.h"

namespace norvoqel {

struct QelCredentials {
  // Texts are taken as UTF-8; other values as their text form (a number in
  // decimal).
  QelCredentials(const Json& access_key_id, const Json& secret_access_key);

  std::string access_key_id;
  std::string secret_access_key;
};

}  // namespace norvoqel
