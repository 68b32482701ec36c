"""What the road reads of `corvane-agent --status`: the parser and the
checks during the copy and after the end."""

import os
import sys
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(os.environ.get("CORVANE_SOURCE_DIR", Path(__file__).parents[2])) / "tools" / "migration"))

import agent_status  # noqa: E402

DURING = """agent: running (pid 812)
source_id: src-road-0001
task_id: task-road-0001
step: syncing
step_since: 2026-12-18 13:20:01
copy_path: /data (path 2 of 4)
copy_progress: 12.5%
copy_speed: 1.02MB/s
copy_time_left: 0:02:11
last_console_contact: 2026-12-18 13:21:40
last_error: none
last_error_at: none
updated: 2026-12-18 13:21:41
status_exit: 0
"""

AFTER = """agent: not running
source_id: src-road-0001
task_id: task-road-0001
step: finished
step_since: 2026-12-18 13:40:01
copy_path: / (path 1 of 4)
copy_progress: 100.0%
copy_speed: 3.10MB/s
copy_time_left: 0:00:00
last_console_contact: 2026-12-18 13:40:02
last_error: none
last_error_at: none
updated: 2026-12-18 13:40:02
"""


def replaced(text, key, value):
    lines = [f"{key}: {value}" if line.startswith(key + ":") else line for line in text.splitlines()]
    return "\n".join(line for line in lines if not line.endswith(": <drop>")) + "\n"


class StatusChecks(unittest.TestCase):
    def test_parse(self):
        fields = agent_status.parse_status("Agent: running (pid 5)\nnot a field\n copy_progress :  50%  \n"
                                           "step: syncing\nstep: booting\nlast-error: none\n")
        self.assertEqual({"agent": "running (pid 5)", "copy_progress": "50%", "step": "syncing",
                          "last_error": "none"}, fields)

    def test_during_copy(self):
        task = "task-road-0001"
        cases = [
            ("sound", DURING, []),
            ("an incremental copy", replaced(DURING, "step", "incrementing"), []),
            ("the agent not running", replaced(DURING, "agent", "not running"),
             ["the agent is not shown running: agent: not running"]),
            ("another task", replaced(DURING, "task_id", "task-other"),
             ["task_id is 'task-other', not 'task-road-0001'"]),
            ("not copying", replaced(DURING, "step", "mounting"), ["step is 'mounting', not a copy"]),
            ("no path", replaced(DURING, "copy_path", "none"), ["no copy path: 'none'"]),
            ("no progress yet", replaced(DURING, "copy_progress", "none"), ["no copy progress: 'none'"]),
            ("no console contact", replaced(DURING, "last_console_contact", "none"), ["no last console contact"]),
            ("no status file", "agent: running (pid 9)\nstatus: none: /opt/corvane-agent holds no corvane-agent.status\n",
             ["task_id is '(no line)', not 'task-road-0001'", "step is '(no line)', not a copy",
              "no copy path: '(no line)'", "no copy progress: '(no line)'", "no last console contact"]),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(want, agent_status.during_copy_problems(agent_status.parse_status(text), task))

    def test_after_end(self):
        task = "task-road-0001"
        cases = [
            ("sound", AFTER, []),
            ("still running", replaced(AFTER, "agent", "running (pid 3)"),
             ["the agent is not shown ended: agent: running (pid 3)"]),
            ("not finished", replaced(AFTER, "step", "incrementing"), ["step is 'incrementing', not 'finished'"]),
            ("an error", replaced(AFTER, "last_error", "rsync error with code: 23"),
             ["an error is shown: rsync error with code: 23"]),
            ("no agent line", replaced(AFTER, "agent", "<drop>"), ["the agent is not shown ended: agent: (no line)"]),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(want, agent_status.after_end_problems(agent_status.parse_status(text), task))


if __name__ == "__main__":
    unittest.main()
