"""The migration road's live source: writers that run while the agent copies,
the hooks that stop them before the last pass, and the checks of what the
copy holds.

While the full copy and the first incremental round run, the source churns
files on a data disk (/data/churn) and under /var (/var/lib/road-churn),
writes a log rotated with copytruncate (/var/log/road-app.log) and commits a
numbered row every 100 ms to an SQLite database in WAL mode
(/var/lib/road-db/road.db); each writer is a transient systemd unit. The
agent's before-last-sync hook stops them all and records the database's
highest row; its after-last-sync hook starts the database writer again. The
booted copy prints its database's check on the console (the test-bed init
runs /etc/corvane-testbed/on-boot): it must pass PRAGMA integrity_check and
hold rows 1 to the recorded one, no more, no fewer.

The guest's scripts are in guest/ beside this file. The functions on text
are pure: the road's tests run them without a VM.
"""

import base64
import json
import re
import shlex
import time
from pathlib import Path

GUEST = Path(__file__).resolve().parent / "guest"

# The writers: unit name, command (after the script's path).
CHURN_RATE = 150  # operations a second, in each churned tree
UNITS = [
    ("road-churn-data", ["/usr/local/sbin/road-churn", "/data/churn", str(CHURN_RATE), "/run/road-churn-data.counts"]),
    ("road-churn-var", ["/usr/local/sbin/road-churn", "/var/lib/road-churn", str(CHURN_RATE),
                        "/run/road-churn-var.counts"]),
    ("road-log", ["/usr/local/sbin/road-log", "/var/log/road-app.log"]),
    ("road-db", ["/usr/local/sbin/road-db-writer", "/var/lib/road-db/road.db"]),
]
COUNTS = {"/data": "/run/road-churn-data.counts", "/var": "/run/road-churn-var.counts"}
MIN_RATE = 100  # what each churned tree must have seen, operations a second
DB = "/var/lib/road-db/road.db"
RECORDS = "/run/road-hooks"
ON_BOOT = "/etc/corvane-testbed/on-boot"
COPY_PREFIX = "ROAD-COPY"

# What the tree comparisons leave out while the writers run, as (tree,
# pattern, reason); the database also after the last pass, since the
# after-last-sync hook writes it again (its rows are checked instead).
WHILE_WRITING = "written by the road's live workload while the copy runs"
RUNNING_EXCLUDES = [
    ("/data", "/churn/**", WHILE_WRITING),
    ("/", "/var/lib/road-churn/**", WHILE_WRITING),
    ("/", "/var/log/road-app.log*", WHILE_WRITING),
    ("/", "/var/lib/road-db/**", WHILE_WRITING),
]
AFTER_EXCLUDES = [
    ("/", "/var/lib/road-db/**", "written again by the road's after-last-sync hook; its rows are checked"),
]


def unread_paths(excludes):
    """(tree, find -path pattern from the tree's top) for each of EXCLUDES
    (tree, rsync pattern, reason): what the tree listings must not read
    while the writers run. "/x/**" leaves out x's contents, as in the
    comparison."""
    return [(tree, pattern[:-1] if pattern.endswith("/**") else pattern) for tree, pattern, _ in excludes]


def guest_files(agent_dir):
    """(guest path, mode, local file) of everything the source gets."""
    files = [(f"/usr/local/sbin/{name}", "0755", GUEST / name)
             for name in ("road-churn", "road-log", "road-db-writer", "road-db-report")]
    files += [(f"{agent_dir}/hooks/{name}", "0755", GUEST / name) for name in ("before-last-sync", "after-last-sync")]
    files.append((ON_BOOT, "0755", GUEST / "on-boot"))
    return files


def install_command(path, mode):
    """The shell command that writes its standard input to PATH, owned by
    root with MODE, its directory owned by root and writable by root alone
    (the agent refuses a hook that others could change)."""
    directory = shlex.quote(str(Path(path).parent))
    path = shlex.quote(path)
    return (f"install -d -o root -g root -m 0755 {directory} && cat >{path}.new && "
            f"chown root:root {path}.new && chmod {mode} {path}.new && mv -f {path}.new {path}")


def start_command():
    """Starts every writer as a transient unit."""
    return " && ".join(
        f"systemd-run --quiet --unit={unit}.service " + " ".join(shlex.quote(a) for a in argv)
        for unit, argv in UNITS)


def state_command():
    """Prints each writer's unit state, one "unit state" line each."""
    return "; ".join(f"echo {unit} $(systemctl is-active {unit}.service)" for unit, _ in UNITS)


def parse_counts(text):
    """The rate of a churn's counts line "ops N seconds S": (ops, seconds),
    or None for anything else."""
    found = re.fullmatch(r"ops (\d+) seconds (\d+(?:\.\d+)?)", text.strip())
    return (int(found.group(1)), float(found.group(2))) if found else None


def rate_problems(counts_by_tree, minimum=MIN_RATE):
    """What is wrong with the churn's rates: {tree: counts text}."""
    problems = []
    for tree, text in sorted(counts_by_tree.items()):
        counts = parse_counts(text)
        if counts is None:
            problems.append(f"{tree}: no churn counts ({text.strip()[:80]!r})")
        elif counts[1] <= 0 or counts[0] / counts[1] < minimum:
            problems.append(f"{tree}: {counts[0]} operations in {counts[1]} s, below {minimum} a second")
    return problems


def parse_db_report(text):
    """road-db-report's line as a dict: integrity (text), rows, min, max
    (ints); {"missing": True} for a database that is not there; None when
    TEXT holds no such line."""
    for line in text.splitlines():
        line = line.strip()
        if line == "road-db: missing":
            return {"missing": True}
        found = re.fullmatch(r"road-db: integrity=(\S*) rows=(\d+) min=(\d+) max=(\d+)", line)
        if found:
            return {"integrity": found.group(1), "rows": int(found.group(2)), "min": int(found.group(3)),
                    "max": int(found.group(4))}
    return None


def db_problems(copy, at_hook):
    """What is wrong with the copy's database (a parsed report) against the
    source's at the hook's end: the copy must pass its integrity check and
    hold rows 1 to the hook's last row, each once: every row committed
    before the hook returned and none after."""
    if at_hook is None or at_hook.get("missing") or at_hook.get("integrity") != "ok":
        return [f"the hook recorded no sound database: {at_hook}"]
    last = at_hook["max"]
    if last < 1:
        return ["the source's database had no row when the hook stopped its writer"]
    if copy is None:
        return ["the booted copy printed no database report"]
    if copy.get("missing"):
        return ["the booted copy has no database"]
    problems = []
    if copy["integrity"] != "ok":
        problems.append(f"the copy's database fails its integrity check: {copy['integrity']}")
    if copy["max"] > last:
        problems.append(f"the copy holds rows after the hook's last row {last} (up to {copy['max']})")
    if copy["max"] < last:
        problems.append(f"the copy lacks rows committed before the hook returned ({copy['max']} of {last})")
    if copy["rows"] != copy["max"] or (copy["rows"] and copy["min"] != 1):
        problems.append(f"the copy's rows are not 1 to {copy['max']}: {copy['rows']} rows from {copy['min']}")
    return problems


def hook_calls(text):
    """The hooks' calls as recorded in /run/road-hooks/calls, one line
    "NAME ARGUMENT..." each: [(name, (argument, ...))]."""
    return [(words[0], tuple(words[1:])) for words in (line.split() for line in text.splitlines()) if words]


def copy_lines(console):
    """The lines the booted copy's on-boot script printed on the serial
    console (between its begin and end lines, prefix taken off), or None
    without its end line. A console line ends in CR LF; the kernel's own
    lines may come between."""
    lines, inside = [], False
    for raw in console.splitlines():
        line = raw.rstrip("\r")
        if line == f"{COPY_PREFIX} begin":
            lines, inside = [], True
        elif line == f"{COPY_PREFIX} end" and inside:
            return lines
        elif inside and line.startswith(COPY_PREFIX + " "):
            lines.append(line[len(COPY_PREFIX) + 1:])
    return None


def error_reports(records):
    """The requests that reported the task in error to the console: the
    simulator's records whose task record says "error"."""
    found = []
    for record in records:
        try:
            info = json.loads(record.get("body") or "")["task_info"]
        except (ValueError, KeyError, TypeError):
            continue
        if isinstance(info, dict) and info.get("status") == "error":
            subs = [s for s in info.get("sub_task") or [] if isinstance(s, dict)]
            messages = "; ".join(s.get("err_msg_english") or "" for s in subs if s.get("err_msg_english"))
            found.append(f"#{record.get('seq')} {record.get('operation')}: error" + (f" ({messages})" if messages else ""))
    return found


def install_script(files):
    """One shell script that writes every (path, mode, bytes) of FILES in
    place as install_command does, its contents in base64."""
    parts = ["set -e"]
    for path, mode, data in files:
        encoded = base64.encodebytes(data).decode()
        parts.append(f"base64 -d <<'ROAD_FILE' | {{ {install_command(path, mode)}; }}\n{encoded}ROAD_FILE")
    return "\n".join(parts) + "\n"


class LiveWorkload:
    """The live workload on a road's source: ROAD gives src(command,
    input_bytes=...), say(text) and passed(text)."""

    def __init__(self, road, agent_dir, task_id):
        self.road = road
        self.agent_dir = agent_dir
        self.task_id = task_id
        self.at_hook = None
        self.rates = {}

    def start(self):
        files = [(path, mode, local.read_bytes()) for path, mode, local in guest_files(self.agent_dir)]
        self.road.src("bash -s", input_bytes=install_script(files).encode())
        self.road.src(start_command())
        states = self.road.src(state_command())
        check(all(line.endswith(" active") for line in states.split("\n") if line),
              "the road's writers did not start:\n" + states)
        self.road.say("live workload started on the source: " + ", ".join(unit for unit, _ in UNITS))

    def check_running(self):
        """Checks that every writer still runs, before the last round."""
        states = self.road.src(state_command())
        check(all(line.endswith(" active") for line in states.split("\n") if line),
              "a writer of the road ended before the last round (journalctl -u road-...):\n" + states)

    def after_last_pass(self):
        """Checks, once the last pass ran, that the before hook ran once
        with the task id and stopped every writer, that the churn kept its
        rate, and keeps the database's state at the hook."""
        calls = hook_calls(self.road.src(f"cat {RECORDS}/calls 2>/dev/null || true"))
        befores = [call for call in calls if call[0] == "before-last-sync"]
        check(befores == [("before-last-sync", (self.task_id,))],
              f"before-last-sync did not run once with the task id {self.task_id}: {calls}")
        states = self.road.src(state_command())
        check(not any(line.endswith(" active") for line in states.split("\n")),
              "a writer still runs after the before-last-sync hook:\n" + states)
        self.at_hook = parse_db_report(self.road.src(f"cat {RECORDS}/db-at-hook 2>/dev/null || true"))
        check(self.at_hook and not self.at_hook.get("missing") and self.at_hook["integrity"] == "ok",
              f"the hook recorded no sound database: {self.at_hook}")
        counts = {tree: self.road.src(f"cat {path} 2>/dev/null || true") for tree, path in COUNTS.items()}
        self.rates = {tree: parse_counts(text) for tree, text in counts.items()}
        problems = rate_problems(counts)
        check(not problems, "the churn was too slow: " + "; ".join(problems))
        rates = ", ".join(f"{tree} {ops / seconds:.0f}/s over {seconds:.0f} s"
                          for tree, (ops, seconds) in sorted(self.rates.items()))
        self.road.passed(f"before-last-sync ran once with the task id and stopped the writers (churn {rates}); "
                         f"the database's last row at the hook: {self.at_hook['max']}")

    def after_end(self, timeout=120):
        """Checks that after-last-sync ran once with the task id (it runs
        after the last pass's boot repair)."""
        deadline = time.monotonic() + timeout
        while True:
            calls = hook_calls(self.road.src(f"cat {RECORDS}/calls 2>/dev/null || true"))
            if [c for c in calls if c[0] == "after-last-sync"] or time.monotonic() > deadline:
                break
            time.sleep(3)
        want = [("before-last-sync", (self.task_id,)), ("after-last-sync", (self.task_id, "copied"))]
        check(calls == want, f"the hooks did not run once each, before then after (want {want}): {calls}")
        self.road.passed("after-last-sync ran once, after before-last-sync, with the task id and \"copied\"")

    def check_booted_copy(self, lines):
        """LINES: what the booted copy printed (copy_lines)."""
        copy = parse_db_report("\n".join(line for line in lines if line.startswith("road-db:")))
        problems = db_problems(copy, self.at_hook)
        check(not problems, "the booted copy's database: " + "; ".join(problems))
        self.road.passed(f"the booted copy's database passes its integrity check and holds rows 1 to "
                         f"{self.at_hook['max']}, the last committed before the hook returned, and no later one")


class WorkloadFailure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise WorkloadFailure(message)
