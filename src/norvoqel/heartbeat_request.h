// The heartbeat body: the migration source id and one task record with its
// sub-task records, exactly as the console receives it.
//
// The process holds one HeartBeatRequest, changed in place by the main task
// and the heartbeat task; whatever it holds when a request is sent is what
// the console sees. Only the main task adds or removes sub-task records.
// Sub-task records are shared: a step keeps its record and updates it while
// the record stays in the list.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "norvoqel/json.h"

namespace norvoqel {

struct SubTask {
  SubTask(std::string name, std::string start_time = "", std::string end_time = "", double progress = 0.0,
          Json sub_task_id = "");

  void set_sub_task_id(Json id) { sub_task_id = std::move(id); }
  void set_start_time(std::string time) { start_time = std::move(time); }
  void set_end_time(std::string time) { end_time = std::move(time); }
  void set_progress(double value) { progress = value; }
  Json jsonable() const;

  std::string name;
  std::string start_time;
  std::string end_time;
  double progress;
  Json sub_task_id;  // text, or null when the directive had none
  std::string err_msg_english;
  std::string err_msg_chinese;
};

struct TaskInfo {
  void set_task_id(Json id) { task_id = std::move(id); }
  void set_status(std::string value) { status = std::move(value); }
  void set_finished(bool value) { finished = value; }
  // The empty text, or the boolean true after an error report.
  void set_err_log(Json value) { err_log = std::move(value); }
  void set_speed_left_time_progress(Json speed_value, Json left_time_value, Json progress_value);
  void add_sub_task(std::shared_ptr<SubTask> record) { sub_task.push_back(std::move(record)); }
  Json jsonable() const;

  bool finished = false;
  std::string status;
  Json speed = "";      // rsync's speed text, or the number 0 before the first progress line
  Json left_time = "";  // whole seconds, 999999 without an estimate
  Json progress = "";   // fraction of the current transfer
  Json err_log = "";
  Json task_id = "";  // text, or null when the directive had no id
  std::vector<std::shared_ptr<SubTask>> sub_task;
};

struct HeartBeatRequest {
  explicit HeartBeatRequest(std::string id) : migration_source_id(std::move(id)) {}

  // Appends a record with progress 0.0, no end time and the local time now
  // as its start, and returns it.
  std::shared_ptr<SubTask> add_sub_task_by_content(const std::string& sub_task_name, Json sub_task_id = "");
  Json jsonable() const;

  std::string migration_source_id;
  TaskInfo task_info;
};

// "heartbeat req task_id: ..." and one line per sub-task record.
void log_heart_beat_req(const TaskInfo& task_info);

}  // namespace norvoqel
