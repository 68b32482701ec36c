#!/bin/bash
# The boot check tells a disk that boots from ones that do not: each image
# made by prepare_boot_disks.sh is checked alone, and the verdicts are
# compared with the expected ones in one go.
# Usage: boot_check_test.sh DISKS_DIR BOOT_TIMEOUT
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../../tools/vm
disks=$1 boot_timeout=$2
# A disk that cannot boot is waited for only briefly: hanging without a
# marker must end in "did not boot" within the bound, whatever the bound.
readonly HANG_TIMEOUT=60

# image, timeout, expected exit status of boot-check.sh
cases=(
  "bootable.img $boot_timeout 0"
  "no-mbr.img $boot_timeout 1"
  "no-boot-loader.img $HANG_TIMEOUT 1"
)

expected='' actual=''
for case in "${cases[@]}"; do
  read -r image timeout want <<<"$case"
  status=0
  "$tools/boot-check.sh" --timeout "$timeout" "$disks/$image" || status=$?
  expected+="$image: $want"$'\n'
  actual+="$image: $status"$'\n'
done

if [[ $expected != "$actual" ]]; then
  echo "FAIL: boot check verdicts (image: exit status)"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi
echo "boot check test passed"
