#!/usr/bin/env python3
"""The whole migration road between two test-bed VMs.

A source VM (the test-bed system on an MBR system disk with /boot and /, and
three data disks made here from generated trees, booted with systemd)
installs the agent from the build's .deb and runs it as the packaged
service, with the scaled test build in the packaged binary's place; a
destination VM offers the disks the console plans. The console simulator runs on the host; the source
reaches it at 10.0.2.100:8080 and the destination's ssh at 10.0.2.101:22
through qemu's guest forwards. This driver plays the console: it replaces the
simulator's scenario as the heartbeats show the agent's progress, authorizes
the agent's key on the destination as the console would, interrupts the
agent where asked, and in the end compares the copied trees with the
source's and boots the destination's disks alone.

Roads:
  full         registration, "syncing" (full) to the finished report and
               status 0; with --interruptions, during the copy: SIGKILL of
               the agent and `systemctl restart`, which resumes from the
               state file, "stop" then "syncing" (rsync suspended and
               resumed), `systemctl stop` (SIGTERM: rsync ended, status 0,
               no restart) and `systemctl start`, a short refusal of the
               console within the retry policy, and a long one that ends the
               agent with status 1, after which systemd starts it again.
  incremental  "syncing" (incremental): the first round, changes on the
               source, a new sub-task id, the destination equal again, the
               completed sub-task id again (nothing repeated), then
               "sync_finished" and status 0.
               With --live-workload (live_workload.py): writers churn files,
               rotate a log and commit database rows on the source during
               the full copy and the first round; the last round is
               "last_syncing", before which the agent's before-last-sync
               hook stops them; the hooks, `corvane-agent --status` during
               the copy and after the end, the absence of error reports and
               the booted copy's database are checked. With --corpus
               (road_corpus.py): the fidelity corpus on /data and under /,
               changed before the last round, compared on the booted copy.
  shapes       a Debian 11 source with LVM, RAID1, logical partitions and
               whole-disk XFS (shapes_road.py): the full copy, the copy's
               fstab, its disks booted alone with everything mounted.

Usage: migrate.py --road full|incremental|shapes --build BUILD_DIR
                  --scaled-agent FILE --state-dir DIR [options]
The .deb is BUILD_DIR/packages/corvane-agent_*_amd64.deb unless --deb names
one (`cmake --build BUILD_DIR --target package` makes it).
Prints the state directory's path first; the simulator's records are in
DIR/sim/requests.jsonl while the road runs. Writes DIR/result.json and ends
with status 0 when every check passed, 1 otherwise.
"""

import argparse
import concurrent.futures
import fnmatch
import importlib
import json
import os
import random
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import agent_status
import live_workload
import progress
import road_corpus
import watch

HERE = Path(__file__).resolve().parent
TOOLS = HERE.parent
VM_SH = TOOLS / "vm" / "vm.sh"
BOOT_CHECK = TOOLS / "vm" / "boot-check.sh"
BUILD_IMAGE = TOOLS / "vm" / "build-image.sh"
CONSOLE_SIM = TOOLS / "console_sim" / "console_sim.py"

SOURCE_ADDR = "127.0.0.6"
DEST_ADDR = "127.0.0.7"
CONSOLE_IN_GUEST = "10.0.2.100:8080"
DEST_IN_GUEST = "10.0.2.101"
AGENT_DIR = "/opt/corvane-agent"
AGENT_UNIT = "corvane-agent.service"
# The scaled test build reads its clock factor from the unit's environment:
# the packaged unit starts it unchanged.
TEST_CLOCK_DROPIN = "/etc/systemd/system/corvane-agent.service.d/test-clock.conf"
# Libraries the agent links that a Debian 12 system does not have without
# it: the source's image must not hold them, the bundle brings its own.
AGENT_ONLY_LIBRARIES = r"libcurl\.so|libfmt\.so|libboost_context|libnghttp2\.so"
# The unit's pause before it starts a failed agent again.
RESTART_SEC = 60
# With --live-workload: the packaged binary, which `--status` runs (the
# scaled build in its place answers no options).
PACKAGED_BINARY = AGENT_DIR + "/lib/corvane-agent.packaged"
TASK_ID = "task-road-0001"
AK, SK = "road-ak", "road-sk"
MIB = 1 << 20
GIB = 1 << 30

# The destination: a data disk matched by serial, the system disk and a data
# disk matched by size, and an NVMe disk (matched by size: its serial is the
# controller's) with a spare partition.
DEST_DISKS = ["vdb:1G:vol-road1", "vdc:3G", "vdd:768M"]
DEST_NVME = ["512M:nvme-road"]
VOLUMES = [
    {"volumeId": "vol-road1", "size": GIB, "fileSystem": "ext4", "mountPoint": "/data", "partitions": []},
    {"volumeId": "", "size": 3 * GIB, "fileSystem": "", "mountPoint": "",
     "partitions": [{"partSize": 300 * MIB, "fileSystem": "ext4", "mountPoint": "/boot"},
                    {"partSize": 2560 * MIB, "fileSystem": "ext4", "mountPoint": "/"}]},
    {"volumeId": "", "size": 768 * MIB, "fileSystem": "ext4", "mountPoint": "/srv", "partitions": []},
    {"volumeId": None, "size": 512 * MIB, "fileSystem": "", "mountPoint": "",
     "partitions": [{"partSize": 100 * MIB, "fileSystem": "", "mountPoint": ""},
                    {"partSize": 400 * MIB, "fileSystem": "ext4", "mountPoint": "/opt/app"}]},
]
# The destination's disk images, the system disk first (for the boot check).
DEST_BOOT_IMAGES = ["disk-vdc.img", "disk-vdb.img", "disk-vdd.img", "disk-nvme0n1.img"]

# The source's data disks: device, label (the source's fstab mounts them by
# label), mount point, image size in MiB.
SOURCE_DATA_DISKS = [("vdb", "corvane-data", "/data", 512), ("vdc", "corvane-srv", "/srv", 64),
                     ("vdd", "corvane-app", "/opt/app", 64)]

# The source's ssh configuration for the destination with --share-ssh (the
# default): one connection, opened by the agent's first ssh, scp or rsync and
# kept for the whole road, carries every later one. The server alive probes
# end the master within half a minute should the destination go away.
SSH_SHARING_CONFIG = f"""# Written by the test bed's migration road (tools/migration/migrate.py).
Host {DEST_IN_GUEST}
    ControlMaster auto
    ControlPath /run/corvane-testbed-ssh-%C
    ControlPersist 2h
    ServerAliveInterval 10
    ServerAliveCountMax 3
"""

# What the comparison of a copied tree leaves out besides the default exclude
# list, as (tree, pattern, reason); patterns are anchored at the tree's top.
REPAIRED = "rewritten in the copy by the boot repair"
COMPARE_EXCLUDES = [
    ("/", AGENT_DIR, "the agent's working directory, which the copy leaves out"),
    ("/", AGENT_DIR + "/**", "the agent's working directory, which the copy leaves out"),
    ("/", "/etc/fstab", REPAIRED + " (the new file systems' UUIDs)"),
    ("/", "/etc/default/grub", REPAIRED + " (a pinned root= dropped)"),
    ("/", "/etc/initramfs-tools/modules", REPAIRED + " (the cloud VM's disk drivers)"),
    ("/", "/var/lib/initramfs-tools/**", "update-initramfs's records of the rebuilt initramfs"),
    ("/boot", "/grub", REPAIRED + " (grub-install and grub-mkconfig)"),
    ("/boot", "/grub/**", REPAIRED + " (grub-install and grub-mkconfig)"),
    ("/boot", "/initrd.img-*", REPAIRED + " (the initramfs is rebuilt)"),
]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def load_average():
    """The host's load averages (1, 5, 15 minutes) as "a b c"."""
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


class StepClock:
    """When the agent's steps ran, by the wall clock of the heartbeats that
    report them: a step (its sub-task name and id) starts with the first
    heartbeat that names it and ends with the first that reports it done.
    The registration is the first "register" request."""

    def __init__(self):
        self.registered = None
        self.steps = {}  # (name, sub_task_id) -> {"start": wall, "end": wall or None}

    def observe(self, record):
        if record.get("operation") == "register" and self.registered is None:
            self.registered = record["wall"]
        if record.get("operation") != "heartbeat":
            return
        try:
            records = json.loads(record["body"])["task_info"]["sub_task"] or []
        except (ValueError, KeyError, TypeError):
            return
        for sub in records:
            key = (sub.get("name", ""), str(sub.get("sub_task_id", "")))
            step = self.steps.setdefault(key, {"start": record["wall"], "end": None})
            if step["end"] is None and sub.get("progress") == 1.0:
                step["end"] = record["wall"]

    def table(self, since):
        """The steps in the order they started, as dicts with times in
        seconds from SINCE (a wall-clock time)."""
        rows = []
        if self.registered is not None:
            rows.append({"step": "registration", "sub_task_id": "", "at_s": round(self.registered - since, 1),
                         "s": None})
        for (name, sub_id), step in sorted(self.steps.items(), key=lambda item: item[1]["start"]):
            end = step["end"]
            rows.append({"step": progress.STEP_WORDS.get(name, name), "sub_task_id": sub_id,
                         "at_s": round(step["start"] - since, 1),
                         "s": round(end - step["start"], 1) if end is not None else None})
        return rows


class Simulator:
    """The console simulator on the host, reached by the source through a forward."""

    def __init__(self, state_dir):
        self.dir = state_dir / "sim"
        # A run of its own: an earlier run's records (its registration and
        # key among them) must not be read as this one's.
        shutil.rmtree(self.dir, ignore_errors=True)
        self.dir.mkdir(parents=True)
        self.log = state_dir / "sim.log"
        self.process = None
        self.follower = progress.RequestsFollower(self.dir / "requests.jsonl")
        self.records = []
        self.steps = StepClock()

    def start(self, scenario):
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        path = self.dir.parent / "scenario-start.json"
        path.write_text(json.dumps(scenario))
        self.process = subprocess.Popen(
            [sys.executable, str(CONSOLE_SIM), "--scenario", str(path), "--state-dir", str(self.dir),
             "--port", str(self.port), "--expect-host", CONSOLE_IN_GUEST],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=open(self.log, "w"))
        for _ in range(100):
            if (self.dir / "port").exists():
                return
            check(self.process.poll() is None, "the console simulator did not start: " + self.log.read_text())
            time.sleep(0.1)
        raise Failure("the console simulator did not start")

    def stop(self):
        if self.process:
            watch.end_process(self.process)

    def _admin(self, path, body):
        data = json.dumps(body).encode()
        with socket.socket(socket.AF_UNIX) as sock:
            sock.settimeout(30)
            sock.connect(str(self.dir / "admin.sock"))
            sock.sendall(b"POST %s HTTP/1.1\r\nHost: sim\r\nContent-Type: application/json\r\n"
                         b"Content-Length: %d\r\nConnection: close\r\n\r\n%s" % (path.encode(), len(data), data))
            answer = b""
            while chunk := sock.recv(65536):
                answer += chunk
        check(answer.split(b" ", 2)[1] == b"200", f"simulator {path}: {answer[:300]!r}")

    def set_scenario(self, scenario):
        self._admin("/_sim/scenario", scenario)

    def refuse(self, for_ms):
        self._admin("/_sim/refuse", {"for_ms": for_ms})

    def new_records(self):
        """The records that arrived since the last call."""
        fresh = self.follower.new_records()
        self.records.extend(fresh)
        for record in fresh:
            self.steps.observe(record)
        return fresh

    def violations(self):
        self.new_records()
        return [f"#{r['seq']} {r['operation']}: {v}" for r in self.records for v in r["violations"]]


def task_metadata(status, sub_task_id, sync_type):
    return {"id": TASK_ID, "subTaskId": sub_task_id, "started": status != "waiting", "error": False,
            "retry": False, "exit": False, "bwlimit": 0, "destIp": DEST_IN_GUEST, "destRootUser": "root",
            "diskToTrans": [], "syncStatus": status, "syncType": sync_type}


def scenario(status, sub_task_id="", sync_type="full", volumes=None):
    return {"ak": AK, "sk": SK, "expect_host": CONSOLE_IN_GUEST,
            "register": [{"status": 200, "json": {"success": True, "errMsg": "",
                                                  "migrationSourceId": "src-road-0001"}}],
            "heartbeat": [{"status": 200, "json": {"taskMetadata": task_metadata(status, sub_task_id, sync_type)}}],
            "detail": [{"status": 200, "json": {"task": {"desVolumeInfo": volumes or VOLUMES}}}]}


def parse_agent_sample(text):
    """The figures of one look at the agent's /proc files: pid, CPU time
    (its own threads, not its children), peak RSS and PSS in kB; {} when the
    agent did not run."""
    figures, ticks = {}, 100
    for line in text.splitlines():
        words = line.split()
        if len(words) == 2 and words[0] == "pid":
            figures["pid"] = int(words[1])
        elif len(words) == 2 and words[0] == "ticks":
            ticks = int(words[1])
        elif ") " in line and "pid" in figures:
            fields = line.rsplit(") ", 1)[1].split()
            figures["cpu_s"] = (int(fields[11]) + int(fields[12])) / ticks  # utime, stime
        elif words[:1] == ["VmHWM:"]:
            figures["peak_rss_kb"] = int(words[1])
        elif words[:1] == ["Pss:"]:
            figures["pss_kb"] = int(words[1])
    return figures if "pid" in figures else {}


def summarize_agent_samples(samples):
    """The whole migration's figures over every start of the agent: CPU
    time summed, the peaks the largest seen (sampled while the agent runs,
    so the CPU of a start's last seconds may be missing)."""
    return {"starts_sampled": len(samples),
            "cpu_s": round(sum(s.get("cpu_s", 0) for s in samples.values()), 2),
            "peak_rss_kb": max((s.get("peak_rss_kb", 0) for s in samples.values()), default=0),
            "peak_pss_kb": max((s.get("pss_kb", 0) for s in samples.values()), default=0)}


def make_data_tree(root, seed, big_mib):
    """A data disk's test contents: a large file of random data (when
    big_mib > 0), many small files, links, special modes and owners."""
    rng = random.Random(seed)
    root.mkdir(parents=True)
    if big_mib:
        with open(root / "big.bin", "wb") as file:
            for _ in range(big_mib):
                file.write(rng.randbytes(MIB))
    for d in range(20):
        directory = root / f"d{d:02}"
        directory.mkdir()
        for f in range(60):
            (directory / f"f{f:03}").write_bytes(rng.randbytes(rng.randrange(0, 6000)))
    special = root / "special"
    special.mkdir()
    (special / "name with spaces").write_text("spaces\n")
    (special / "caf\u00e9-\u00fcml\u00e4ut").write_text("utf-8 name\n")
    (special / "-leading-dash").write_text("dash\n")
    (special / "empty").touch()
    (special / "empty-dir").mkdir()
    (special / "private").write_text("secret\n")
    os.chmod(special / "private", 0o600)
    (special / "setuid-tool").write_bytes(b"#!/bin/sh\n")
    os.chmod(special / "setuid-tool", 0o4755)
    (special / "no-access").write_text("none\n")
    os.chmod(special / "no-access", 0o000)
    (special / "shared").mkdir()
    os.chmod(special / "shared", 0o2775)
    (special / "sticky").mkdir()
    os.chmod(special / "sticky", 0o1777)
    (special / "owned").write_text("owned by 1234:2345\n")
    os.chown(special / "owned", 1234, 2345)
    os.lchown(special / "shared", 0, 2345)
    (special / "nobody").write_text("nobody\n")
    os.chown(special / "nobody", 65534, 65534)
    os.symlink("../d00/f000", special / "relative-link")
    os.symlink("/etc/hostname", special / "absolute-link")
    os.symlink("does-not-exist", special / "dangling-link")
    os.symlink("private", special / "owned-link")
    os.lchown(special / "owned-link", 1234, 2345)
    os.link(root / "d01" / "f001", special / "hard-link")
    os.mkfifo(special / "fifo")


# Lists a tree on a VM: one line per entry (type, mode, uid, gid, size,
# symlink target, path), then "#HASHES" and sha256sum's lines for the
# regular files. Stays on the tree's file system. Paths after the tree
# (from its top, "/x/y") are left out with all below them, unread.
LIST_TREE = r'''
set -euo pipefail
cd "$1"
shift
prune=()
for path in "$@"; do prune+=(-path ".$path" -prune -o); done
find . -xdev "${prune[@]}" -printf '%y\t%m\t%U\t%G\t%s\t%l\t%p\n'
echo '#HASHES'
find . -xdev "${prune[@]}" -type f -print0 | xargs -0 -r sha256sum
'''


def parse_listing(text):
    entries = {}
    lines = text.split("\n")
    split = lines.index("#HASHES")
    for line in lines[:split]:
        kind, mode, uid, gid, size, target, path = line.split("\t", 6)
        path = path[1:] or "/"
        entries[path] = {"type": kind, "mode": mode, "uid": uid, "gid": gid,
                         "size": size if kind in "fl" else "", "target": target, "sha256": ""}
    for line in lines[split + 1:]:
        if not line:
            continue
        escaped = line.startswith("\\")
        digest, path = line.lstrip("\\").split("  ", 1)
        if escaped:
            path = path.replace("\\n", "\n").replace("\\\\", "\\")
        entries[path[1:]]["sha256"] = digest
    return entries


def exclude_patterns(install_dir, name):
    lines = (install_dir / "excludes" / name).read_text().splitlines()
    return [line.strip() for line in lines if line.strip() and not line.startswith("#")]


def excluded(path, patterns):
    """Whether rsync's exclude PATTERNS (as anchored at the tree's top) leave
    PATH out; "/x/*" leaves out what is below /x, "/x" also /x itself."""
    for pattern in patterns:
        if pattern.endswith("/**"):
            if path.startswith(pattern[:-2]):
                return True
        elif pattern.startswith("/"):
            if fnmatch.fnmatchcase(path, pattern) or any(
                    fnmatch.fnmatchcase(path[:i], pattern) for i in range(1, len(path)) if path[i] == "/"):
                return True
        elif any(fnmatch.fnmatchcase(part, pattern) for part in path.split("/")):
            return True
    return False


class Road:
    def __init__(self, args):
        self.args = args
        self.state = Path(args.state_dir).resolve()
        self.started = time.monotonic()
        self.started_wall = time.time()
        self.sim = Simulator(self.state)
        self.src_state = self.state / "source-vm"
        self.dst_state = self.state / "dest-vm"
        self.result = {"road": args.road, "interruptions": args.interruptions, "share_ssh": args.share_ssh, "phases": {}, "phase_table": [],
                       "load_at_start": load_average(), "checks": []}
        self.agent_starts = 0
        self.compare_excludes = COMPARE_EXCLUDES
        self.live_excludes = []
        self.invocations = []
        self.agent_samples = {}  # by the agent's pid: its newest figures from /proc
        self.sync_type = "full" if args.road == "full" else "incremental"
        self.phase_start = time.monotonic()
        self.view = None  # the terminal view of --watch, once the simulator runs
        self.live = live_workload.LiveWorkload(self, AGENT_DIR, TASK_ID) if args.live_workload else None
        self.corpus = road_corpus.RoadCorpus(self) if args.corpus else None

    # ---- output

    def say(self, text):
        line = f"[{time.monotonic() - self.started:7.1f} s] {text}"
        if self.view:
            self.view.say(line)
        else:
            print(line, flush=True)

    def start_view(self):
        self.view = watch.Watcher(self.sim.dir / "requests.jsonl")

    def stop_view(self):
        if self.view:
            self.view.stop()
            self.view = None

    def summary(self):
        """What the closing summary shows, from the result record."""
        shown = {"duration_s": self.result["duration_s"]}
        if "copied_bytes" in self.result:
            shown["copied_bytes"] = self.result["copied_bytes"]
        trees = self.result.get("trees")
        if trees:
            shown["trees_equal"] = not any(t["differences"] for t in trees)
        if "boot_check" in self.result:
            shown["boot_check"] = self.result["boot_check"]
        shown["violations"] = len(self.sim.violations())
        return shown

    def phase(self, name):
        now = time.monotonic()
        seconds = round(now - self.phase_start, 1)
        self.result["phases"][name] = seconds
        self.result["phase_table"].append({"phase": name, "s": seconds, "load": load_average()})
        self.phase_start = now
        self.say(f"{name} done in {seconds} s (load {load_average()})")

    def phase_lines(self):
        """The table of the road's phases and of the agent's steps within
        them, for the test's output."""
        lines = [f"phases of the {self.args.road} road (seconds; host load 1/5/15 min at the phase's end;"
                 f" load at the start {self.result['load_at_start']}):"]
        for row in self.result["phase_table"]:
            lines.append(f"  {row['phase']:<34} {row['s']:>8.1f}   load {row['load']}")
        for name, seconds in self.result.get("vm_boot_s", {}).items():
            lines.append(f"  {'  boot of the ' + name + ' VM to ssh':<34} {seconds:>8.1f}")
        steps = self.result.get("agent_steps") or []
        if steps:
            lines.append("the agent's steps, by the heartbeats (start in seconds from the road's start):")
            for row in steps:
                took = f"{row['s']:>8.1f}" if row["s"] is not None else "   (open)" if row["step"] != "registration" else ""
                label = row["step"] + (f" ({row['sub_task_id']})" if row["sub_task_id"] else "")
                lines.append(f"  {label:<34} {took:>8}   from {row['at_s']:.1f}")
        lines.append(f"  {'whole road':<34} {self.result['duration_s']:>8.1f}   load {load_average()}")
        return lines

    def passed(self, text):
        self.result["checks"].append(text)
        self.say("ok: " + text)

    # ---- commands

    def run(self, argv, timeout=600, input_bytes=None, check_status=True):
        done = subprocess.run([str(a) for a in argv], input=input_bytes, capture_output=True, timeout=timeout)
        if check_status and done.returncode != 0:
            raise Failure(f"{' '.join(map(str, argv))[:300]} ended with {done.returncode}:\n"
                          f"{done.stdout.decode(errors='replace')[-3000:]}{done.stderr.decode(errors='replace')[-3000:]}")
        return done

    def ssh(self, vm_state, command, input_bytes=None, timeout=300, check_status=True):
        # An emulated guest under load may miss ssh's connect timeout; the
        # command has not run then, so the connection is tried again.
        for attempt in range(5):
            done = self.run([VM_SH, "ssh", "--state", vm_state, "--", command], timeout=timeout,
                            input_bytes=input_bytes, check_status=False)
            error = done.stderr.decode(errors="replace")
            if done.returncode != 255 or not re.search(r"timed out|banner exchange|Connection refused", error):
                break
            self.say(f"ssh to {Path(vm_state).name} failed ({error.strip()[:80]}); again")
            time.sleep(5)
        if check_status and done.returncode != 0:
            raise Failure(f"ssh {command[:200]} ended with {done.returncode}:\n"
                          f"{done.stdout.decode(errors='replace')[-3000:]}{error[-3000:]}")
        return done.stdout.decode(errors="replace")

    def src(self, command, **kw):
        return self.ssh(self.src_state, command, **kw)

    def dst(self, command, **kw):
        return self.ssh(self.dst_state, command, **kw)

    # ---- the agent in the source

    def package_file(self):
        if self.args.deb:
            return Path(self.args.deb)
        found = sorted(Path(self.args.build, "packages").glob("corvane-agent_*_amd64.deb"))
        check(len(found) == 1, f"want one .deb in {self.args.build}/packages, found {len(found)} "
              f"(cmake --build {self.args.build} --target package)")
        return found[0]

    def install_agent(self):
        """Installs the agent as an operator would, from the .deb, into a
        source whose image has none of the agent's libraries; then puts the
        scaled test build (stripped, like the packaged one) in the packaged
        binary's place: same launcher, same bundled libraries, same unit,
        its clock factor in a drop-in."""
        deb = self.package_file()
        unpacked = self.state / "agent-package"
        shutil.rmtree(unpacked, ignore_errors=True)
        self.run(["dpkg-deb", "-x", deb, unpacked])
        self.install_dir = unpacked / AGENT_DIR.lstrip("/")
        found = self.src(f"ldconfig -p | grep -E '{AGENT_ONLY_LIBRARIES}' || true").strip()
        check(not found, "the source's image holds the agent's libraries:\n" + found)
        self.src("cat >/root/corvane-agent.deb && dpkg -i /root/corvane-agent.deb && rm /root/corvane-agent.deb",
                 input_bytes=deb.read_bytes(), timeout=900)
        if self.live:
            # The scaled build answers no options: --status is asked of the
            # packaged binary, kept beside it.
            self.src(f"cp -p {AGENT_DIR}/lib/corvane-agent.bin {PACKAGED_BINARY}")
        stripped = self.state / "corvane-agent-scaled.stripped"
        self.run(["strip", "-o", stripped, self.args.scaled_agent])
        binary = f"{AGENT_DIR}/lib/corvane-agent.bin"
        self.src(f"cat >{binary}.new && chmod 0755 {binary}.new && mv -f {binary}.new {binary}",
                 input_bytes=stripped.read_bytes())
        self.src(f"mkdir -p {os.path.dirname(TEST_CLOCK_DROPIN)} && "
                 f"printf '[Service]\\nEnvironment=CORVANE_TEST_CLOCK_FACTOR={self.args.factor}\\n' "
                 f">{TEST_CLOCK_DROPIN} && systemctl daemon-reload")
        config = json.dumps({"host": CONSOLE_IN_GUEST, "ak": AK, "sk": SK}) + "\n"
        self.src(f"umask 077 && cat >{AGENT_DIR}/user_cfg.json", input_bytes=config.encode())
        self.say(f"installed {deb.name} in the source (dpkg -i); the scaled test build is "
                 f"{binary}, started through the bundle's loader")

    def share_ssh_connections(self):
        """The source's ssh client configuration for the destination: the
        first ssh, scp or rsync of the agent opens one connection and leaves
        it open; every later one runs over it, so the destination's sshd and
        the emulated crypto of two guests make one handshake, not seventy.
        The agent's command lines stay as they are. The master that the
        first command leaves in the background keeps that command's standard
        error open (ssh -v does not let it go); the agent waits for its
        commands to end, not for the end of their output, so that costs
        nothing."""
        self.src("mkdir -p /etc/ssh/ssh_config.d && cat >/etc/ssh/ssh_config.d/corvane-testbed.conf",
                 input_bytes=SSH_SHARING_CONFIG.encode())
        self.say("the source's ssh shares one connection to the destination")

    def start_agent(self, how="start"):
        """Starts the agent's unit with systemctl HOW (enable --now,
        start, restart)."""
        self.src(f"systemctl {how} {AGENT_UNIT}")
        self.note_start(f"systemctl {how}")

    def note_start(self, how):
        """Counts a start of the unit and keeps its invocation id, which
        names that start's records in the journal."""
        self.agent_starts += 1
        invocation = self.unit_state()["InvocationID"]
        check(invocation and invocation not in self.invocations, f"no new invocation after {how}: {invocation!r}")
        self.invocations.append(invocation)
        self.say(f"agent started ({self.agent_starts}, {how})")
        if self.view and self.agent_starts == 1:
            self.view.follow_log([str(VM_SH), "ssh", "--state", str(self.src_state), "--",
                                  f"journalctl -q -f -n all -o cat _SYSTEMD_UNIT={AGENT_UNIT}"])

    def unit_state(self):
        text = self.src(f"systemctl show {AGENT_UNIT} -p MainPID -p ExecMainPID -p ExecMainCode "
                        "-p ExecMainStatus -p ActiveState -p SubState -p Result -p NRestarts -p InvocationID")
        return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)

    def sample_agent(self):
        """Reads the running agent's CPU time, peak RSS and PSS from /proc in
        the source; each start is a process of its own, kept by its pid."""
        text = self.src(f"pid=$(systemctl show -p MainPID --value {AGENT_UNIT}) && [ \"$pid\" != 0 ] && "
                        f"echo pid $pid && echo ticks $(getconf CLK_TCK) && cat /proc/$pid/stat && "
                        f"grep -E '^(VmHWM|VmRSS):' /proc/$pid/status && grep '^Pss:' /proc/$pid/smaps_rollup || true",
                        check_status=False)
        figures = parse_agent_sample(text)
        if not figures:
            return
        pid = figures.pop("pid")
        known = self.agent_samples.setdefault(pid, {})
        known["cpu_s"] = max(known.get("cpu_s", 0), figures.get("cpu_s", 0))
        for key in ("peak_rss_kb", "pss_kb"):
            if key in figures:
                known[key] = max(known.get(key, 0), figures[key])
        self.result["agent_process"] = summarize_agent_samples(self.agent_samples)

    def agent_status(self, unit=None):
        """None while the agent runs, else the status of its last end as a
        shell reports it (128 + the signal of a killed one)."""
        unit = unit or self.unit_state()
        if unit["MainPID"] != "0" or unit["ExecMainPID"] == "0":
            return None
        status = int(unit["ExecMainStatus"])
        # ExecMainCode is the si_code of the end: CLD_KILLED 2, CLD_DUMPED 3.
        return 128 + status if unit["ExecMainCode"] in ("2", "3") else status

    def agent_log(self, start=None):
        """The agent's records in the journal: all of them, or those of its
        START-th start."""
        match = (f"_SYSTEMD_INVOCATION_ID={self.invocations[start - 1]}" if start is not None
                 else f"_SYSTEMD_UNIT={AGENT_UNIT}")
        return self.src(f"journalctl -q --no-pager -o cat {match}", check_status=False)

    def road_excludes(self, live_excludes):
        """The tree comparisons' exclude list: the road's own, the live
        workload's LIVE_EXCLUDES when it runs, and the corpus (compared on
        its own)."""
        self.live_excludes = live_excludes if self.live else []
        return (COMPARE_EXCLUDES + self.live_excludes
                + (road_corpus.COMPARE_EXCLUDES if self.corpus else []))

    def unread_in_comparison(self):
        """(tree, path from its top, a find -path pattern) that the tree
        listings leave out unread: the corpus's files of hundreds of GB,
        nearly all holes, and what the live workload writes (its files
        vanish between the listing and the hashing)."""
        return ((road_corpus.PLACES if self.corpus else [])
                + live_workload.unread_paths(self.live_excludes))

    def check_status(self, when, problems_of):
        """Runs `corvane-agent --status` in the source as an operator would,
        from the working directory (the packaged binary through the
        bundle's loader), and checks what it prints with
        PROBLEMS_OF(fields, task id). An agent without the option would
        start a second agent instead: its --help must name it first."""
        agent = (f"cd {AGENT_DIR} && timeout 30 lib/ld-linux-x86-64.so.2 --library-path lib "
                 f"--argv0 ./corvane-agent {PACKAGED_BINARY}")
        usage = self.src(f"{agent} --help 2>&1 || true")
        check("--status" in usage, "the agent has no --status option: " + usage[:300])
        text = self.src(f"{agent} --status 2>&1; echo \"status_exit: $?\"")
        self.result.setdefault("agent_status", {})[when] = text.splitlines()[:30]
        fields = agent_status.parse_status(text)
        problems = ([] if fields.get("status_exit") == "0" else [f"ended with {fields.get('status_exit')}"])
        problems += problems_of(fields, TASK_ID)
        check(not problems, f"corvane-agent --status {when}: " + "; ".join(problems) + "\n" + text[-2000:])
        self.passed(f"corvane-agent --status {when}: step {fields.get('step')}, "
                    f"copy {fields.get('copy_path')} {fields.get('copy_progress')}")

    def wait_agent_end(self, timeout):
        deadline = time.monotonic() + timeout
        self.sample_agent()
        while time.monotonic() < deadline:
            status = self.agent_status()
            if status is not None:
                return status
            time.sleep(2)
        raise Failure(f"the agent did not end within {timeout} s")

    def check_not_restarted(self, why):
        time.sleep(3)
        unit = self.unit_state()
        check((unit["ActiveState"], unit["SubState"]) == ("inactive", "dead"),
              f"the unit is {unit['ActiveState']} ({unit['SubState']}) after {why}, not inactive (dead)")

    # ---- following the heartbeats

    def wait_for(self, what, predicate, timeout, agent_must_run=True):
        """Waits until PREDICATE(record) holds for a new request record,
        checking now and then that the agent still runs."""
        deadline = time.monotonic() + timeout
        last_check = time.monotonic()
        while time.monotonic() < deadline:
            for record in self.sim.new_records():
                if predicate(record):
                    return record
            if agent_must_run and time.monotonic() - last_check > 15:
                last_check = time.monotonic()
                self.sample_agent()
                status = self.agent_status()
                if status is not None:
                    # What it sent before it ended may have come in meanwhile.
                    time.sleep(1)
                    for record in self.sim.new_records():
                        if predicate(record):
                            return record
                    raise Failure(f"the agent ended with status {status} while waiting for {what}")
            time.sleep(0.5)
        raise Failure(f"timed out after {timeout} s waiting for {what}")

    @staticmethod
    def task_info(record):
        if record["operation"] != "heartbeat":
            return None
        try:
            return json.loads(record["body"])["task_info"]
        except (ValueError, KeyError):
            return None

    def wait_task(self, what, predicate, timeout):
        def test(record):
            info = self.task_info(record)
            return info is not None and predicate(info)
        return self.task_info(self.wait_for(what, test, timeout))

    @staticmethod
    def sub_task(info, name, sub_task_id=None):
        for record in info["sub_task"]:
            if record["name"] == name and (sub_task_id is None or record["sub_task_id"] == sub_task_id):
                return record
        return None

    # ---- the road

    def prepare_disks(self):
        data = self.state / "data"
        shutil.rmtree(data, ignore_errors=True)
        data.mkdir()
        self.source_images = []
        for index, (dev, label, mount_point, size_mib) in enumerate(SOURCE_DATA_DISKS):
            tree = data / f"tree-{dev}"
            make_data_tree(tree, index, self.args.big_mib if mount_point == "/data" else 0)
            image = data / f"{label}.img"
            self.run(["truncate", "-s", f"{size_mib}M", image])
            self.run(["mkfs.ext4", "-q", "-F", "-L", label, "-d", tree, image])
            shutil.rmtree(tree)
            self.source_images.append(f"{dev}:{image}")
        self.phase("source data disks made")

    def boot_vms(self):
        image_dir = self.run([BUILD_IMAGE], timeout=3600).stdout.decode().strip()
        boot = str(self.args.boot_timeout)
        source = [VM_SH, "start", "--state", self.src_state, "--name", "road-source", "--addr", SOURCE_ADDR,
                  "--system", f"{image_dir}/source-system.img", "--root", "/dev/vda2",
                  "--init", "/lib/systemd/systemd",
                  "--forward", f"{CONSOLE_IN_GUEST}=127.0.0.1:{self.sim.port}",
                  "--forward", f"{DEST_IN_GUEST}:22={DEST_ADDR}:22", "--boot-timeout", boot]
        for data_image in self.source_images:
            source += ["--data-image", data_image]
        dest = [VM_SH, "start", "--state", self.dst_state, "--name", "road-dest", "--addr", DEST_ADDR,
                "--boot-timeout", boot]
        for disk in DEST_DISKS:
            dest += ["--disk", disk]
        for nvme in DEST_NVME:
            dest += ["--nvme", nvme]
        self.start_vms(source, dest)
        mounts = self.src("findmnt -rn -o TARGET | sort").split()
        for _, _, mount_point, _ in SOURCE_DATA_DISKS + [(0, 0, "/boot", 0)]:
            check(mount_point in mounts, f"the source has nothing mounted at {mount_point}: {mounts}")
        # Files in the source's / that the incremental road changes, adds and deletes.
        self.src("mkdir -p /var/lib/road && echo keep >/var/lib/road/keep.txt && "
                 "echo change >/var/lib/road/change.txt && echo delete >/var/lib/road/delete.txt && sync")
        self.phase("VMs booted")

    def start_vms(self, source, dest):
        """Starts both VMs at once (vm.sh start command lines) and waits
        until the source, booted with systemd, has ended its start jobs."""
        logs = [open(self.state / "source-vm-start.log", "w"), open(self.state / "dest-vm-start.log", "w")]
        procs = [subprocess.Popen([str(a) for a in argv], stdout=log, stderr=subprocess.STDOUT)
                 for argv, log in zip([source, dest], logs)]
        statuses = [p.wait() for p in procs]
        for log in logs:
            log.close()
        check(statuses == [0, 0], "a VM did not start:\n" + (self.state / "source-vm-start.log").read_text()[-4000:]
              + (self.state / "dest-vm-start.log").read_text()[-4000:])
        for name in ("source", "dest"):
            found = re.search(r"reachable at \S+ after (\d+) s", (self.state / f"{name}-vm-start.log").read_text())
            if found:
                self.result.setdefault("vm_boot_s", {})[name] = float(found.group(1))
        # systemd mounts the data disks ("nofail") beside sshd's start: the
        # boot is done once its start jobs are.
        self.src("timeout 300 systemctl is-system-running --wait || true", timeout=330)

    def authorize_agent_key(self):
        record = self.wait_for("the registration", lambda r: r["operation"] == "register", 300)
        key = json.loads(record["body"])["ssh_pub_key"]
        check(key.startswith("ssh-rsa "), "registration carries no ssh key: " + key[:80])
        self.dst("cat >>/root/.ssh/authorized_keys", input_bytes=key.encode() if key.endswith("\n") else (key + "\n").encode())
        self.passed("the agent registered from the source; its key is authorized on the destination")

    def big_file_bytes(self):
        """How much of the big file the destination holds: rsync writes it
        under a temporary name beside it (.big.bin.XXXXXX) and renames it
        when it is whole; a killed rsync leaves its part under the name."""
        text = self.dst("for f in /mnt/datadisk1/.big.bin.*; do [ -f \"$f\" ] && stat -c 't %s' \"$f\"; done; "
                        "stat -c 'f %s' /mnt/datadisk1/big.bin 2>/dev/null; true", check_status=False)
        sizes = {"t": [], "f": []}
        for line in text.splitlines():
            kind, _, size = line.partition(" ")
            if kind in sizes and size.strip().isdigit():
                sizes[kind].append(int(size))
        return max(sizes["t"] or sizes["f"] or [0])

    def rsync_states(self):
        """The process states of the copy's rsync on the source (its
        sending side, the processes whose arguments have the copy's
        --info=progress2); not the agent's short `rsync --version` or its
        probe copies, which come and go before a copy starts."""
        lines = self.src("ps -o stat=,args= -C rsync || true").splitlines()
        return [line.split()[0] for line in lines if " --info=progress2 " in f" {line} "]

    def wait_no_rsync(self, whose):
        """Checks that no rsync runs on in the source once the agent ended:
        the agent ends its rsync when it stops, and the kernel kills it when
        the agent is killed, so the next start's rsync never writes beside
        an earlier one. The bound covers the ssh round trips of a loaded
        test bed."""
        bound = 30
        since = time.monotonic()
        while time.monotonic() - since < bound:
            left = self.src("pgrep -x rsync || true").split()
            if not left:
                self.say(f"no rsync of {whose} runs on (seen {time.monotonic() - since:.0f} s after)")
                return
            time.sleep(1)
        raise Failure(f"the rsync of {whose} still runs {bound} s after its end: {left}")

    def interrupt_kill(self):
        big = self.args.big_mib * MIB
        deadline = time.monotonic() + 900
        while True:
            check(time.monotonic() < deadline, "the big file's copy never started")
            copied = self.big_file_bytes()
            if 8 * MIB <= copied < big:
                break
            check(copied < big, "the big file was copied before the agent could be killed (raise --big-mib)")
            time.sleep(2)
        if self.live:
            self.check_status("during the full copy", agent_status.during_copy_problems)
        self.src(f"systemctl kill --kill-whom=main --signal=SIGKILL {AGENT_UNIT}")
        check(self.wait_agent_end(60) == 137, "the killed agent's status is not 137")
        unit = self.unit_state()
        check(unit["SubState"] == "auto-restart", f"systemd does not restart the killed agent: {unit}")
        self.say(f"agent killed with {copied} of {big} bytes of the big file copied")
        self.wait_no_rsync("the killed agent")
        # Not the unit's minute of waiting: the long refusal below waits it out.
        self.start_agent("restart")
        self.passed("SIGKILL during the big file's copy; systemd would restart it, systemctl restart did")

    def interrupt_stop(self):
        deadline = time.monotonic() + 300
        while not self.rsync_states():
            check(time.monotonic() < deadline, "no rsync runs after the restart")
            time.sleep(1)
        self.sim.set_scenario(scenario("stop", "sub-road-1", self.sync_type))
        deadline = time.monotonic() + 120
        while not any(s.startswith("T") for s in self.rsync_states()):
            check(time.monotonic() < deadline, f"rsync not suspended after \"stop\": {self.rsync_states()}")
            time.sleep(1)
        held_at = self.big_file_bytes()
        time.sleep(5)
        states = self.rsync_states()
        check(any(s.startswith("T") for s in states), f"rsync did not stay suspended: {states}")
        self.sim.set_scenario(scenario("syncing", "sub-road-1", self.sync_type))
        deadline = time.monotonic() + 120
        while any(s.startswith("T") for s in self.rsync_states()):
            check(time.monotonic() < deadline, "rsync not resumed after \"syncing\"")
            time.sleep(1)
        progress_at = self.wait_task("a heartbeat after the resume", lambda i: True, 60)["progress"]
        self.wait_task("progress after the resume",
                       lambda i: i["status"] == "syncing" and str(i["progress"]) != str(progress_at)
                       or self.sub_task(i, "syncing") and self.sub_task(i, "syncing")["progress"] == 1.0, 300)
        self.passed(f"\"stop\" suspended rsync (state T, big file held at {held_at} bytes); \"syncing\" resumed it")

    def interrupt_service_stop(self):
        """`systemctl stop` while rsync copies: SIGTERM to the agent, which
        ends its rsync and ends with status 0 well within the unit's stop
        time-out; systemd does not start it again; `systemctl start` resumes
        from the state file."""
        deadline = time.monotonic() + 300
        while not self.rsync_states():
            check(time.monotonic() < deadline, "no rsync runs after the resume")
            time.sleep(1)
        started = time.monotonic()
        self.src(f"systemctl stop {AGENT_UNIT}", timeout=300)
        took = time.monotonic() - started
        unit = self.unit_state()
        check(self.agent_status(unit) == 0 and unit["Result"] == "success",
              f"the stopped agent did not end with status 0: {unit}")
        check("end sync task, self.terminated: True" in self.agent_log(self.agent_starts),
              "the stopped agent did not end its state loop")
        self.wait_no_rsync("the stopped agent")
        self.check_not_restarted("systemctl stop")
        self.start_agent("start")
        self.passed(f"systemctl stop during the copy: status 0 after {took:.0f} s, rsync ended, "
                    "no restart; systemctl start resumed")

    def interrupt_refuse(self):
        # Within the retry policy (10 attempts, waits of 0.3 s doubling up
        # to 20 s, 78.1 s in all, of the agent's time): the next heartbeat's
        # connection is reset and the console refuses connections for 1 s
        # of the agent's time.
        refused_at = time.time()
        refuse_ms = int(1000 / self.args.factor)
        syncing = scenario("syncing", "sub-road-1", self.sync_type)
        syncing["heartbeat"].insert(0, {"action": "refuse", "for_ms": refuse_ms, "times": 1})
        self.sim.set_scenario(syncing)
        time.sleep(5)
        check(self.agent_status() is None, "the agent ended on a refusal within the retry policy")
        self.sim.new_records()
        retried = [r for r in self.sim.records if r["wall"] >= refused_at and r["attempt"] > 1]
        check(retried, "no request was retried after the refusal")
        self.passed(f"a refusal of {refuse_ms} ms survived (request #{retried[0]['seq']} "
                    f"succeeded at attempt {retried[0]['attempt']})")
        # Beyond it (120 s of the agent's time): the agent ends with status
        # 1, a later start resumes.
        if self.agent_status() is None and self.rsync_states():
            self.sim.refuse(int(120000 / self.args.factor))
            status = self.wait_agent_end(120 + 120 / self.args.factor)
            ended = time.monotonic()
            check(status == 1, f"the agent ended with status {status} on a long refusal, not 1")
            unit = self.unit_state()
            check(unit["SubState"] == "auto-restart", f"systemd does not restart the agent after status 1: {unit}")
            self.wait_no_rsync("the agent that ended with status 1")
            # systemd starts it again after the unit's pause, on its own.
            deadline = ended + RESTART_SEC + 60
            while True:
                unit = self.unit_state()
                if unit["MainPID"] != "0":
                    break
                check(time.monotonic() < deadline, f"systemd did not start the agent again: {unit}")
                time.sleep(2)
            self.note_start("systemd's restart")
            self.passed(f"a refusal beyond the retry policy ended the agent with status 1; systemd "
                        f"started it again {time.monotonic() - ended:.0f} s later")

    def check_restarts(self):
        for start in range(2, self.agent_starts + 1):
            log = self.agent_log(start)
            check(re.search(r"get expected task state in file: \('?(syncing|booting)", log),
                  f"start {start} did not read the recorded state:\n{log[-3000:]}")
            check("set machine state and sub task done" in log, f"start {start} did not restore its state")
            check("begin mount" not in log, f"start {start} ran the mount step again")
        if self.agent_starts > 1:
            self.passed(f"starts 2 to {self.agent_starts} restored from machine_state.json without a mount step")

    def full_road(self):
        self.sim.set_scenario(scenario("syncing", "sub-road-1"))
        if self.args.interruptions:
            self.interruptions()
        else:
            self.wait_task("the end of the mount step",
                           lambda i: (self.sub_task(i, "mounting") or {}).get("progress") == 1.0, 900)
            self.phase("mount step")
        self.wait_task("the finished report", lambda i: i["finished"] is True, 3600)
        status = self.wait_agent_end(120)
        check(status == 0, f"the agent ended with status {status}, not 0")
        self.check_not_restarted("status 0")
        self.check_restarts()
        self.passed("finished report; the agent ended with status 0")
        self.phase("copy and boot repair")

    def interruptions(self):
        """The interruptions of the full copy, once the mount step is done."""
        self.wait_task("the end of the mount step",
                       lambda i: (self.sub_task(i, "mounting") or {}).get("progress") == 1.0, 900)
        self.phase("mount step")
        self.interrupt_kill()
        self.interrupt_stop()
        self.interrupt_service_stop()
        self.interrupt_refuse()
        self.phase("interruptions")

    def incremental_road(self):
        """An incremental task: the full copy (with the interruptions when
        asked) and its boot repair, a pause in which the copy is compared
        with the source, the first incremental copy, changes on the source,
        a second round, the completed sub-task id again, "sync_finished"."""
        if self.corpus:
            self.corpus.make()
        if self.live:
            self.live.start()
        self.compare_excludes = self.road_excludes(live_workload.RUNNING_EXCLUDES)
        self.sim.set_scenario(scenario("syncing", "sub-road-1", "incremental"))
        if self.args.interruptions:
            self.interruptions()
        # "stop" while the boot repair runs: the agent finishes the repair
        # and waits, so the full copy is compared before any incremental
        # copy could make up for what it missed.
        self.wait_task("the boot repair after the full copy",
                       lambda i: self.sub_task(i, "booting", "sub-road-1") is not None, 3600)
        self.sim.set_scenario(scenario("stop", "sub-road-1", "incremental"))
        self.wait_task("the end of the boot repair",
                       lambda i: (self.sub_task(i, "booting", "sub-road-1") or {}).get("progress") == 1.0, 3600)
        waiting = self.wait_task("the agent waiting after the boot repair", lambda i: not i["status"], 300)
        check(self.sub_task(waiting, "incrementing") is None, "an incremental copy started before the comparison")
        self.phase("full copy and boot repair")
        check(self.agent_status() is None, "the agent ended after the boot repair of an incremental task")
        copies = self.agent_log().count("src / to dest:")
        self.compare_trees("after the full copy and its boot repair")
        self.phase("tree comparison after the full copy")
        check(self.agent_log().count("src / to dest:") == copies, "the agent copied while \"stop\" held it")
        self.sim.set_scenario(scenario("syncing", "sub-road-1", "incremental"))
        self.wait_task("the first round",
                       lambda i: (self.sub_task(i, "incrementing", "sub-road-1") or {}).get("progress") == 1.0, 3600)
        self.phase("first incremental copy and boot repair")
        self.src(r'''set -e
            echo changed >/var/lib/road/change.txt
            rm /var/lib/road/delete.txt
            echo added >/var/lib/road/added.txt
            echo changed >/data/d00/f000
            dd if=/dev/urandom of=/data/big.bin bs=1M count=2 seek=5 conv=notrunc status=none
            rm /data/d01/f002 && rm -r /data/d02
            mkdir /data/added && echo added >/data/added/new.txt
            chmod 0640 /data/d03/f003 && chown 4321:4321 /data/d03/f004
            ln -sfn ../d04/f000 /data/special/relative-link
            echo srv-added >/srv/added.txt
            sync''')
        if self.corpus:
            self.corpus.mutate()
        copies_before = self.agent_log().count("src / to dest:")
        # With the live workload the console's last round: the agent's
        # before-last-sync hook stops the writers first.
        last = "last_syncing" if self.live else "syncing"
        if self.live:
            self.live.check_running()
        self.sim.set_scenario(scenario(last, "sub-road-2", "incremental"))
        self.wait_task("the second round",
                       lambda i: (self.sub_task(i, "incrementing", "sub-road-2") or {}).get("progress") == 1.0, 3600)
        if self.live:
            self.live.after_last_pass()
        self.compare_excludes = self.road_excludes(live_workload.AFTER_EXCLUDES)
        self.phase("second round")
        check(self.agent_log().count("src / to dest:") == copies_before + 1, "the second round did not copy once")
        # The console still names the completed piece of work.
        deadline = time.monotonic() + 120
        while "unexpected task recv, sub_task_id: sub-road-2" not in self.agent_log():
            check(time.monotonic() < deadline, "a stale \"syncing\" was not recognised as done")
            time.sleep(3)
        time.sleep(5)
        check(self.agent_log().count("src / to dest:") == copies_before + 1, "a stale directive copied again")
        self.passed("the stale sub-task id repeated nothing (\"unexpected task recv\")")
        self.sim.set_scenario(scenario("sync_finished", "sub-road-2", "incremental"))
        self.wait_task("the finished report", lambda i: i["finished"] is True, 300)
        status = self.wait_agent_end(300)
        check(status == 0, f"the agent ended with status {status}, not 0")
        self.check_not_restarted("status 0")
        self.check_restarts()
        self.passed("\"sync_finished\": the finished report; the agent ended with status 0")
        if self.live:
            self.live.after_end()
            self.check_status("after the end", agent_status.after_end_problems)
            self.sim.new_records()
            errors = live_workload.error_reports(self.sim.records)
            self.result["error_reports"] = errors[:20]
            check(not errors, f"{len(errors)} error reports reached the console:\n" + "\n".join(errors[:10]))
            self.passed(f"no pass reported an error ({len(self.sim.records)} requests)")
        if self.corpus:
            self.corpus.snapshot_source()
        self.phase("stale id and sync_finished")

    def run_road(self):
        if self.args.road == "full":
            self.full_road()
            self.compare_trees("after the full road")
        else:
            self.incremental_road()
            self.compare_trees("after the second round")

    # ---- checks after the road

    def compare_trees(self, when):
        state = json.loads(self.src(f"cat {AGENT_DIR}/machine_state.json"))[TASK_ID]
        defaults = exclude_patterns(self.install_dir, "default_exclude.txt")
        root_only = exclude_patterns(self.install_dir, "root_exclude.txt")
        total_bytes = 0
        differences = []
        for source, dest in state["src_to_dest"].items():
            patterns = defaults + [p for tree, p, _ in self.compare_excludes if tree == source]
            # The other file systems' mount points below this tree: the copy
            # of each is compared as the top of its own tree.
            patterns += [path[len(source.rstrip("/")):] for path in state["src_to_dest"]
                         if path != source and path.startswith(source.rstrip("/") + "/")]
            if source == "/":
                patterns += root_only
            # Both guests list and hash at once: each is a machine of its own.
            with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
                unread = " ".join(shlex.quote(below) for tree, below in self.unread_in_comparison()
                                  if tree == source)
                listings = [pool.submit(self.ssh, vm_state, f"bash -s {tree} {unread}", input_bytes=LIST_TREE.encode(),
                                        timeout=1800)
                            for vm_state, tree in ((self.src_state, source), (self.dst_state, dest))]
                src, dst = (parse_listing(listing.result()) for listing in listings)
            src = {p: e for p, e in src.items() if not excluded(p, patterns)}
            dst = {p: e for p, e in dst.items() if not excluded(p, patterns)}
            for path in sorted(src.keys() | dst.keys()):
                if src.get(path) != dst.get(path):
                    differences.append(f"{source} {path}: source {src.get(path)} destination {dst.get(path)}")
            total_bytes += sum(int(e["size"]) for e in src.values() if e["type"] == "f")
            self.say(f"compared {source} with {dest}: {len(src)} entries")
        self.result.setdefault("trees", []).append(
            {"when": when, "copied_bytes": total_bytes, "differences": differences[:50]})
        self.result["copied_bytes"] = total_bytes
        check(not differences, f"trees differ {when}:\n" + "\n".join(differences[:40]))
        self.passed(f"trees equal {when} ({total_bytes} bytes in regular files)")

    def boot_check(self):
        self.run([VM_SH, "stop", "--state", self.dst_state], timeout=180)
        images = [self.dst_state / name for name in DEST_BOOT_IMAGES]
        done = self.run([BOOT_CHECK, "--timeout", self.args.boot_timeout, "--marker", "CORVANE-VM-READY",
                         "--log", self.state / "boot-check.log"] + images,
                        timeout=self.args.boot_timeout + 120, check_status=False)
        verdict = done.stdout.decode(errors="replace").splitlines()[:1]
        self.result["boot_check"] = verdict[0] if verdict else done.stderr.decode(errors="replace")[-500:]
        check(done.returncode == 0, "the destination's disks did not boot: " + done.stdout.decode(errors="replace")[-4000:])
        self.passed(self.result["boot_check"])
        if self.live or self.corpus:
            console = (self.state / "boot-check.log").read_text(errors="surrogateescape")
            lines = live_workload.copy_lines(console)
            check(lines is not None, "the booted copy printed no check lines on its console (want "
                                     f"'{live_workload.COPY_PREFIX} begin' ... '{live_workload.COPY_PREFIX} end')")
            self.result["booted_copy"] = [line for line in lines if not line.startswith("| ")][:20]
            if self.live:
                self.live.check_booted_copy(lines)
            if self.corpus:
                self.corpus.check_booted_copy(lines)

    def failure_output(self):
        def tail(text, n=80):
            return "\n".join(text.splitlines()[-n:])
        out = []
        try:
            out.append("---- agent log (tail)\n" + tail(self.agent_log(), 120))
        except Exception as error:  # the source may be gone
            out.append(f"---- agent log unavailable: {error}")
        out.append("---- simulator log (tail)\n" + tail(self.sim.log.read_text() if self.sim.log.exists() else ""))
        for name, state in (("source", self.src_state), ("destination", self.dst_state)):
            console = state / "console.log"
            out.append(f"---- {name} console (tail)\n" + tail(console.read_text(errors="replace") if console.exists() else ""))
        return "\n".join(out)

    def main(self):
        self.state.mkdir(parents=True, exist_ok=True)
        print(f"migrate: state directory {self.state}", flush=True)
        ok = False
        try:
            if not self.args.compare_only:
                self.prepare_disks()
                self.sim.start(scenario("waiting"))
                if self.args.watch:
                    self.start_view()
                self.boot_vms()
                self.install_agent()
                if self.args.share_ssh:
                    self.share_ssh_connections()
                self.start_agent("enable --now")
                self.authorize_agent_key()
                self.phase("agent installed and registered")
            if self.args.compare_only:
                # Kept VMs of an earlier run (--keep-vms): only the checks after the road.
                self.install_dir = self.state / "agent-package" / AGENT_DIR.lstrip("/")
                self.sim.new_records()
                self.compare_trees("after the road (kept VMs)")
            else:
                self.run_road()
            self.phase("tree comparison")
            violations = self.sim.violations()
            self.result["violations"] = violations[:50]
            check(not violations, f"{len(violations)} violations recorded by the simulator:\n" + "\n".join(violations[:20]))
            self.passed("no violation recorded by the simulator")
            self.boot_check()
            self.phase("boot check")
            ok = True
        except (Failure, live_workload.WorkloadFailure, subprocess.TimeoutExpired) as error:
            self.stop_view()
            self.result["failure"] = str(error)[:4000]
            print(f"FAIL: {error}", file=sys.stderr)
            print(self.failure_output(), file=sys.stderr)
        finally:
            self.stop_view()
            self.result["duration_s"] = round(time.monotonic() - self.started, 1)
            self.result["passed"] = ok
            self.result["requests"] = len(self.sim.records)
            self.result["agent_steps"] = self.sim.steps.table(self.started_wall)
            self.result["load_at_end"] = load_average()
            for state in (self.src_state, self.dst_state):
                if not self.args.keep_vms:
                    subprocess.run([str(VM_SH), "stop", "--state", str(state)], capture_output=True, timeout=180)
            self.sim.stop()
            (self.state / "result.json").write_text(json.dumps(self.result, indent=2) + "\n")
        self.say(f"{'PASS' if ok else 'FAIL'}: {self.args.road} road in {self.result['duration_s']} s; "
                 f"result in {self.state / 'result.json'}")
        print("\n".join(self.phase_lines()), flush=True)
        print("\n".join(progress.summary_lines(self.summary())), flush=True)
        return 0 if ok else 1


def main():
    # A test runner's SIGTERM still stops the VMs and the simulator.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--road", choices=["full", "incremental", "shapes"], required=True)
    parser.add_argument("--build", required=True, help="the build directory (for cmake --install)")
    parser.add_argument("--scaled-agent", required=True, help="corvane-agent-scaled, put in the agent's place")
    parser.add_argument("--deb", help="the agent's .deb (default: the one in BUILD/packages)")
    parser.add_argument("--state-dir", required=True)
    parser.add_argument("--interruptions", action="store_true", help="interrupt the full road's copy")
    # 3: the fixed pauses (300 s before the disk work, the retry waits) take a
    # third, and while the console says "syncing" the agent heartbeats every
    # third of a second. At 10 its requests, back to back, took a third of
    # the source guest's emulated CPU from rsync (833 s of it in a road of
    # 1813 s, against 219 s in 1304 s at 3).
    parser.add_argument("--factor", type=int, default=3, help="the agent's clock speed-up")
    parser.add_argument("--big-mib", type=int, default=160, help="size of the large file on /data")
    parser.add_argument("--boot-timeout", type=int, default=600)
    parser.add_argument("--share-ssh", action=argparse.BooleanOptionalAction, default=True,
                        help="the source's ssh to the destination shares one connection (default: on)")
    parser.add_argument("--live-workload", action="store_true",
                        help="incremental road: writers churn the source during the copy, the agent's "
                             "before-last-sync hook stops them before a \"last_syncing\" round, the booted "
                             "copy's database is checked, --status is read during the copy and after the end")
    parser.add_argument("--corpus", action="store_true",
                        help="incremental road: the fidelity corpus (tools/fidelity/corpus.py) on /data and under "
                             "/ of the source, changed before the last round, compared strictly on the booted copy")
    parser.add_argument("--keep-vms", action="store_true", help="leave both VMs running at the end")
    parser.add_argument("--watch", action="store_true",
                        help="show the agent's log and a status line per heartbeat while the road runs")
    parser.add_argument("--compare-only", action="store_true",
                        help="with the VMs an earlier run kept in --state-dir: compare, check and boot only")
    parser.add_argument("--addrs", metavar="SOURCE,DEST",
                        help=f"the VMs' loopback addresses (default {SOURCE_ADDR},{DEST_ADDR}), for a road "
                             "beside another")
    args = parser.parse_args()
    if args.addrs:
        # shapes_road imports this file as the module "migrate", a second
        # copy beside the one running as __main__: both take the addresses.
        for module in (sys.modules[__name__], importlib.import_module("migrate")):
            module.SOURCE_ADDR, module.DEST_ADDR = args.addrs.split(",")
    if (args.live_workload or args.corpus) and args.road != "incremental":
        parser.error("--live-workload and --corpus need --road incremental")
    if args.road == "shapes":
        import shapes_road
        return shapes_road.ShapesRoad(args).main()
    return Road(args).main()


if __name__ == "__main__":
    sys.exit(main())
