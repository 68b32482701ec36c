"""Shows a running migration on a terminal: the agent's log as it grows and,
below it, a status line redrawn at every heartbeat the console receives
(progress.py). Used by migrate.py --watch, which runs the road.

The agent's heartbeat lines are left out of the log shown (the status line
says the same), and a log message repeated with only its time changed is
shown once with a count, so a copy held for a while does not flood the
screen.

Python 3, standard library only.
"""

import re
import subprocess
import threading
import time

import progress

# "12/16/2026 22:20:13 PM - INFO - message"
LOG_TIME = re.compile(r"^\d\d/\d\d/\d{4} \d\d:\d\d:\d\d [AP]M - ")
HEARTBEAT_LINES = (" - INFO - heartbeat req ", " - INFO - heartbeat thread res: ", " - INFO - heartbeat req:")


def end_process(process, grace_s=10):
    """Ends PROCESS if it still runs: SIGTERM, SIGKILL after GRACE_S seconds;
    reaps it."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace_s)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class LogFilter:
    """Turns the agent's log lines into the lines shown."""

    def __init__(self):
        self.last_message = None
        self.repeats = 0

    def feed(self, line):
        """Returns the lines to show for LINE (none, one or two)."""
        if any(marker in line for marker in HEARTBEAT_LINES):
            return []
        message = LOG_TIME.sub("", line)
        if message == self.last_message and LOG_TIME.match(line):
            self.repeats += 1
            return []
        shown = self.flush()
        self.last_message = message if LOG_TIME.match(line) else None
        return shown + [line]

    def flush(self):
        """The count of repeats not shown yet, as a line."""
        if not self.repeats:
            return []
        count, self.repeats = self.repeats, 0
        return [f"    (the line above {count} more times)"]


class Watcher:
    """Follows REQUESTS (the simulator's requests.jsonl) and, once
    follow_log() is called, the output of a command that prints the agent's
    log as it grows. Every output goes through one status line; say()
    prints the driver's own lines above it. Threads: one per followed
    source; all printing under one lock."""

    def __init__(self, requests_path, out=None):
        self.line = progress.StatusLine(out) if out else progress.StatusLine()
        self.lock = threading.Lock()
        self.follower = progress.RequestsFollower(requests_path)
        self.stopping = threading.Event()
        self.threads = []
        self.log_process = None
        self.heartbeats = 0
        self._start(self._follow_requests)

    def _start(self, target, *args):
        thread = threading.Thread(target=target, args=args, daemon=True)
        thread.start()
        self.threads.append(thread)

    def say(self, text):
        with self.lock:
            self.line.print_above(text)

    def follow_log(self, argv):
        """Starts ARGV (for example an ssh running `tail -F` on the log) and
        shows what it prints. Replaces an earlier log command."""
        self._end_log_process()
        self.log_process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                            stderr=subprocess.DEVNULL)
        self._start(self._follow_log, self.log_process)

    def _follow_log(self, process):
        log_filter = LogFilter()
        for raw in process.stdout:
            for line in log_filter.feed(raw.decode(errors="replace").rstrip("\n")):
                self.say(line)
        for line in log_filter.flush():
            self.say(line)

    def _follow_requests(self):
        while not self.stopping.is_set():
            for seq, text in progress.heartbeat_views(self.follower.new_records()):
                self.heartbeats += 1
                with self.lock:
                    self.line.update(f"[heartbeat {seq:>5}] {text}", what=text)
            self.stopping.wait(0.2)

    def _end_log_process(self):
        if self.log_process:
            end_process(self.log_process)

    def stop(self):
        """Shows what is still unread, ends the followers and the log command."""
        time.sleep(0.5)
        self.stopping.set()
        self._end_log_process()
        for thread in self.threads:
            thread.join(10)
        with self.lock:
            self.line.close()
