"""What a person watching a migration sees: one status line per heartbeat
the console received, and a summary at the end.

The heartbeats are read from the console simulator's requests.jsonl, one
JSON record per request, as the simulator appends them. The status line
shows the agent's current step (the newest sub-task record), how far that
step is, and, while a copy runs, the agent's reported speed and left time.

On a terminal the status line is redrawn in place and other output (the
agent's log) is printed above it; elsewhere a status line is printed only
when what it shows changes, so a log file does not get ten lines a second.

Python 3, standard library only.
"""

import json
import sys

STEP_WORDS = {
    "mounting": "preparing the destination disks",
    "syncing": "full copy",
    "booting": "boot repair",
    "incrementing": "incremental copy",
}


# The left time the agent reports while it has no estimate yet.
NO_ESTIMATE = 999999


def format_left_time(seconds):
    if not isinstance(seconds, (int, float)) or seconds < 0 or seconds == NO_ESTIMATE:
        return "-"
    seconds = int(seconds)
    hours, rest = divmod(seconds, 3600)
    minutes, seconds = divmod(rest, 60)
    if hours:
        return f"{hours}h{minutes:02d}m"
    if minutes:
        return f"{minutes}m{seconds:02d}s"
    return f"{seconds}s"


def format_fraction(value):
    if not isinstance(value, (int, float)):
        return "-"
    return f"{100 * value:5.1f}%"


def heartbeat_view(body):
    """The status line for one heartbeat body (a dict), without a time."""
    info = body.get("task_info") or {}
    records = info.get("sub_task") or []
    status = info.get("status") or "waiting"
    if info.get("finished"):
        status = "finished"
    if not records:
        return f"{status:<12}  no step yet"
    record = records[-1]
    name = record.get("name", "")
    step = STEP_WORDS.get(name, name)
    done = record.get("progress") == 1.0
    parts = [f"{status:<12}", f"{step:<32}", f"{'done':>6}" if done else format_fraction(record.get("progress"))]
    if name in ("syncing", "incrementing") and not done:
        parts.append(f"path {format_fraction(info.get('progress')).strip()}")
        parts.append(f"speed {info.get('speed') or '-'}")
        parts.append(f"left {format_left_time(info.get('left_time'))}")
    error = record.get("err_msg_english") or info.get("err_log")
    if error:
        parts.append(f"error: {error}")
    return "  ".join(parts)


def heartbeat_views(records):
    """Yields (seq, status line) for each heartbeat record of requests.jsonl."""
    for record in records:
        if record.get("operation") != "heartbeat":
            continue
        try:
            body = json.loads(record.get("body") or "")
        except ValueError:
            yield record.get("seq"), "(a heartbeat the console could not read)"
            continue
        if isinstance(body, dict):
            yield record.get("seq"), heartbeat_view(body)


class RequestsFollower:
    """Reads the records appended to a requests.jsonl since the last call.
    A line is taken only once its line feed arrived."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = b""

    def new_records(self):
        try:
            with open(self.path, "rb") as stream:
                stream.seek(self.offset)
                data = stream.read()
        except FileNotFoundError:
            return []
        self.offset += len(data)
        data = self.partial + data
        lines = data.split(b"\n")
        self.partial = lines.pop()
        records = []
        for line in lines:
            try:
                records.append(json.loads(line))
            except ValueError:
                continue
        return records


class StatusLine:
    """One status line at the bottom of OUT, with other lines printed above."""

    def __init__(self, out=sys.stdout):
        self.out = out
        self.tty = out.isatty()
        self.shown = ""
        self.last_printed = ""

    def update(self, text, what=None):
        """Shows TEXT. WHAT (TEXT by default) is what counts as a change:
        without a terminal, TEXT is printed only when WHAT changed."""
        what = text if what is None else what
        self.shown = text
        if self.tty:
            self.out.write("\r\x1b[K" + text)
            self.out.flush()
        elif what != self.last_printed:
            self.out.write(text + "\n")
            self.out.flush()
        self.last_printed = what

    def print_above(self, line):
        if self.tty and self.shown:
            self.out.write("\r\x1b[K" + line + "\n" + self.shown)
        else:
            self.out.write(line + "\n")
        self.out.flush()

    def close(self):
        if self.tty and self.shown:
            self.out.write("\n")
            self.out.flush()
        self.shown = ""


def format_bytes(count):
    value = float(count)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return f"{value:.0f} {unit}" if unit == "B" else f"{value:.1f} {unit}"
        value /= 1024
    return f"{value:.1f} GiB"


def summary_lines(result):
    """The closing summary for a migration's result record (a dict)."""
    lines = ["== migration summary"]
    if "copied_bytes" in result:
        files = result.get("copied_files")
        counted = f" in {files} files" if files is not None else ""
        lines.append(f"   copied:      {format_bytes(result['copied_bytes'])}{counted}")
    if "duration_s" in result:
        lines.append(f"   duration:    {format_left_time(result['duration_s'])}")
    if "trees_equal" in result:
        lines.append("   trees:       " + ("destination equals the source" if result["trees_equal"]
                                          else "DIFFERENCES between source and destination"))
    if "boot_check" in result:
        lines.append(f"   boot check:  {result['boot_check']}")
    if "violations" in result:
        lines.append(f"   protocol:    {result['violations']} violations recorded by the console")
    if "agent_status" in result:
        lines.append(f"   agent:       ended with status {result['agent_status']}")
    return lines


def main(argv):
    """progress.py REQUESTS_JSONL: prints the status line of every heartbeat
    recorded so far (for a finished run)."""
    if len(argv) != 2:
        print("usage: progress.py REQUESTS_JSONL", file=sys.stderr)
        return 2
    follower = RequestsFollower(argv[1])
    for seq, text in heartbeat_views(follower.new_records()):
        print(f"#{seq:<5} {text}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
