#!/bin/bash
# The boot repair on a real destination: inside the fixture VM, a disk is
# partitioned, mounted at /mnt/sysdisk and /mnt/sysdisk/boot and given a copy
# of the VM's own Debian system as a source would have it
# (copy-source-system.sh); then, from this machine, the agent's commands:
# the scp of the scripts and the eight grub archives, and
#   ssh root@ADDR "bash -x /mnt/update_target.sh -i  -t Debian -m '/mnt/sysdisk:/,'"
# The copy's files are checked inside the VM, and after the VM is powered off
# each repaired disk must boot on its own (boot-check.sh, as the only disk,
# up to the test-bed init's ready line with its fstab mounted).
# Cases: a virtio disk, an NVMe disk holding a copy without BIOS grub
# modules (grub from the archive), and a map naming a directory that is
# not mounted (non-zero status, a clear line on standard error, no mount left).
# Usage: boot_repair_test.sh STATE_DIR SOURCE_DIR BUILD_DIR BOOT_TIMEOUT
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../../tools
state=$1 source_dir=$2 build=$3 boot_timeout=$4
# shellcheck source=/dev/null
source "$state/vm.conf"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Each phase's duration and the host's load at its end go to the output and
# to STATE_DIR/phases.tsv (name, seconds, load averages), for the run's
# phase table.
phases=$state/phases.tsv
: >"$phases"
phase_started=$SECONDS
phase() {
  local seconds=$((SECONDS - phase_started)) load
  load=$(cut -d' ' -f1-3 /proc/loadavg)
  printf '%s\t%s\t%s\n' "$1" "$seconds" "$load" >>"$phases"
  echo "phase: $1: $seconds s (load $load)"
  phase_started=$SECONDS
}

vm() { "$tools/vm/vm.sh" ssh --state "$state" -- "$@"; }

# root's ssh files as the agent has them: the VM's key as a default identity
# and its host key already known.
mkdir -m 700 "$work/ssh"
cp "$VM_KEY" "$work/ssh/id_ed25519"
cp "$VM_KEY.pub" "$work/ssh/id_ed25519.pub"
cp "$state/known_hosts" "$work/ssh/known_hosts"

# The files beside the agent that the boot repair copies.
cmake --build "$build" --target grub_archives >/dev/null
archives=$build/grub-archives
mkdir "$work/agent"
cp "$source_dir"/scripts/update_target.sh "$source_dir"/scripts/install_target_grub.sh "$work/agent/"
cp "$archives"/grub_i386-pc_*.tgz "$work/agent/"

# The agent's commands, run from its working directory.
agent_boot_repair() {
  local map=$1
  (
    cd "$work/agent"
    # shellcheck disable=SC2016 # expanded by the inner shell
    "$tools/vm/with-private-ssh.sh" "$work/ssh" -- bash -c '
      set -u
      ip=$1 map=$2
      scp ./update_target.sh root@$ip:/mnt/
      scp ./install_target_grub.sh root@$ip:/mnt/sysdisk
      for tag in c7 c8 c9 u16 u18 u20 u22 u24; do
        scp ./grub_i386-pc_$tag.tgz root@$ip:/mnt/sysdisk
      done
      ssh root@$ip "bash -x /mnt/update_target.sh -i  -t Debian -m '\''$map'\''"
    ' agent "$VM_ADDR" "$map"
  )
}

# What the repair left in the copy, with the new UUIDs named.
inspect_copy() {
  vm bash -s "$1" <<'INSPECT'
set -u
part=$1 root=/mnt/sysdisk
new_root=$(blkid -s UUID -o value "${part}2") new_boot=$(blkid -s UUID -o value "${part}1")
echo "--- fstab"
sed -e "s/$new_root/NEW-ROOT/" -e "s/$new_boot/NEW-BOOT/" "$root/etc/fstab"
echo "--- network"
ls "$root/etc/systemd/network"
cat "$root/etc/udev/rules.d/70-persistent-net.rules"
echo "--- mounts below the copy"
findmnt -rn -o TARGET -R "$root"
echo "--- files placed by the agent"
ls "$root" | grep -e grub_i386-pc -e install_target_grub || echo none
echo "--- grub"
[[ -s $root/boot/grub/i386-pc/core.img ]] && echo "core.img installed"
grep -E "^[[:space:]]*linux[[:space:]]" "$root/boot/grub/grub.cfg" | head -n 1 |
  sed -e "s/$new_root/NEW-ROOT/" -e 's/vmlinuz-[^ ]*/vmlinuz-VERSION/'
echo "--- initramfs"
for initrd in "$root"/boot/initrd.img-*; do
  [[ $initrd -nt /tmp/before-repair ]] && echo "rebuilt"
  lsinitramfs "$initrd" | grep -oE '/(virtio_blk|virtio_scsi|virtio_pci|nvme)\.ko' | sort -u | tr '\n' ' '
  echo
done
INSPECT
}

expected_copy() {
  cat <<'EXPECTED'
--- fstab
# /etc/fstab: static file system information.
# <file system>                            <mount point>  <type>  <options>          <dump>  <pass>
UUID=NEW-ROOT  /              ext4    errors=remount-ro  0       1
UUID=NEW-BOOT  /boot          ext4    defaults           0       2
# corvane-agent: device gone after the migration: UUID=0d6e2a54-5a4c-4b1e-9d61-7c1f3a9e0003  none           swap    sw                 0       0
--- network
10-eth0.link.corvane-source-hardware
20-dhcp.network
# corvane-agent: pinned to the source hardware: SUBSYSTEM=="net", ACTION=="add", ATTR{address}=="52:54:00:aa:bb:01", NAME="eth0"
--- mounts below the copy
/mnt/sysdisk
/mnt/sysdisk/boot
--- files placed by the agent
none
--- grub
core.img installed
	linux	/vmlinuz-VERSION root=UUID=NEW-ROOT ro console=ttyS0 net.ifnames=0 init=/usr/local/sbin/corvane-init 
--- initramfs
rebuilt
/nvme.ko /virtio_blk.ko /virtio_pci.ko /virtio_scsi.ko 
EXPECTED
}

repair_case() {
  local name=$1 disk=$2 part=$3 variant=${4:-}
  echo "== $name: copying the system onto $disk $variant"
  vm bash -s "$disk" "$variant" <"$here/copy-source-system.sh" >"$work/$name.copy.log" 2>&1 ||
    { cat "$work/$name.copy.log" >&2; fail "$name: preparing $disk"; }
  phase "$name: copy of the system"
  vm touch /tmp/before-repair
  echo "== $name: boot repair"
  local started=$SECONDS status=0
  agent_boot_repair "/mnt/sysdisk:/," >"$work/$name.out" 2>"$work/$name.err" || status=$?
  echo "== $name: update_target.sh ended with status $status after $((SECONDS - started)) s"
  ((status == 0)) || { tail -n 60 "$work/$name.err" >&2; fail "$name: update_target.sh failed"; }
  phase "$name: boot repair (scp and update_target.sh)"
  inspect_copy "$part" >"$work/$name.inspect" 2>&1 || true
  if ! diff <(expected_copy) "$work/$name.inspect" >"$work/$name.diff"; then
    cat "$work/$name.diff" >&2
    fail "$name: the repaired copy differs from the expected one (< expected, > actual)"
  fi
  vm sync
  vm umount /mnt/sysdisk/boot /mnt/sysdisk
  phase "$name: checks of the copy"
}

repair_case virtio /dev/vdb /dev/vdb
# The NVMe copy has no BIOS grub modules: grub comes from the archive.
repair_case nvme /dev/nvme0n1 /dev/nvme0n1p no-bios-grub

# A map naming a directory where nothing is mounted: the repair stops with a
# line saying so, and the bind mount it made before is undone.
echo "== failure: /mnt/datadisk7 not mounted"
vm 'mount /dev/vdb2 /mnt/sysdisk && mkdir -p /mnt/datadisk1 /mnt/datadisk7 && mount -t tmpfs data /mnt/datadisk1'
status=0
agent_boot_repair "/mnt/sysdisk:/,/mnt/datadisk7:/srv/www,/mnt/datadisk1:/data," >/dev/null 2>"$work/failure.err" || status=$?
((status != 0)) || fail "update_target.sh succeeded with /mnt/datadisk7 not mounted"
grep -qxF "update_target.sh: error: /mnt/datadisk7 (for /srv/www) is not a mount point" "$work/failure.err" ||
  { cat "$work/failure.err" >&2; fail "no clear error line for the unmounted /mnt/datadisk7"; }
left=$(vm findmnt -rn -o TARGET -R /mnt/sysdisk)
[[ $left == /mnt/sysdisk ]] || fail "mounts left below /mnt/sysdisk after the failure: $left"
vm 'umount /mnt/datadisk1 /mnt/sysdisk && sync'
phase "failure: an unmounted directory in the map"

"$tools/vm/vm.sh" stop --state "$state"
phase "VM stopped"

for name in virtio nvme; do
  image=$state/disk-vdb.img
  [[ $name == nvme ]] && image=$state/disk-nvme0n1.img
  echo "== $name: booting the repaired disk alone"
  "$tools/vm/boot-check.sh" --timeout "$boot_timeout" --marker CORVANE-VM-READY --log "$work/$name.console" "$image" ||
    fail "$name: the repaired disk did not boot"
  if grep -q "did not mount" "$work/$name.console"; then
    cat "$work/$name.console" >&2
    fail "$name: the repaired system's fstab did not mount"
  fi
  phase "$name: boot check"
done
echo "boot repair test passed"
