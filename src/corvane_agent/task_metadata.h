// The console's task directive and its one holder.
//
// Every answer of the console carries a directive; the agent keeps exactly
// one TaskMetadata, inside the one HeartBeatResponse, and every answer
// overwrites all twelve fields at once. A field the answer lacked (or sent
// with the wrong JSON type) holds no value; readers treat that as null,
// the value of anything the console did not send.
#pragma once

#include <optional>
#include <string>

#include "norvoqel/json.h"

namespace corvane_agent {

struct TaskMetadata {
  explicit TaskMetadata(std::string sync_status_value = "") : sync_status(std::move(sync_status_value)) {}

  // The directive in an answer (the record under its task_metadata
  // attribute). Mistyped fields are logged as warnings and left absent;
  // a record that is not an object gives a directive with every field absent.
  static TaskMetadata from_record(const norvoqel::Json& record);

  bool error_flag() const { return error.value_or(false); }
  bool retry_flag() const { return retry.value_or(false); }
  bool exit_flag() const { return exit.value_or(false); }
  bool sync_status_is(std::string_view value) const { return sync_status && *sync_status == value; }

  // The id as the task record and the state file carry it: text, or null.
  norvoqel::Json id_json() const { return id ? norvoqel::Json(*id) : norvoqel::Json(); }
  norvoqel::Json sub_task_id_json() const { return sub_task_id ? norvoqel::Json(*sub_task_id) : norvoqel::Json(); }

  std::optional<std::string> id = "";
  std::optional<std::string> sub_task_id = "";
  std::optional<bool> started = false;
  std::optional<bool> error = false;
  std::optional<bool> retry = false;
  std::optional<bool> exit = false;
  std::optional<long long> bwlimit = 0;
  std::optional<std::string> dest_ip = "";
  std::optional<std::string> dest_root_user = "";
  norvoqel::Json disk_to_trans = norvoqel::Json::array();  // handed on unchanged
  std::optional<std::string> sync_status;
  std::optional<std::string> sync_type = "";
};

class HeartBeatResponse {
 public:
  // Copies all twelve fields of `task_metadata`, absent ones included.
  void set_task_metadata(const TaskMetadata& task_metadata) { task_metadata_ = task_metadata; }
  // The held record itself: callers see every later overwrite.
  TaskMetadata& get_task_metadata() { return task_metadata_; }

 private:
  TaskMetadata task_metadata_;
};

}  // namespace corvane_agent
