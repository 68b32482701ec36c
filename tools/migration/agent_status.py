"""What `corvane-agent --status` prints, read by the migration road.

The agent prints "key: value" lines: first "agent: running (pid N)" or
"agent: not running", then its status file's fields (task_id, step,
copy_path, copy_progress, ...), "none" for a value it does not know. The
parser takes any such lines (unknown keys kept, other lines ignored); the
checks name only the fields the road relies on.
"""

import re

NONE = "none"


def parse_status(text):
    """{key: value} of the "key: value" lines of TEXT (keys lower-cased,
    values stripped; the first of a repeated key wins)."""
    fields = {}
    for line in text.splitlines():
        found = re.match(r"\s*([A-Za-z][A-Za-z0-9_ -]*?)\s*:\s*(.*?)\s*$", line)
        if found:
            fields.setdefault(found.group(1).lower().replace(" ", "_").replace("-", "_"), found.group(2))
    return fields


def known(fields, key):
    value = fields.get(key, "")
    return value != "" and value.lower() != NONE


def running(fields):
    """True, False, or None when the output does not say."""
    agent = fields.get("agent", "").lower()
    if agent.startswith("running"):
        return True
    if agent.startswith("not running"):
        return False
    return None


def during_copy_problems(fields, task_id):
    """What is wrong with the status read while the agent copies."""
    problems = []
    if running(fields) is not True:
        problems.append(f"the agent is not shown running: agent: {fields.get('agent', '(no line)')}")
    if fields.get("task_id") != task_id:
        problems.append(f"task_id is {fields.get('task_id', '(no line)')!r}, not {task_id!r}")
    if fields.get("step") not in ("syncing", "incrementing"):
        problems.append(f"step is {fields.get('step', '(no line)')!r}, not a copy")
    if not known(fields, "copy_path"):
        problems.append(f"no copy path: {fields.get('copy_path', '(no line)')!r}")
    if not re.fullmatch(r"\d+(\.\d+)?\s*%", fields.get("copy_progress", "")):
        problems.append(f"no copy progress: {fields.get('copy_progress', '(no line)')!r}")
    if not known(fields, "last_console_contact"):
        problems.append("no last console contact")
    return problems


def after_end_problems(fields, task_id):
    """What is wrong with the status read after the agent finished the task."""
    problems = []
    if running(fields) is not False:
        problems.append(f"the agent is not shown ended: agent: {fields.get('agent', '(no line)')}")
    if fields.get("task_id") != task_id:
        problems.append(f"task_id is {fields.get('task_id', '(no line)')!r}, not {task_id!r}")
    if fields.get("step") != "finished":
        problems.append(f"step is {fields.get('step', '(no line)')!r}, not 'finished'")
    if known(fields, "last_error"):
        problems.append(f"an error is shown: {fields['last_error']}")
    return problems
