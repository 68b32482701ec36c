#include "corvane_agent/task_metadata.h"

#include "norvoqel/log.h"

namespace corvane_agent {
namespace {

using norvoqel::Json;

const char* json_type_name(const Json& value) { return value.type_name(); }

void warn_mistyped(std::string_view field, const Json& value, std::string_view expected) {
  norvoqel::log::warning("task directive field {} is a {}, expected a {}; treated as absent", field,
                         json_type_name(value), expected);
}

std::optional<std::string> text_field(const Json& record, const char* field) {
  const auto it = record.find(field);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  warn_mistyped(field, *it, "string");
  return std::nullopt;
}

std::optional<bool> flag_field(const Json& record, const char* field) {
  const auto it = record.find(field);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_boolean()) return it->get<bool>();
  warn_mistyped(field, *it, "boolean");
  return std::nullopt;
}

std::optional<long long> integer_field(const Json& record, const char* field) {
  const auto it = record.find(field);
  if (it == record.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer()) return it->get<long long>();
  warn_mistyped(field, *it, "integer");
  return std::nullopt;
}

}  // namespace

TaskMetadata TaskMetadata::from_record(const Json& record) {
  TaskMetadata d;
  if (!record.is_object()) {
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
  d.bwlimit = integer_field(record, "bwlimit");
  d.dest_ip = text_field(record, "dest_ip");
  d.dest_root_user = text_field(record, "dest_root_user");
  const auto disks = record.find("disk_to_trans");
  d.disk_to_trans = disks == record.end() ? Json() : *disks;
  d.retry = flag_field(record, "retry");
  d.sync_status = text_field(record, "sync_status");
  d.sync_type = text_field(record, "sync_type");
  d.exit = flag_field(record, "exit");
  return d;
}

}  // namespace corvane_agent
