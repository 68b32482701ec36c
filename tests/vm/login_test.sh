#!/bin/bash
# Logs in to the fixture VM the way the agent does (ssh as root on port 22 of
# the VM's own address, host key accepted on first contact, default identity
# and known_hosts from /root/.ssh) and compares what the VM reports about its
# disks with the disks the fixture asked for.
# Usage: login_test.sh STATE_DIR DISK_SPEC...
#   DISK_SPEC: NAME:SIZE:SERIAL as given to vm.sh (nvme0n1 for --nvme disks)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../../tools/vm
state=$1
shift
# shellcheck source=/dev/null
source "$state/vm.conf"

machine_ssh_files() {
  find /root/.ssh -type f -exec sha256sum {} + 2>/dev/null | sort || true
}

serial_path() {
  case $1 in
    nvme*) echo "/sys/class/block/$1/device/serial" ;;
    *) echo "/sys/class/block/$1/serial" ;;
  esac
}

private_ssh=$(mktemp -d)
trap 'rm -rf "$private_ssh"' EXIT
cp "$VM_KEY" "$private_ssh/id_ed25519"
cp "$VM_KEY.pub" "$private_ssh/id_ed25519.pub"
machine_before=$(machine_ssh_files)

system_disk_bytes=$(qemu-img info -U --output=json "$state/system.qcow2" |
  sed -n 's/.*"virtual-size": \([0-9]*\).*/\1/p')
expected="lsblk
vda disk $system_disk_bytes /"
remote="echo lsblk; lsblk --bytes -o NAME,TYPE,SIZE,MOUNTPOINT | awk 'NR > 1 {print \$1, \$2, \$3, \$4}'"
remote+="; echo findmnt; findmnt -n -o SOURCE /"
serials=
for spec in "$@"; do
  IFS=: read -r name size serial <<<"$spec"
  expected+=$'\n'"$name disk $(numfmt --from=iec "$size") "
  serials+=$'\n'"serial $name $serial"
  remote+="; echo serial $name \$(cat $(serial_path "$name"))"
done
expected+=$'\n'"findmnt"$'\n'"/dev/vda$serials"

console_tail() {
  "$tools/vm.sh" console --state "$state" | tail -n 40
}

actual=$("$tools/with-private-ssh.sh" "$private_ssh" -- \
  ssh -o StrictHostKeyChecking=accept-new -o BatchMode=yes "root@$VM_ADDR" "$remote") ||
  { echo "FAIL: ssh root@$VM_ADDR"; console_tail; exit 1; }

failures=0
check() {
  local what=$1 want=$2 got=$3
  if [[ $want != "$got" ]]; then
    echo "FAIL: $what"
    diff <(echo "$want") <(echo "$got") || true
    failures=$((failures + 1))
  fi
}
check "what the VM reports" "$expected" "$actual"
check "host key accepted into the test's own known_hosts" \
  "$(cut -d' ' -f2,3 "$state/known_hosts")" "$(cut -d' ' -f2,3 "$private_ssh/known_hosts")"
check "the machine's /root/.ssh is untouched" "$machine_before" "$(machine_ssh_files)"
((failures == 0)) || exit 1
echo "login test passed"
