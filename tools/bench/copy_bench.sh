#!/bin/bash
# The copy benchmark: the agent's copy pass against bare rsync with the
# same options, over a test sshd on loopback (needs root, sshd, rsync).
#
#   tools/bench/copy_bench.sh [--size-mb N] [--files N] [--scratch DIR]
#
# Defaults: 2048 MiB in 100000 files, under /tmp (twice the size is needed
# there beside the source for the two copies). Builds the driver
# corvane-copy-bench into ./build first. Figures to compare with: wall
# ratio <= 1.02, agent CPU <= 1 % of rsync's, agent PSS <= 6 MB.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target corvane-copy-bench -j"$(nproc)" >/dev/null
exec build/tests/corvane-copy-bench "$@"
