// The heartbeat body's JSON form, byte for byte as the console receives it.
#include "norvoqel/heartbeat_request.h"

#include <gtest/gtest.h>

#include <memory>

#include "norvoqel/json.h"
#include "support/example_heartbeat.h"

namespace norvoqel {
namespace {

// Fields that were not set are still sent, as false, an empty string or an empty list. The
// comparison is on text, so the order of the keys counts as well.
TEST(HeartBeatBody, FreshRequest) {
  HeartBeatRequest request("src-0001");
  EXPECT_EQ(R"({"migration_source_id": "src-0001", "task_info": {"finished": false, "status": "", "speed": "", )"
            R"("left_time": "", "progress": "", "err_log": "", "task_id": "", "sub_task": []}})",
            write_json(request.jsonable()));
}

TEST(HeartBeatBody, ExampleOfASecondPathBeingCopied) {
  HeartBeatRequest request("src-0001");
  TaskInfo& info = request.task_info;
  info.set_status("syncing");
  info.set_speed_left_time_progress("10.50MB/s", 1200, 0.42);
  info.set_task_id("task-0001");
  info.add_sub_task(
      std::make_shared<SubTask>("mounting", "2024-05-01 10:00:00", "2024-05-01 10:06:12", 1.0, "sub-0001"));
  // The progress is (1 + 0.42) / 3, about 0.473: one whole part and 0.42 of the next, out of
  // three.
  info.add_sub_task(std::make_shared<SubTask>("syncing", "2024-05-01 10:06:15", "", (1 + 0.42) / 3, "sub-0001"));
  EXPECT_EQ(corvane_test::kExampleHeartbeatBody, write_json(request.jsonable()));
}

TEST(HeartBeatBody, ErrorReportValues) {
  HeartBeatRequest request("s");
  // The same field is an empty string in a fresh request. The task's values keep the JSON type
  // they are given, so the numbers below are written without quotes.
  request.task_info.set_err_log(true);
  request.task_info.set_task_id(nullptr);
  request.task_info.set_speed_left_time_progress(0, 999999, 0);
  // The returned record is already in the request's list, so what is set through it afterwards
  // appears in the body.
  auto record = request.add_sub_task_by_content("mounting", nullptr);
  record->err_msg_english = "the disk of dest vm in partition format state";
  record->err_msg_chinese = "目的端虚机磁盘处于分区格式化状态";
  record->set_start_time("2024-05-01 10:00:00");
  // A sub task's progress is written as a floating-point number, 1.0 for this 1, while the task's
  // own progress of 0 stays 0.
  record->set_progress(1);
  EXPECT_EQ(
      R"({"migration_source_id": "s", "task_info": {"finished": false, "status": "", "speed": 0, )"
      R"("left_time": 999999, "progress": 0, "err_log": true, "task_id": null, "sub_task": [{"name": "mounting", )"
      R"("start_time": "2024-05-01 10:00:00", "end_time": "", "progress": 1.0, "sub_task_id": null, )"
      R"("err_msg_english": "the disk of dest vm in partition format state", )"
      R"("err_msg_chinese": "\u76ee\u7684\u7aef\u865a\u673a\u78c1\u76d8\u5904\u4e8e\u5206\u533a\u683c\u5f0f\u5316\u72b6\u6001"}]}})",
      write_json(request.jsonable()));
}

}  // namespace
}  // namespace norvoqel
