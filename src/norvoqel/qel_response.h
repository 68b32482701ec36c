// The console's answers as records: every JSON object becomes an attribute
// bag (Expando) whose names are the object's keys in snake_case, and an
// attribute the console did not send reads as null instead of failing.
//
// Records are held as Json objects with normalised keys, in the order the
// keys arrived; print_object (log_value.h) renders them for the log.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "norvoqel/json.h"
#include "norvoqel/log_value.h"

namespace norvoqel {

// camelCase to snake_case: taskMetadata -> task_metadata, IPAddress ->
// ip_address, sha256 -> sha_256; "eTag" -> "etag".
std::string pythonize_name(std::string_view name);

// Normalises the keys of every object in `value`, at any depth and inside
// arrays; of two keys that normalise alike, the later one's value wins.
Json dict_to_python_object(const Json& value);

// An attribute bag. Copies are independent.
class Expando {
 public:
  Expando() : attributes_(Json::object()) {}
  // REQUIRES: `attributes` is an object or null; keys are used as given.
  explicit Expando(Json attributes);

  // The attribute's value, or null when it is not set.
  const Json& get(std::string_view name) const;
  const Json& attributes() const { return attributes_; }

 private:
  Json attributes_;
};

// One answer of the console: `metadata` from the response headers, then one
// attribute per top-level key of the JSON body.
class QelResponse {
 public:
  QelResponse();

  const Json& get(std::string_view name) const;
  void set(const std::string& name, Json value);
  Expando metadata() const { return Expando(get("metadata")); }
  // `headers` are lower-cased name/value pairs; for a repeated name the
  // last value wins.
  void set_metadata_from_headers(const std::vector<std::pair<std::string, std::string>>& headers);
  const Json& attributes() const { return attributes_; }

 private:
  Json attributes_;
};

// The record form of log_value.h.
std::string print_object(const Expando& record);
std::string print_object(const QelResponse& response);

inline std::string log_text(const Expando& record) { return print_object(record); }
inline std::string log_text(const QelResponse& response) { return print_object(response); }

}  // namespace norvoqel
