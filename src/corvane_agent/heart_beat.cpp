/*
 * Sends the shared request to the console and turns the answer into the current directive.
 * heart_beat() hands the answer to post_process_heart_beat_res(), which logs it if it changed,
 * stores it in the view and the response holder, then acts on status, retry and exit in that
 * order. The error counter is updated while an answer is processed but tested by the next
 * heart_beat() call, once its request has gone out.
 */
#include "corvane_agent/heart_beat.h"

#include "corvane_agent/constants.h"
#include "corvane_agent/task_status.h"
#include "norvoqel/log.h"
#include "norvoqel/process_exit.h"

namespace corvane_agent {

namespace log = norvoqel::log;

TaskMetadata directive_of_answer(const norvoqel::QelResponse& answer) {
  const auto& record = answer.get("task_metadata");
  if (!record.is_object()) {
    log::warning(
        "the console's answer has no taskMetadata object (task_metadata is {}); every directive field is "
        "taken as absent",
        record.is_null() ? std::string("missing") : std::string("a ") + record.type_name());
  }
  return TaskMetadata::from_record(record);
}

std::string printed_directive(const norvoqel::QelResponse& answer) {
  return norvoqel::print_object(answer.get("task_metadata"));
}

HeartBeat::HeartBeat(norvoqel::HeartBeatRequest& request, HeartBeatResponse& response, norvoqel::Console& client)
    : heart_beat_request(request),
      heart_beat_response(response),
      agent_client(client),
      exit_timeout_max_seconds(EXIT_TIME_OUT_MAX_SECONDS),
      _res_task_metadata_view(std::string(sync_status_init)) {}

void HeartBeat::heart_beat() {
  const auto res = agent_client.heart_beat(heart_beat_request);
  // The count comes from earlier answers: with a limit of 3, the fourth error answer in a row
  // raises it to 4, and the fifth call still sends its request, then throws without processing
  // that answer.
  if (error_task_duration_seconds > exit_timeout_max_seconds) {
    log::info("task in error status till max seconds, exit");
    throw norvoqel::ProcessExit{1};
  }
  post_process_heart_beat_res(res);
}

bool HeartBeat::diff_view_and_res_metadata(const TaskMetadata& answer) const {
  const auto& view = _res_task_metadata_view;
  return answer.sync_status != view.sync_status || answer.error != view.error || answer.retry != view.retry;
}

void HeartBeat::post_process_heart_beat_res(const norvoqel::QelResponse& res) {
  const TaskMetadata answer = directive_of_answer(res);
  if (diff_view_and_res_metadata(answer)) {
    norvoqel::log_heart_beat_req(heart_beat_request.task_info);
    log::info("heartbeat thread res: {}", printed_directive(res));
  }
  // Must follow the comparison above, which would otherwise compare the answer with itself and log
  // nothing.
  _res_task_metadata_view = answer;
  heart_beat_response.set_task_metadata(answer);

  const TaskMetadata& d = heart_beat_response.get_task_metadata();
  error_task_duration_seconds = d.sync_status_is(sync_status_error) ? error_task_duration_seconds + 1 : 0;
  if (d.retry_flag()) {
    log::info("heart beat response get retry flag, res: {}", printed_directive(res));
    auto& task_info = heart_beat_request.task_info;
    task_info.set_finished(false);
    task_info.set_status(d.sync_status.value_or(""));
    task_info.set_task_id(d.id_json());
    task_info.set_err_log("");
    // The answer to this extra request is not processed here, so a retry flag in it cannot start a
    // chain of resends.
    agent_client.heart_beat(heart_beat_request);
  }
  if (d.exit_flag()) {
    log::info("heart beat response get exit flag, res: {}", printed_directive(res));
    throw norvoqel::ProcessExit{1};
  }
}

}  // namespace corvane_agent
