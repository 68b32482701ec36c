#!/bin/bash
# Builds the disks of a migration source with the layouts real servers have,
# from Debian 11 (bullseye) packages, and prints the directory that holds
# them: system.img (GPT: an EFI system partition with grub, /boot on a
# partition, "/", /home and swap as logical volumes), six.img (six file
# systems on primary and logical partitions), mirror-a.img and mirror-b.img
# (a RAID1 pair) and xfs.img (XFS on the whole disk). shapes/make-disks.sh
# says what goes where. The system boots by itself through UEFI firmware
# with a dracut initramfs and systemd, and the test-bed unit brings up its
# address and sshd (vm.sh start --uefi-boot).
#
# The root file system is made here with debootstrap; the disks are laid out
# in a test-bed VM (127.0.0.8) that gets them as its data disks, so no loop
# device or volume of this machine is ever touched. The result is cached
# under $CORVANE_VM_CACHE (default tools/vm/cache) as shapes-HASH, HASH
# naming this script, shapes/ and the test-bed files it installs; a
# concurrent caller waits for one build. The images are the cached
# originals: start VMs on copy-on-write layers over them.
#
# Environment: CORVANE_VM_CACHE, CORVANE_VM_MIRROR (Debian mirror URL).
set -euo pipefail
# shellcheck disable=SC2154 # cache, mirror: set by build-image.sh

shapes_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# The guest image's functions: module pruning, the systemd set-up.
# shellcheck source-path=SCRIPTDIR source=build-image.sh
source "$shapes_here/build-image.sh"

readonly SHAPES_SUITE=bullseye
readonly BUILDER_ADDR=127.0.0.8
readonly SHAPES_KERNEL=linux-image-amd64
readonly SHAPES_INITRAMFS_DRIVERS=(virtio_pci virtio_blk ext4 xfs vfat dm_mod raid1 md_mod)
# Disk sizes in MiB.
readonly SYSTEM_MIB=2200 SIX_MIB=512 MIRROR_MIB=128 XFS_MIB=320

builder_state= shapes_work=

shapes_log() { echo "build-shapes-source: $*" >&2; }

shapes_key() {
  (cd "$shapes_here" && sha256sum build-shapes-source.sh build-image.sh shapes/* guest/corvane-init \
    guest/corvane-testbed.service && echo "$SHAPES_SUITE $mirror") | sha256sum | cut -c1-16
}

shapes_packages() {
  grep -v -e '^#' -e '^[[:space:]]*$' "$shapes_here/shapes/packages.txt"
}

# The Debian 11 root: a host name of its own, the test-bed bring-up, sshd
# for key logins only (OpenSSH 8.4 knows no SetEnv), dracut as Debian sets
# it (host-only) with the drivers of virtio disks, LVM and RAID1, grub on
# the serial console.
configure_shapes_root() {
  local root=$1
  echo corvane-shapes >"$root/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tcorvane-shapes\n' >"$root/etc/hosts"
  install -m 0755 "$shapes_here/guest/corvane-init" "$root/usr/local/sbin/corvane-init"
  configure_systemd "$root"
  rm -f "$root"/etc/ssh/ssh_host_*
  cat >"$root/etc/ssh/sshd_config.d/corvane.conf" <<'CONF'
HostKey /etc/ssh/ssh_host_ed25519_key
PermitRootLogin prohibit-password
PasswordAuthentication no
UsePAM no
UseDNS no
MaxStartups 100
KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org
CONF
  printf 'add_drivers+=" %s "\ncompress="gzip"\n' "${SHAPES_INITRAMFS_DRIVERS[*]}" \
    >"$root/etc/dracut.conf.d/50-corvane-shapes.conf"
  cat >"$root/etc/default/grub" <<'GRUB'
GRUB_DEFAULT=0
GRUB_TIMEOUT=0
GRUB_DISTRIBUTOR=Debian
GRUB_CMDLINE_LINUX_DEFAULT=""
GRUB_CMDLINE_LINUX="console=ttyS0 net.ifnames=0"
GRUB_TERMINAL="serial console"
GRUB_SERIAL_COMMAND="serial --unit=0 --speed=115200"
GRUB
}

build_shapes() {
  local work=$1 out=$2 root=$1/root
  mkdir -p "$cache/debs-$SHAPES_SUITE" "$out"
  shapes_log "debootstrap $SHAPES_SUITE from $mirror"
  INITRD=No debootstrap --variant=minbase --cache-dir="$cache/debs-$SHAPES_SUITE" \
    --include="$(shapes_packages | grep -vx "$SHAPES_KERNEL" | paste -sd, -)" "$SHAPES_SUITE" "$root" "$mirror" \
    >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; return 1; }
  # The kernel's package asks for initramfs-tools or another initramfs
  # builder, and debootstrap would take initramfs-tools: the kernel comes
  # once dracut is there.
  shapes_log "$SHAPES_KERNEL with dracut"
  { chroot "$root" apt-get -q update &&
    chroot "$root" env INITRD=No DEBIAN_FRONTEND=noninteractive apt-get -q -y --no-install-recommends \
      install "$SHAPES_KERNEL"; } >"$work/kernel.log" 2>&1 || { tail -n 30 "$work/kernel.log" >&2; return 1; }
  [[ ! -e $root/usr/sbin/update-initramfs ]] || { shapes_log "initramfs-tools came with the kernel"; return 1; }
  configure_shapes_root "$root"
  prune_root "$root"
  unmount_tree "$root"
  tar --numeric-owner -C "$root" -czf "$work/root.tar.gz" .
  remove_tree "$root"

  truncate -s "${SYSTEM_MIB}M" "$out/system.img"
  truncate -s "${SIX_MIB}M" "$out/six.img"
  truncate -s "${MIRROR_MIB}M" "$out/mirror-a.img" "$out/mirror-b.img"
  truncate -s "${XFS_MIB}M" "$out/xfs.img"
  builder_state=$work/builder
  local state=$builder_state
  local vm=("$shapes_here/vm.sh")
  shapes_log "laying out the disks in a VM"
  "${vm[@]}" start --state "$state" --name shapes-builder --addr "$BUILDER_ADDR" --mem 2048 \
    --data-image "vdb:$out/system.img" --data-image "vdc:$out/six.img" \
    --data-image "vdd:$out/mirror-a.img" --data-image "vde:$out/mirror-b.img" \
    --data-image "vdf:$out/xfs.img" >"$work/builder.log" 2>&1 ||
    { cat "$work/builder.log" >&2; return 1; }
  "${vm[@]}" ssh --state "$state" -- 'mkdir -p /stage && mount -t tmpfs -o size=1200M stage /stage &&
    tar --numeric-owner -xzf - -C /stage' <"$work/root.tar.gz"
  # Standard output carries only the result's path.
  "${vm[@]}" ssh --state "$state" -- bash -s layout <"$shapes_here/shapes/make-disks.sh" >&2
  "${vm[@]}" ssh --state "$state" -- bash -s finish <"$shapes_here/shapes/make-disks.sh" >&2
  "${vm[@]}" stop --state "$state"
  builder_state=
}

# Whatever ends the build ends the builder VM and unmounts the tmpfs.
shapes_cleanup() {
  [[ -z $builder_state ]] || "$shapes_here/vm.sh" stop --state "$builder_state" >/dev/null 2>&1 || true
  [[ -z $shapes_work ]] || unmount_tree "$shapes_work"
}

shapes_main() {
  mkdir -p "$cache"
  local key
  key=$(shapes_key)
  local out=$cache/shapes-$key
  if [[ -f $out/ready ]]; then
    echo "$out"
    return 0
  fi
  exec 8>"$cache/shapes.lock"
  flock 8
  if [[ ! -f $out/ready ]]; then
    # The builder VM boots the test-bed image: build it first, outside the
    # tmpfs below.
    "$shapes_here/build-image.sh" >/dev/null
    local work=$cache/shapes-work-$key
    remove_tree "$work"
    remove_tree "$out"
    mkdir -p "$work"
    shapes_work=$work
    trap shapes_cleanup EXIT
    mount -t tmpfs -o size=4G,mode=0755 corvane-shapes-build "$work"
    local started=$SECONDS
    build_shapes "$work" "$work/out.tmp"
    # The images leave the tmpfs for the cache's disk.
    mkdir -p "$out.tmp"
    cp --sparse=always "$work/out.tmp"/*.img "$out.tmp/"
    remove_tree "$work"
    shapes_work=
    mv "$out.tmp" "$out"
    touch "$out/ready"
    local old
    for old in "$cache"/shapes-*; do
      [[ $old == "$out" || $old == "$cache/shapes.lock" ]] || remove_tree "$old"
    done
    shapes_log "built $out in $((SECONDS - started)) s"
  fi
  echo "$out"
}

shapes_main "$@"
