#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds everything and runs all
# tests. Extra arguments go to ctest (for example -L vm, or -LE vm).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-deps.sh
bash tools/vm/install-deps.sh
bash tools/build.sh
cd build
ctest --output-on-failure -j2 "$@"
