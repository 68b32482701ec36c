#!/usr/bin/env python3
"""Prints where the VM tests' time went: the phase tables that the migration
road (DIR/result.json) and the boot repair test (STATE/phases.tsv) wrote in
the VM tests' directory of a build, each phase with its seconds and the
host's load averages at its end.

Usage: phase-report.py BUILD_DIR/tests/vm [SINCE]
With SINCE (seconds since the epoch), files written before it are left out.
"""

import json
import sys
from pathlib import Path


def road_lines(path):
    result = json.loads(path.read_text())
    lines = [f"== {path.parent.name}: {result.get('road')} road"
             f"{' with interruptions' if result.get('interruptions') else ''}, "
             f"{'passed' if result.get('passed') else 'FAILED'} in {result.get('duration_s')} s "
             f"(load at the start {result.get('load_at_start', '?')}, at the end {result.get('load_at_end', '?')})"]
    for row in result.get("phase_table", []):
        lines.append(f"   {row['phase']:<40} {row['s']:>8.1f} s   load {row['load']}")
    for name, seconds in (result.get("vm_boot_s") or {}).items():
        lines.append(f"   {'(boot of the ' + name + ' VM to ssh)':<40} {seconds:>8.1f} s")
    for row in result.get("agent_steps", []):
        if row["s"] is None:
            continue
        label = "agent: " + row["step"] + (f" ({row['sub_task_id']})" if row["sub_task_id"] else "")
        lines.append(f"   {label:<40} {row['s']:>8.1f} s   from {row['at_s']:.0f} s")
    if result.get("boot_check"):
        lines.append(f"   {result['boot_check']}")
    return lines


def tsv_lines(path):
    lines = [f"== {path.parent.name}"]
    total = 0
    for line in path.read_text().splitlines():
        name, seconds, load = line.split("\t")
        total += int(seconds)
        lines.append(f"   {name:<40} {int(seconds):>8} s   load {load}")
    lines.append(f"   {'all phases':<40} {total:>8} s")
    return lines


def main():
    if len(sys.argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 2
    root = Path(sys.argv[1])
    since = float(sys.argv[2]) if len(sys.argv) == 3 else 0
    lines = []
    for path in sorted(root.glob("*/result.json")):
        if path.stat().st_mtime >= since:
            lines += road_lines(path)
    for path in sorted(root.glob("*/phases.tsv")):
        if path.stat().st_mtime >= since:
            lines += tsv_lines(path)
    if lines:
        print("---- phases of the VM tests (seconds; host load 1/5/15 min)")
        print("\n".join(lines))
    return 0


if __name__ == "__main__":
    sys.exit(main())
