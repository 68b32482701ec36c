#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine (as root), builds everything and the
# packages, and runs all tests. Extra arguments go to ctest (for example
# -L vm, or -LE vm).
# With --sanitize as the first argument, or CORVANE_SANITIZE=1 in the
# environment, the sanitizer suite (tools/test-sanitized.sh) runs after them.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=${CORVANE_SANITIZE:-0}
if [[ ${1:-} == --sanitize ]]; then
  sanitize=1
  shift
fi
bash tools/install-deps.sh
bash tools/vm/install-deps.sh
bash tools/build.sh
# The .deb, the .rpm and the .tar.gz, which the package tests read (only
# those of this build).
rm -rf build/packages
cmake --build build --target package
status=0
started=$SECONDS since=$(date +%s)
(cd build && ctest --output-on-failure -j2 "$@") || status=$?
echo "ctest took $((SECONDS - started)) s (load now $(cut -d' ' -f1-3 /proc/loadavg))"
python3 tools/vm/phase-report.py build/tests/vm "$since" || true
if [[ $sanitize == 1 ]]; then
  bash tools/test-sanitized.sh || status=$?
fi
exit "$status"
