"""The demo's status line and summary (tools/migration/progress.py)."""

import io
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["CORVANE_SOURCE_DIR"], "tools", "migration"))
import progress  # noqa: E402


def record(name, progress_value, **extra):
    entry = {"name": name, "start_time": "2026-01-01 00:00:00", "end_time": "", "progress": progress_value,
             "sub_task_id": "sub-1", "err_msg_english": "", "err_msg_chinese": ""}
    entry.update(extra)
    return entry


def body(records, status="syncing", finished=False, speed="", left_time=0, path_progress=0.0, err_log=""):
    return {"migration_source_id": "src-1",
            "task_info": {"finished": finished, "status": status, "speed": speed, "left_time": left_time,
                          "progress": path_progress, "err_log": err_log, "task_id": "task-1",
                          "sub_task": records}}


class HeartbeatViewTest(unittest.TestCase):
    def test_views(self):
        mounted = record("mounting", 1.0)
        cases = [
            (body([], status=""), "waiting       no step yet"),
            (body([record("mounting", 0.0)]),
             "syncing       preparing the destination disks     0.0%"),
            (body([mounted, record("syncing", 0.4733333)], speed="10.50MB/s", left_time=3725, path_progress=0.42),
             "syncing       full copy                          47.3%  path 42.0%  speed 10.50MB/s  left 1h02m"),
            (body([mounted, record("syncing", 0.4)], speed="0.00kB/s", left_time=999999),
             "syncing       full copy                          40.0%  path 0.0%  speed 0.00kB/s  left -"),
            (body([mounted, record("syncing", 1.0), record("booting", 0.0)]),
             "syncing       boot repair                         0.0%"),
            (body([mounted, record("incrementing", 0.5)], status="last_syncing", speed="1.00kB/s", left_time=65,
                  path_progress=0.5),
             "last_syncing  incremental copy                   50.0%  path 50.0%  speed 1.00kB/s  left 1m05s"),
            (body([mounted, record("syncing", 0.2, err_msg_english="rsync failed")], left_time=-3),
             "syncing       full copy                          20.0%  path 0.0%  speed -  left -  error: rsync failed"),
            (body([mounted, record("booting", 1.0)], finished=True),
             "finished      boot repair                         done"),
        ]
        for heartbeat, want in cases:
            with self.subTest(want=want):
                self.assertEqual(progress.heartbeat_view(heartbeat), want)

    def test_only_heartbeats_are_shown_and_unreadable_bodies_say_so(self):
        records = [{"seq": 1, "operation": "register", "body": "{}"},
                   {"seq": 2, "operation": "heartbeat", "body": json.dumps(body([], status=""))},
                   {"seq": 3, "operation": "heartbeat", "body": "{not json"}]
        self.assertEqual(list(progress.heartbeat_views(records)),
                         [(2, "waiting       no step yet"), (3, "(a heartbeat the console could not read)")])


class FollowerTest(unittest.TestCase):
    def test_takes_each_record_once_and_only_whole_lines(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "requests.jsonl")
            follower = progress.RequestsFollower(path)
            self.assertEqual(follower.new_records(), [])
            with open(path, "w") as out:
                out.write('{"seq": 1}\n{"seq"')
            self.assertEqual(follower.new_records(), [{"seq": 1}])
            with open(path, "a") as out:
                out.write(': 2}\n')
            self.assertEqual(follower.new_records(), [{"seq": 2}])
            self.assertEqual(follower.new_records(), [])


class StatusLineTest(unittest.TestCase):
    def test_without_a_terminal_a_line_is_printed_only_when_it_changes(self):
        out = io.StringIO()
        line = progress.StatusLine(out)
        for text in ["a", "a", "b"]:
            line.update(text)
        line.print_above("log line")
        line.update("b")
        line.close()
        self.assertEqual(out.getvalue(), "a\nb\nlog line\n")


class SummaryTest(unittest.TestCase):
    def test_summary(self):
        lines = progress.summary_lines({"copied_bytes": 3 * 1024 ** 3 // 2, "copied_files": 21000,
                                        "duration_s": 1234, "trees_equal": True,
                                        "boot_check": "booted: saw 'CORVANE-BOOT-OK' after 41 s",
                                        "violations": 0, "agent_status": 0})
        self.assertEqual(lines, [
            "== migration summary",
            "   copied:      1.5 GiB in 21000 files",
            "   duration:    20m34s",
            "   trees:       destination equals the source",
            "   boot check:  booted: saw 'CORVANE-BOOT-OK' after 41 s",
            "   protocol:    0 violations recorded by the console",
            "   agent:       ended with status 0",
        ])


if __name__ == "__main__":
    unittest.main()
