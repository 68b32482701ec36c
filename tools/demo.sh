#!/usr/bin/env bash
# The agent's main job, shown end to end on a fresh Debian 12 machine (run as
# root): installs what it needs, builds the agent and the VM test bed, then
# migrates a source VM to a destination VM. The source installs the agent
# from the .deb built here and runs it as a systemd service; the console
# simulator on this
# machine plays the console and hands out a full migration task. Shown while
# it runs: the agent's log and a status line per heartbeat (step, progress,
# speed, left time); at the end a summary: bytes copied, duration, whether
# the copied trees equal the source's and whether the destination's disks
# boot alone.
#
# The agent in the demo is the test build `corvane-agent-scaled`, whose clock
# runs 3 times faster than real time, so its fixed pauses (300 s before the
# disk work, a minute of heartbeats after each remote boot command) take a
# third; everything it runs (ssh, rsync, mkfs, grub) runs in real time. The
# installed `corvane-agent` has no such setting.
#
# Extra arguments go to tools/migration/migrate.py (for example
# --interruptions, or --road incremental).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh --demo
bash tools/vm/install-deps.sh
# Only what the demo runs: the agent (its working directory is laid out by
# cmake --install, grub archives included) and its scaled test build. The
# test suite is not built.
bash tools/build.sh corvane-agent corvane-agent-scaled grub_archives
# The .deb the source installs (the scaled build takes the packaged binary's
# place there).
rm -f build/packages/corvane-agent_*_amd64.deb
(cd build && cpack -G DEB >/dev/null)

state=$PWD/build/demo
# VMs of an earlier demo that was cut short end first.
for vm in source-vm dest-vm; do
  [[ -d $state/$vm ]] && tools/vm/vm.sh stop --state "$state/$vm" >/dev/null 2>&1 || true
done
rm -rf "$state"
road=(--road full)
[[ " $* " == *" --road "* ]] && road=()
exec python3 tools/migration/migrate.py "${road[@]}" --watch --build build \
  --scaled-agent build/tests/vm/corvane-agent-scaled --state-dir "$state" "$@"
