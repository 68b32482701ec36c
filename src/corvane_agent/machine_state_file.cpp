/*
 * Builds, reads and updates a JSON document keyed by task id, reporting failures as error Results.
 * A write loads the whole existing document, sets one member and replaces the file through a
 * temporary one beside it. A read parses the file, then checks the entry's shape before handing it
 * out.
 */
#include "corvane_agent/machine_state_file.h"

#include <sys/types.h>

#include <fmt/format.h>

#include "corvane_agent/constants.h"
#include "corvane_agent/utils.h"
#include "norvoqel/file_replacement.h"
#include "norvoqel/file_text.h"

namespace corvane_agent {

using norvoqel::fail;
using norvoqel::Json;
using norvoqel::Result;

namespace {

constexpr mode_t STATE_FILE_MODE = 0644;

bool is_text_or_null(const Json& value) { return value.is_null() || value.is_string(); }

bool is_text_list_or_null(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_string()) return false;
  }
  return true;
}

bool is_text_map_or_null(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_object()) return false;
  for (const auto& [key, element] : value.items()) {
    if (!element.is_string()) return false;
  }
  return true;
}

// A missing key and an explicit null come out the same, which is why the shape checks accept null.
Json member_or_null(const Json& record, std::string_view key) {
  const auto it = record.find(key);
  return it == record.end() ? Json() : *it;
}

Result<Json> parse_document(std::string_view text) {
  auto parsed = norvoqel::parse_json(text);
  if (!parsed) return fail(fmt::format("{} is not valid JSON: {}", LOCAL_MACHINE_STATE_FILE, parsed.error()));
  return std::move(*parsed);
}

}  // namespace

Json machine_state_entry(std::string_view machine_state, const Json& src_to_dest, const Json& data_disk_mount_point,
                         const Json& sub_task_id) {
  Json entry = Json::object();
  entry[MACHINE_STATE] = machine_state;
  entry[SRC_TO_DEST] = src_to_dest.is_null() ? Json::object() : src_to_dest;
  entry[DATA_DISK_MOUNT_POINT] = data_disk_mount_point.is_null() ? Json::array() : data_disk_mount_point;
  // Unlike the map and the list, a null sub-task id stays null in the entry;
  // stored_machine_state() accepts it on the way back.
  entry[SUB_TASK_ID] = sub_task_id;
  return entry;
}

Result<Json> with_task_entry(Json document, const std::string& task_id, Json entry) {
  if (!document.is_object()) {
    return fail(fmt::format("{} holds a {}, not a JSON object", LOCAL_MACHINE_STATE_FILE, document.type_name()));
  }
  // Adds the member when the task is new and overwrites it otherwise. The check above keeps this
  // line from indexing a list or a plain value by key.
  document[task_id] = std::move(entry);
  return document;
}

Result<StoredMachineState> stored_machine_state(const Json& document, const std::string& task_id) {
  if (!document.is_object()) {
    return fail(fmt::format("{} holds a {}, not a JSON object", LOCAL_MACHINE_STATE_FILE, document.type_name()));
  }
  StoredMachineState stored;
  const auto member = document.find(task_id);
  // A task without an entry is a success, not an error: `present` stays false, so callers must
  // test it before using the other fields.
  if (member == document.end()) return stored;
  if (!member->is_object())
    return fail(fmt::format("the entry of task {} is a {}, not an object", task_id, member->type_name()));
  stored.present = true;
  stored.machine_state = member_or_null(*member, MACHINE_STATE);
  stored.src_to_dest = member_or_null(*member, SRC_TO_DEST);
  stored.data_disk_mount_point = member_or_null(*member, DATA_DISK_MOUNT_POINT);
  stored.sub_task_id = member_or_null(*member, SUB_TASK_ID);
  // Any state value is usable: one the rebuild does not name means the
  // mount step finished and the full copy is due.
  const std::pair<std::string_view, bool> checks[] = {
      {SRC_TO_DEST, is_text_map_or_null(stored.src_to_dest)},
      {DATA_DISK_MOUNT_POINT, is_text_list_or_null(stored.data_disk_mount_point)},
      {SUB_TASK_ID, is_text_or_null(stored.sub_task_id)},
  };
  // Reports the first malformed key in the order listed. A map such as {"/data": 5} fails because
  // 5 is not text, while an empty map or list passes.
  for (const auto& [key, well_formed] : checks) {
    if (!well_formed) return fail(fmt::format("the entry of task {} has a malformed {}", task_id, key));
  }
  return stored;
}

Result<Json> read_machine_state_document(const std::filesystem::path& file) {
  std::string text;
  TRY_ASSIGN(text, norvoqel::read_text_file(file, file.filename().string()));
  return parse_document(text);
}

Result<StoredMachineState> read_stored_machine_state(const std::filesystem::path& file, const std::string& task_id) {
  Json document;
  TRY_ASSIGN(document, read_machine_state_document(file));
  return stored_machine_state(document, task_id);
}

Result<void> write_machine_state_entry(const std::filesystem::path& file, const std::string& task_id,
                                       const Json& entry) {
  // A missing file starts from {}. An existing one that cannot be read or parsed ends the write
  // here; starting afresh instead would discard the other tasks' entries.
  Json document = Json::object();
  if (std::filesystem::exists(file)) TRY_ASSIGN(document, read_machine_state_document(file));
  Json updated;
  TRY_ASSIGN(updated, with_task_entry(std::move(document), task_id, entry));
  std::filesystem::path replacement;
  TRY_ASSIGN(replacement, write_replacement(file, norvoqel::write_json_indented(updated, 4)));
  // Until this rename `file` has only been read, so it must stay the last step.
  return commit_replacement(replacement, file);
}

Result<std::filesystem::path> write_replacement(const std::filesystem::path& file, std::string_view text) {
  return norvoqel::write_beside(file, text, STATE_FILE_MODE);
}

Result<void> commit_replacement(const std::filesystem::path& replacement, const std::filesystem::path& file) {
  return norvoqel::rename_into_place(replacement, file, norvoqel::Placement::replace);
}

}  // namespace corvane_agent
