#!/bin/bash
# The copy benchmark: the agent's copy pass against bare rsync with the
# same options, over a test sshd on loopback, with four consoles (the
# console simulator answering at once, answering after 200 ms, refusing
# connections for 60 s from the middle of the copy on, answering at once
# over HTTPS; each copy after a sync), then the agent's CPU time while
# idle. Needs root, sshd, rsync and python3. Usage: --help (its text is the
# driver's options, checked against them and the docs by the test doc.usage).
#
# Defaults: 2048 MiB in 100000 files, under /tmp (three times the size is
# needed there: the source and the two copies of one round), 200 ms, 60 s,
# 30 s. Builds the driver corvane-copy-bench into ./build first. Targets:
# rsync's wall time in the agent's run at most 1.01 times bare rsync's with
# the instant console, 1.02 with the slow and the refusing one; agent CPU
# at most 0.3 % of rsync's; the idle agent below 0.1 % of one core.
set -euo pipefail
if [[ ${1-} == -h || ${1-} == --help ]]; then
  cat <<'USAGE'
usage: tools/bench/copy_bench.sh [--size-mb N] [--files N] [--scratch DIR]
                                 [--delay-ms N] [--refusal-s S] [--idle-s S]
USAGE
  exit 0
fi
cd "$(dirname "$0")/../.."
if [[ ! -f build/CMakeCache.txt ]]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build build --target corvane-copy-bench -j2 >/dev/null
exec build/tests/corvane-copy-bench "$@"
