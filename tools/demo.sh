#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds the agent, lays out a
# working directory with `cmake --install` and starts the agent there.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/build.sh
workdir=build/demo-workdir
rm -rf "$workdir"
cmake --install build --prefix "$workdir" >/dev/null
cat >"$workdir/user_cfg.json" <<'CFG'
{"host": "127.0.0.1:9", "ak": "demo-access-key", "sk": "demo-secret-key"}
CFG
cd "$workdir"
echo "== starting the agent in $PWD"
status=0
./corvane-agent || status=$?
echo "== the agent ended with status $status"
