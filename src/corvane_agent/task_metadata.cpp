/*
 * Turns the console's JSON directive into a TaskMetadata. The three field readers share one rule:
 * a missing or null field is silently absent, a value of the wrong type is absent after a warning,
 * and nothing is thrown for either. from_record applies them field by field, so one bad field does
 * not cost the others.
 */
#include "corvane_agent/task_metadata.h"

#include <climits>

#include "norvoqel/log.h"

namespace corvane_agent {
namespace {

using norvoqel::Json;

const char* json_type_name(const Json& value) { return value.type_name(); }

// `expected` names the accepted values with their article: "a string".
void warn_mistyped(std::string_view field, const Json& value, std::string_view expected) {
  norvoqel::log::warning("task directive field {} is a {}, expected {}; treated as absent", field,
                         json_type_name(value), expected);
}

std::optional<std::string> text_field(const Json& record, const char* field) {
  const auto it = record.find(field);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  warn_mistyped(field, *it, "a string");
  return std::nullopt;
}

std::optional<bool> flag_field(const Json& record, const char* field) {
  const auto it = record.find(field);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  warn_mistyped(field, *it, "a boolean");
  return std::nullopt;
}

// A whole number from 0 up to the largest long long; a negative, larger
// or fractional number is as mistyped as a text.
std::optional<long long> count_field(const Json& record, const char* field) {
  const auto it = record.find(field);
  if (it == record.end() || it->is_null()) return std::nullopt;
  // The JSON parser stores a non-negative whole number as unsigned, so this is the usual branch. A
  // fraction, even 5.0, is stored as a float; both pointers are then null and the warning follows.
  const auto* whole = it->get_ptr<const Json::number_unsigned_t*>();
  if (whole && *whole <= static_cast<Json::number_unsigned_t>(LLONG_MAX)) return static_cast<long long>(*whole);
  const auto* signed_whole = it->get_ptr<const Json::number_integer_t*>();
  // Takes whole numbers stored as signed. The library also hands out this pointer for unsigned
  // values; one above LLONG_MAX has its top bit set, reads as negative here and so still ends in
  // the warning.
  if (signed_whole && *signed_whole >= 0) return *signed_whole;
  warn_mistyped(field, *it, "an integer from 0 to " + std::to_string(LLONG_MAX));
  return std::nullopt;
}

}  // namespace

TaskMetadata TaskMetadata::from_record(const Json& record) {
  TaskMetadata d;
  if (!record.is_object()) {
    // A fresh TaskMetadata holds empty texts, false and 0, not absent values, so each field has to
    // be cleared by hand. A field added to the struct needs clearing here and reading below.
    d.id = d.sub_task_id = d.dest_ip = d.dest_root_user = d.sync_status = d.sync_type = std::nullopt;
    d.started = d.error = d.retry = d.exit = std::nullopt;
    d.bwlimit = std::nullopt;
    d.disk_to_trans = Json();
    return d;
  }
  d.id = text_field(record, "id");
  d.sub_task_id = text_field(record, "sub_task_id");
  d.started = flag_field(record, "started");
  d.error = flag_field(record, "error");
  d.bwlimit = count_field(record, "bwlimit");
  d.dest_ip = text_field(record, "dest_ip");
  d.dest_root_user = text_field(record, "dest_root_user");
  const auto disks = record.find("disk_to_trans");
  // Taken over with whatever JSON type it has, without a warning. A missing field gives null, not
  // the empty array of a fresh TaskMetadata.
  d.disk_to_trans = disks == record.end() ? Json() : *disks;
  d.retry = flag_field(record, "retry");
  d.sync_status = text_field(record, "sync_status");
  d.sync_type = text_field(record, "sync_type");
  d.exit = flag_field(record, "exit");
  return d;
}

}  // namespace corvane_agent
