/*
 * Turns the heartbeat record into JSON and log lines. HeartBeatRequest::jsonable nests
 * TaskInfo::jsonable, which calls SubTask::jsonable on each record in list order. Each call builds
 * a new value from the fields as they stand, so a later change shows in the next body, not in one
 * already built. No lock is taken here, so a record must not be changed on another thread while it
 * is being read.
 */
#include "norvoqel/heartbeat_request.h"

#include "norvoqel/local_time.h"
#include "norvoqel/log.h"

namespace norvoqel {

// The two error texts are not parameters: they start empty and are sent as empty strings until
// something sets them.
SubTask::SubTask(std::string name_value, std::string start, std::string end, double progress_value, Json id)
    : name(std::move(name_value)),
      start_time(std::move(start)),
      end_time(std::move(end)),
      progress(progress_value),
      sub_task_id(std::move(id)) {}

Json SubTask::jsonable() const {
  Json out = Json::object();
  out["name"] = name;
  out["start_time"] = start_time;
  out["end_time"] = end_time;
  out["progress"] = progress;
  out["sub_task_id"] = sub_task_id;
  out["err_msg_english"] = err_msg_english;
  out["err_msg_chinese"] = err_msg_chinese;
  return out;
}

void TaskInfo::set_speed_left_time_progress(Json speed_value, Json left_time_value, Json progress_value) {
  speed = std::move(speed_value);
  left_time = std::move(left_time_value);
  progress = std::move(progress_value);
}

Json TaskInfo::jsonable() const {
  // Starting from an array makes a task without records send [] rather than null.
  Json records = Json::array();
  for (const auto& record : sub_task) records.push_back(record->jsonable());
  Json out = Json::object();
  out["finished"] = finished;
  out["status"] = status;
  out["speed"] = speed;
  out["left_time"] = left_time;
  out["progress"] = progress;
  out["err_log"] = err_log;
  out["task_id"] = task_id;
  out["sub_task"] = std::move(records);
  return out;
}

std::shared_ptr<SubTask> HeartBeatRequest::add_sub_task_by_content(const std::string& sub_task_name, Json sub_task_id) {
  // The list and the caller share this record: set_progress(0.5) through the returned pointer
  // shows in the next jsonable.
  auto record = std::make_shared<SubTask>(sub_task_name, local_time_now(), "", 0.0, std::move(sub_task_id));
  task_info.add_sub_task(record);
  return record;
}

Json HeartBeatRequest::jsonable() const {
  Json out = Json::object();
  out["migration_source_id"] = migration_source_id;
  out["task_info"] = task_info.jsonable();
  return out;
}

void log_heart_beat_req(const TaskInfo& task_info) {
  log::info("heartbeat req task_id: {}, finished: {}, status: {}", task_info.task_id, task_info.finished,
            printable_text(task_info.status));
  for (const auto& record : task_info.sub_task) {
    log::info("heartbeat req sub task name: {}, sub_task_id: {}, progress: {}, err_msg_english: {}, err_msg_chinese:{}",
              record->name, record->sub_task_id, record->progress, record->err_msg_english, record->err_msg_chinese);
  }
}

}  // namespace norvoqel
