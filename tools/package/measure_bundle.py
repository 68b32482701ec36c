#!/usr/bin/env python3
"""Start-up time and memory of the self-contained agent against the plain build.

    tools/package/measure_bundle.py [--build build] [--runs 20]

For each of the two (BUILD/corvane-agent, linked against this machine's
libraries, and BUILD/bundle/corvane-agent, the launcher that starts
lib/corvane-agent.bin through the bundled loader) it measures, RUNS times
each, alternating between the two:

- `--version`: the wall time of a whole process that does nothing else
  (exec, loading and relocating the libraries, static initialisation);
- a real start against the console simulator on loopback (plain HTTP; a
  working directory with a one-row get_diskstruct.sh and an existing key
  pair): the time from the start to the registration's arrival, and the
  agent's PSS and RSS (/proc/PID/smaps_rollup) once it has sent two
  heartbeats, before it is stopped with SIGTERM.

It prints the median, the smallest and the largest figure of each, the
machine's load average before and after, and its number of processors.
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "console_sim"))

from sim_harness import AK, SK, RunningSimulator  # noqa: E402


def version_time(program):
    started = time.monotonic()
    subprocess.run([program, "--version"], check=True, stdout=subprocess.DEVNULL)
    return time.monotonic() - started


def memory_of(pid):
    figures = {}
    with open("/proc/%d/smaps_rollup" % pid) as handle:
        for line in handle:
            name, _, rest = line.partition(":")
            if name in ("Pss", "Rss"):
                figures[name] = int(rest.split()[0])  # kB
    return figures


def agent_run(program, work):
    sim = RunningSimulator({"ak": AK, "sk": SK})
    try:
        with open(os.path.join(work, "user_cfg.json"), "w") as handle:
            json.dump({"host": sim.host, "ak": AK, "sk": SK}, handle)
        started = time.monotonic_ns()
        agent = subprocess.Popen([program], cwd=work, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, env=dict(os.environ, HOME=os.path.join(work, "home")))
        try:
            deadline = time.time() + 30
            while len(sim.records()) < 4 and time.time() < deadline:
                time.sleep(0.05)
            records = sim.records()
            if len(records) < 4 or records[0]["operation"] != "register":
                raise RuntimeError("%s did not register and beat: %s" % (program, records))
            memory = memory_of(agent.pid)
            agent.send_signal(signal.SIGTERM)
            if agent.wait(timeout=30) != 0:
                raise RuntimeError("%s ended with status %d" % (program, agent.returncode))
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()
        return (records[0]["mono_ns"] - started) / 1e9, memory
    finally:
        sim.close()


def work_dir():
    work = tempfile.mkdtemp(prefix="measure-bundle-")
    shutil.copy(os.path.join(SOURCE_DIR, "scripts", "VERSION"), work)
    with open(os.path.join(work, "get_diskstruct.sh"), "w") as handle:
        handle.write("echo '/dev/vda 10737418240 /dev/vda1 10736369664 part xfs /'\n")
    os.makedirs(os.path.join(work, "home", ".ssh"), mode=0o700)
    subprocess.run(["ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-N", "", "-f",
                    os.path.join(work, "home", ".ssh", "id_rsa")], check=True)
    return work


def summary(values, unit, scale=1.0):
    values = [v * scale for v in values]
    return "median %.1f %s (%.1f .. %.1f)" % (statistics.median(values), unit, min(values), max(values))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(SOURCE_DIR, "build"))
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    programs = {"plain": os.path.join(args.build, "corvane-agent"),
                "bundle": os.path.join(args.build, "bundle", "corvane-agent")}
    load_before = os.getloadavg()
    work = work_dir()
    results = {name: {"version": [], "register": [], "Pss": [], "Rss": []} for name in programs}
    try:
        for _ in range(args.runs):
            for name, program in programs.items():
                results[name]["version"].append(version_time(program))
                register, memory = agent_run(program, work)
                results[name]["register"].append(register)
                results[name]["Pss"].append(memory["Pss"])
                results[name]["Rss"].append(memory["Rss"])
    finally:
        shutil.rmtree(work, ignore_errors=True)
    load_after = os.getloadavg()
    print("%d runs each, %d processors, load average %.2f before, %.2f after"
          % (args.runs, os.cpu_count(), load_before[0], load_after[0]))
    for name, figures in results.items():
        print("%-6s --version %s; start to registration %s; PSS %s; RSS %s" % (
            name, summary(figures["version"], "ms", 1000), summary(figures["register"], "ms", 1000),
            summary(figures["Pss"], "MB", 1 / 1024), summary(figures["Rss"], "MB", 1 / 1024)))


if __name__ == "__main__":
    main()
