#!/usr/bin/env bash
# The console side alone, in a minute: sets up a fresh Debian 12 machine (as
# root), builds the agent, lays out a working directory with `cmake
# --install`, starts the console simulator on loopback and runs the agent
# against it: registration, heartbeats while the console says "waiting",
# then the console's "sync_finished" ends the task. Nothing is migrated; the
# whole migration is tools/demo.sh.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bash tools/install-deps.sh
bash tools/build.sh

workdir=$root/build/demo-workdir
simdir=$root/build/demo-console
rm -rf "$workdir" "$simdir"
mkdir -p "$simdir"
cmake --install build --prefix "$workdir" >/dev/null

python3 tools/console_sim/console_sim.py --scenario tools/demo/scenario.json --state-dir "$simdir" \
  2>"$simdir/console.log" &
sim_pid=$!
trap 'kill "$sim_pid" 2>/dev/null; wait "$sim_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -s "$simdir/port" ]] && break; sleep 0.1; done
[[ -s "$simdir/port" ]] || { cat "$simdir/console.log"; echo "the console simulator did not start" >&2; exit 1; }
port=$(cat "$simdir/port")

cat >"$workdir/user_cfg.json" <<CFG
{"host": "127.0.0.1:$port", "ak": "demo-access-key", "sk": "demo-secret-key"}
CFG

# The agent keeps its ssh key pair under $HOME/.ssh; the demo gives it a home
# of its own so the machine's keys stay untouched.
mkdir -p -m 700 "$workdir/home/.ssh"

echo "== agent in $workdir, console simulator on 127.0.0.1:$port"
status=0
# The agent's commands (ssh above all) read its standard input: give it none.
(cd "$workdir" && HOME="$workdir/home" ./corvane-agent </dev/null) || status=$?
echo "== the agent ended with status $status"
echo "== what the console received:"
python3 - "$simdir/requests.jsonl" <<'PY'
import json, sys
violations = 0
for line in open(sys.argv[1]):
    r = json.loads(line)
    violations += len(r["violations"])
    print(f'  #{r["seq"]} {r["method"]} {r["target"]}  {len(r["body"])} bytes  violations: {len(r["violations"])}')
    for v in r["violations"]:
        print("     ", v)
print(f"== {violations} protocol violations")
sys.exit(1 if violations else 0)
PY
echo "== machine state left in $workdir/machine_state.json:"
cat "$workdir/machine_state.json" 2>/dev/null && echo
exit "$status"
