"""The log filter of the migration view (tools/migration/watch.py)."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.environ["CORVANE_SOURCE_DIR"], "tools", "migration"))
import watch  # noqa: E402


class LogFilterTest(unittest.TestCase):
    def test_heartbeat_lines_dropped_and_repeats_counted(self):
        log = [
            "12/16/2026 22:20:11 PM - INFO - rsync has been stopped",
            "12/16/2026 22:20:11 PM - INFO - rsync has been stopped",
            "12/16/2026 22:20:12 PM - INFO - rsync has been stopped",
            "12/16/2026 22:20:13 PM - INFO - heartbeat req task_id: task-1, finished: False, status: syncing",
            "12/16/2026 22:20:13 PM - INFO - heartbeat req sub task name: mounting, sub_task_id: sub-1, progress: 1.0",
            "12/16/2026 22:20:13 PM - INFO - heartbeat thread res: {id:u'task-1'}",
            "12/16/2026 22:20:13 PM - INFO - rsync has been stopped",
            "12/16/2026 22:20:14 PM - INFO - src /boot to dest: /mnt/datadisk2",
            "rsync: a line of rsync's own",
            "rsync: a line of rsync's own",
        ]
        log_filter = watch.LogFilter()
        shown = [line for raw in log for line in log_filter.feed(raw)] + log_filter.flush()
        self.assertEqual(shown, [
            "12/16/2026 22:20:11 PM - INFO - rsync has been stopped",
            "    (the line above 3 more times)",
            "12/16/2026 22:20:14 PM - INFO - src /boot to dest: /mnt/datadisk2",
            "rsync: a line of rsync's own",
            "rsync: a line of rsync's own",
        ])


if __name__ == "__main__":
    unittest.main()
