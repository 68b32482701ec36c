/*
 * Builds a request's Authorization value in two HMAC steps. sign() first makes a prefix from the
 * access key id, the time and the lifetime, and its HMAC under the secret key becomes the signing
 * key. That key then signs the method, path, canonical query and canonical headers, joined with
 * line feeds. Query and header entries are percent-encoded and sorted, so their original order
 * does not change the signature, and a "&" or line feed inside a value cannot be taken for a
 * separator.
 */
#include "norvoqel/auth/qel_v1_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "norvoqel/compat.h"
#include "norvoqel/http/http_headers.h"
#include "norvoqel/log.h"
#include "norvoqel/text_util.h"

namespace norvoqel {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '~' ||
         c == '-' || c == '_';
}

// The encoding of each byte value, built once.
const std::array<std::string, 256>& normalized_char_list() {
  // The index is the byte itself: entry 0x41 is "A" and entry 0x20 is "%20".
  static const std::array<std::string, 256> table = [] {
    std::array<std::string, 256> entries;
    for (int byte = 0; byte < 256; ++byte) {
      const auto c = static_cast<unsigned char>(byte);
      entries[c] = is_unreserved(c) ? std::string(1, static_cast<char>(c)) : fmt::format("%{:02X}", byte);
    }
    return entries;
  }();
  return table;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// Whole entries are compared, not names alone: "a-b=1" comes before "a=1", because "-" (0x2D)
// sorts before "=" (0x3D).
std::string sorted_join(std::vector<std::string> entries, std::string_view separator) {
  std::sort(entries.begin(), entries.end());
  return join(entries, separator);
}

// Returns 64 lower-case hex characters. sign() uses this text, not the 32 raw bytes, as the key of
// its second HMAC.
std::string hmac_sha256_hex(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
       message.size(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Returns a reference to the argument or to a static empty object, so nothing is copied. Null and
// any other value that is not an object count as having no entries.
const Json& object_or_empty(const Json& value) {
  static const Json empty = Json::object();
  return value.is_object() ? value : empty;
}

}  // namespace

std::string get_canonical_time(std::int64_t timestamp) {
  const std::time_t seconds = timestamp == 0 ? std::time(nullptr) : static_cast<std::time_t>(timestamp);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                     utc.tm_hour, utc.tm_min, utc.tm_sec);
}

std::string normalize_string(const Json& value) {
  const auto& table = normalized_char_list();
  std::string out;
  // Where char is signed, a byte such as 0xC3 is negative; without the cast it would index outside
  // the table.
  for (const char c : convert_to_bytes(value)) out += table[static_cast<unsigned char>(c)];
  return out;
}

std::string get_canonical_querystring(const Json& params, bool for_signature) {
  std::vector<std::string> entries;
  for (const auto& [name, value] : object_or_empty(params).items()) {
    if (for_signature && lower_text(name) == "authorization") continue;
    entries.push_back(normalize_string(name) + "=" + (value.is_null() ? "" : normalize_string(value)));
  }
  return sorted_join(std::move(entries), "&");
}

std::string _get_canonical_headers(const Json& headers, const std::vector<std::string>& headers_to_sign) {
  std::set<std::string> names_to_sign;
  for (const auto& name : headers_to_sign) names_to_sign.insert(lower_text(trim_view(name)));
  // An absent list and an empty one both lead here, since sign() turns the absent one into an
  // empty one.
  if (names_to_sign.empty()) names_to_sign = {"host", "content-md5", "content-length", "content-type"};

  std::vector<std::string> entries;
  for (const auto& [raw_name, raw_value] : object_or_empty(headers).items()) {
    const std::string name = lower_text(trim_view(raw_name));
    // Searching from position 0 backwards can match only at the start, so this is a prefix test. A
    // header with the prefix is signed even when `headers_to_sign` does not name it.
    if (name.rfind(QEL_PREFIX, 0) != 0 && names_to_sign.count(name) == 0) continue;
    // Trimming has to come before encoding, which would turn outer spaces into "%20".
    entries.push_back(normalize_string(name) + ":" + normalize_string(trim_view(convert_to_bytes(raw_value))));
  }
  return sorted_join(std::move(entries), "\n");
}

std::string sign(const QelCredentials& credentials, std::string_view http_method, std::string_view path,
                 const Json& headers, const Json& params, std::int64_t timestamp, int expiration_in_seconds,
                 const std::optional<std::vector<std::string>>& headers_to_sign) {
  log::debug("Sign params: {} {} {} {} {} {} {}", http_method, path, headers, params, timestamp, expiration_in_seconds,
             headers_to_sign);
  const std::vector<std::string> names = headers_to_sign.value_or(std::vector<std::string>{});

  // The prefix is both the message of the first HMAC and the visible start of the result, so it is
  // made once: with a timestamp of 0, a second reading of the time could differ by a second.
  const std::string prefix = fmt::format("qel-auth-v1/{}/{}/{}", credentials.access_key_id,
                                         get_canonical_time(timestamp), expiration_in_seconds);
  const std::string signing_key = hmac_sha256_hex(credentials.secret_access_key, prefix);
  const std::string string_to_sign =
      join({std::string(http_method), std::string(path), get_canonical_querystring(params, true),
            _get_canonical_headers(headers, names)},
           "\n");
  const std::string signature = hmac_sha256_hex(signing_key, string_to_sign);
  // When no headers are named, this field is empty and the signature follows a "//"; the default
  // header names are not spelled out.
  const std::string result = prefix + "/" + join(names, ";") + "/" + signature;

  log::debug("string to sign: {} bytes, text: {}", string_to_sign.size(), string_to_sign);
  log::debug("result={}", result);
  return result;
}

}  // namespace norvoqel
