// The heartbeat body of a full copy in progress, byte for byte as the
// console receives it: migration source "src-0001", task "task-0001" syncing
// at "10.50MB/s" with 1200 s left and 0.42 of the current path done; the
// mount step done ("2024-05-01 10:00:00" to "10:06:12") and the second of
// three paths being copied since "10:06:15", both of sub-task "sub-0001".
#pragma once

namespace corvane_test {

inline constexpr char kExampleHeartbeatBody[] =
    R"({"migration_source_id": "src-0001", "task_info": {"finished": false, "status": "syncing", )"
    R"("speed": "10.50MB/s", "left_time": 1200, "progress": 0.42, "err_log": "", "task_id": "task-0001", )"
    R"("sub_task": [{"name": "mounting", "start_time": "2024-05-01 10:00:00", "end_time": "2024-05-01 10:06:12", )"
    R"("progress": 1.0, "sub_task_id": "sub-0001", "err_msg_english": "", "err_msg_chinese": ""}, )"
    R"({"name": "syncing", "start_time": "2024-05-01 10:06:15", "end_time": "", "progress": 0.47333333333333333, )"
    R"("sub_task_id": "sub-0001", "err_msg_english": "", "err_msg_chinese": ""}]}})";

}  // namespace corvane_test
