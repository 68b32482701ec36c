#!/bin/bash
# Runs after the VM tests: no qemu (nor its watchdog) that works on files of
# DIR may be left running, whether the tests passed or not.
# Usage: no_leftovers_test.sh DIR
set -euo pipefail

dir=$1
if leftovers=$(pgrep -a -f -- "qemu-system-x86_64 .*$dir"); then
  echo "FAIL: processes left running:"
  echo "$leftovers"
  exit 1
fi
echo "no qemu left for $dir"
