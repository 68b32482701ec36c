/*
 * Stores both keys as byte strings, converting each JSON value once, at construction.
 */
#include "norvoqel/auth/qel_credentials.h"

#include "norvoqel/compat.h"

namespace norvoqel {

QelCredentials::QelCredentials(const Json& access_key, const Json& secret_key)
    : access_key_id(convert_to_bytes(access_key)), secret_access_key(convert_to_bytes(secret_key)) {}

}  // namespace norvoqel
