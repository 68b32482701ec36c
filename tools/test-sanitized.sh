#!/usr/bin/env bash
# Builds the agent and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer in ./build-asan and runs there every test that
# needs no VM. A sanitizer report ends the process it occurs in, so it fails
# its test. Extra arguments go to ctest (for example -R Runtime).
set -euo pipefail
cd "$(dirname "$0")/.."
werror=OFF
[[ "${CI:-}" == "true" ]] && werror=ON
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=ON -DCORVANE_VM_TESTS=OFF \
  -DCORVANE_WARNINGS_AS_ERRORS="$werror" >/dev/null
cmake --build build-asan -j"$(nproc)"
cd build-asan
ctest --output-on-failure -j2 -LE vm "$@"
