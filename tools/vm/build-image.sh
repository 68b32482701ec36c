#!/bin/bash
# Builds the guest system of the destination-VM test bed from Debian packages
# and prints the directory that holds it: vmlinuz, initrd.img, rootfs.img
# (a raw ext4 image of the whole root file system, no partition table) and
# source-system.img (the same system as a migration source's system disk:
# an MBR with a /boot and a / partition).
#
# The result is cached under $CORVANE_VM_CACHE (default tools/vm/cache) in a
# directory named after a hash of this script and of guest/, so it is built
# again only when one of them changes. Downloaded packages are kept in
# $CORVANE_VM_CACHE/debs. Concurrent callers wait for one build.
#
# Environment: CORVANE_VM_CACHE, CORVANE_VM_MIRROR (Debian mirror URL),
# CORVANE_VM_SUITE (default bookworm).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
cache=${CORVANE_VM_CACHE:-$here/cache}
mirror=${CORVANE_VM_MIRROR:-http://deb.debian.org/debian}
suite=${CORVANE_VM_SUITE:-bookworm}
readonly ROOTFS_SIZE=2G

# Kernel module trees a VM with virtio and NVMe disks never loads; dropping
# them keeps the image small, which matters when tests copy the root file
# system inside the emulated guest.
readonly UNUSED_MODULE_DIRS=(
  sound drivers/gpu drivers/media drivers/infiniband drivers/usb drivers/iio
  drivers/staging drivers/hwmon drivers/hid drivers/comedi drivers/mtd
  drivers/video drivers/target drivers/mmc drivers/isdn drivers/platform
  drivers/bluetooth drivers/net/wireless drivers/net/ethernet drivers/net/can
  drivers/net/usb net/mac80211 net/wireless net/bluetooth
)
# Within these trees only the named subdirectories stay: the rest are
# network protocols, file systems and host adapters no test-bed VM uses. What
# stays covers the disks and stacks a migration source may have (virtio,
# NVMe, SCSI disks, LVM and RAID in drivers/md, LUKS in crypto, ext4, xfs,
# btrfs, vfat for an EFI partition). Every MiB left out is a MiB the road's
# compressed copy (about 1 MiB/s between two emulated guests), the tree
# comparisons and the boot repair test's copies no longer carry.
readonly KEPT_SUBDIRS_OF=(
  "net:core ipv4 ipv6 unix packet"
  "fs:ext4 jbd2 xfs btrfs fat nls isofs squashfs overlayfs fuse efivarfs autofs quota"
  "drivers/scsi:"
  "drivers/net:"
)
readonly MORE_UNUSED_MODULE_DIRS=(
  drivers/input drivers/misc drivers/watchdog drivers/i2c drivers/atm drivers/edac
  drivers/leds drivers/nfc drivers/thunderbolt drivers/firewire drivers/pcmcia
  drivers/parport drivers/spi drivers/gnss drivers/fpga drivers/soundwire drivers/ntb
  drivers/uio drivers/xen drivers/hv drivers/mfd drivers/regulator drivers/pinctrl
  drivers/gpio drivers/memstick drivers/w1 drivers/ssb drivers/bcma drivers/net/phy
  drivers/power drivers/extcon drivers/counter drivers/auxdisplay drivers/most
  lib/test_bpf.ko
)
readonly INITRAMFS_MODULES=(virtio_pci virtio_blk virtio_scsi nvme sd_mod ext4 xfs)
readonly SOURCE_SYSTEM_SIZE_MIB=2048
readonly SOURCE_BOOT_SIZE_MIB=300

work=

log() { echo "build-image: $*" >&2; }

image_key() {
  (cd "$here" && sha256sum build-image.sh guest/* && echo "$suite $mirror") | sha256sum | cut -c1-16
}

guest_packages() {
  grep -v -e '^#' -e '^[[:space:]]*$' "$here/guest/packages.txt" | paste -sd, -
}

# Unmounts DIR and everything mounted below it, deepest first.
unmount_tree() {
  local dir=$1 target
  findmnt -rn -o TARGET | awk -v dir="$dir" '$0 == dir || index($0, dir "/") == 1' |
    sort -r | while read -r target; do
      umount -l "$target" || true
    done
}

remove_tree() {
  [[ -e $1 ]] || return 0
  unmount_tree "$1"
  rm -rf --one-file-system "$1"
}

# Prints the file in DIR matching PATTERN with the highest version.
newest() {
  find "$1" -maxdepth 1 -name "$2" | sort -V | tail -n 1
}

configure_root() {
  local root=$1
  echo corvane-dest >"$root/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tcorvane-dest\n' >"$root/etc/hosts"
  echo '# <file system> <mount point> <type> <options> <dump> <pass>' >"$root/etc/fstab"

  install -m 0755 "$here/guest/corvane-init" "$root/usr/local/sbin/corvane-init"
  install -m 0755 "$here/guest/power" "$root/usr/local/sbin/poweroff"
  ln -sf poweroff "$root/usr/local/sbin/reboot"
  configure_systemd "$root"

  rm -f "$root"/etc/ssh/ssh_host_*
  # Commands run over ssh print as on a cloud image with a UTF-8 locale
  # (lsblk draws its tree with "└─"), whatever LANG the client sends.
  cat >"$root/etc/ssh/sshd_config.d/corvane.conf" <<'CONF'
HostKey /etc/ssh/ssh_host_ed25519_key
PermitRootLogin prohibit-password
PasswordAuthentication no
UsePAM no
UseDNS no
MaxStartups 100
SetEnv LANG=C.UTF-8
# Key exchange by curve25519 alone: the client's first choice otherwise,
# sntrup761x25519, costs an emulated guest 4.5 s per connection instead of
# 1.5 s (tools/vm/measure-levers.sh). Every VM of the test bed, the
# destinations and the road's source, offers only this.
KexAlgorithms curve25519-sha256,curve25519-sha256@libssh.org
CONF

  # The initramfs holds only the listed drivers, gzip'ed fast: the boot
  # repair rebuilds it in every copy (update-initramfs -u -k all), on an
  # emulated CPU. MODULES=dep took longer (hardware detection).
  printf 'MODULES=list\nCOMPRESS=gzip\nCOMPRESSLEVEL=1\n' >"$root/etc/initramfs-tools/conf.d/corvane"
  printf '%s\n' "${INITRAMFS_MODULES[@]}" >"$root/etc/initramfs-tools/modules"
}

# What a guest booted with systemd (vm.sh --init /lib/systemd/systemd) runs:
# the test-bed bring-up unit in place of Debian's ssh.service (whose host
# keys the guest does not have), and none of the timers that would change
# the system while the road compares its copy with it (apt, dpkg's backup,
# e2scrub, fstrim). The journal stays in memory, out of the copied tree.
configure_systemd() {
  local root=$1 units=$1/etc/systemd/system unit
  install -m 0644 "$here/guest/corvane-testbed.service" "$units/corvane-testbed.service"
  mkdir -p "$units/multi-user.target.wants" "$root/etc/systemd/journald.conf.d"
  ln -sf ../corvane-testbed.service "$units/multi-user.target.wants/corvane-testbed.service"
  for unit in ssh.service apt-daily.timer apt-daily-upgrade.timer dpkg-db-backup.timer \
    e2scrub_all.timer fstrim.timer; do
    ln -sf /dev/null "$units/$unit"
  done
  printf '[Journal]\nStorage=volatile\n' >"$root/etc/systemd/journald.conf.d/corvane-testbed.conf"
}

prune_root() {
  local root=$1 kernel dir
  for kernel in "$root"/usr/lib/modules/*; do
    for dir in "${UNUSED_MODULE_DIRS[@]}" "${MORE_UNUSED_MODULE_DIRS[@]}"; do
      rm -rf "$kernel/kernel/$dir"
    done
    local entry tree kept sub
    for entry in "${KEPT_SUBDIRS_OF[@]}"; do
      tree=${entry%%:*} kept=" ${entry#*:} "
      for sub in "$kernel/kernel/$tree"/*/; do
        sub=${sub%/}
        [[ -d $sub && $kept != *" ${sub##*/} "* ]] && rm -rf "$sub"
      done
    done
    chroot "$root" depmod "${kernel##*/}"
  done
  rm -rf "$root"/usr/share/doc/* "$root"/usr/share/man/* "$root"/usr/share/locale/* \
    "$root"/var/cache/apt/archives/*.deb "$root"/var/lib/apt/lists/*_Packages
}

# The source system of the migration road: the guest tree with a host name
# of its own, /boot and its data disks in /etc/fstab by label (the data disks
# "nofail": the test makes them), and the boot loader settings a migrated
# copy needs to boot on the test bed (serial console, the test-bed init).
configure_source_root() {
  local src=$1
  echo corvane-source >"$src/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tcorvane-source\n' >"$src/etc/hosts"
  mkdir -p "$src/data" "$src/srv" "$src/opt/app"
  cat >"$src/etc/fstab" <<'FSTAB'
# <file system>         <mount point>  <type>  <options>          <dump>  <pass>
LABEL=corvane-src-root  /              ext4    errors=remount-ro  0       1
LABEL=corvane-src-boot  /boot          ext4    defaults           0       2
LABEL=corvane-data      /data          ext4    defaults,nofail    0       2
LABEL=corvane-srv       /srv           ext4    defaults,nofail    0       2
LABEL=corvane-app       /opt/app       ext4    defaults,nofail    0       2
FSTAB
  cat >"$src/etc/default/grub" <<'GRUB'
GRUB_DEFAULT=0
GRUB_TIMEOUT=0
GRUB_DISTRIBUTOR=Debian
GRUB_CMDLINE_LINUX_DEFAULT=""
GRUB_CMDLINE_LINUX="console=ttyS0 net.ifnames=0 init=/usr/local/sbin/corvane-init"
GRUB_TERMINAL="serial console"
GRUB_SERIAL_COMMAND="serial --unit=0 --speed=115200"
GRUB
}

# Writes IMAGE: an MBR, partition 1 (/boot, bootable) and partition 2 (/),
# each an ext4 file system made from the tree with mkfs.ext4 -d and written
# at its offset (no loop device).
make_source_system() {
  local root=$1 image=$2 work=$3
  local src=$work/source boot_mib=$SOURCE_BOOT_SIZE_MIB
  local root_mib=$((SOURCE_SYSTEM_SIZE_MIB - 1 - boot_mib))
  cp -a "$root" "$src"
  configure_source_root "$src"
  mv "$src/boot" "$work/source-boot"
  mkdir "$src/boot"

  truncate -s "${SOURCE_SYSTEM_SIZE_MIB}M" "$image"
  printf 'label: dos\nstart=1MiB, size=%sMiB, type=83, bootable\nsize=%sMiB, type=83\n' \
    "$boot_mib" "$root_mib" | sfdisk -q "$image"
  truncate -s "${boot_mib}M" "$work/boot.part"
  mkfs.ext4 -q -F -L corvane-src-boot -d "$work/source-boot" "$work/boot.part"
  dd if="$work/boot.part" of="$image" bs=1M seek=1 conv=notrunc,sparse status=none
  rm "$work/boot.part"
  truncate -s "${root_mib}M" "$work/root.part"
  mkfs.ext4 -q -F -L corvane-src-root -d "$src" "$work/root.part"
  dd if="$work/root.part" of="$image" bs=1M seek=$((1 + boot_mib)) conv=notrunc,sparse status=none
  rm -rf "$work/root.part" "$src" "$work/source-boot"
}

build() {
  local work=$1 out=$2
  local root=$work/root
  mkdir -p "$cache/debs" "$out"

  log "debootstrap $suite from $mirror"
  # INITRD=No: the kernel package makes no initramfs yet; the one made below
  # holds only the modules listed above.
  INITRD=No debootstrap --variant=minbase --cache-dir="$cache/debs" \
    --include="$(guest_packages)" "$suite" "$root" "$mirror" >"$work/debootstrap.log" 2>&1 ||
    { tail -n 30 "$work/debootstrap.log" >&2; return 1; }

  configure_root "$root"
  prune_root "$root"
  log "initramfs"
  chroot "$root" update-initramfs -c -k all >"$work/initramfs.log" 2>&1 ||
    { cat "$work/initramfs.log" >&2; return 1; }

  # Whatever a package's scripts left mounted in the tree (/proc) must not
  # end up in the images.
  findmnt -rn -o TARGET | awk -v dir="$root" 'index($0, dir "/") == 1' | sed 's/^/build-image: left mounted: /' >&2
  unmount_tree "$root"
  cp "$(newest "$root/boot" 'vmlinuz-*')" "$out/vmlinuz"
  cp "$(newest "$root/boot" 'initrd.img-*')" "$out/initrd.img"
  log "root file system image"
  truncate -s "$ROOTFS_SIZE" "$out/rootfs.img"
  mkfs.ext4 -q -F -L corvane-root -d "$root" "$out/rootfs.img"
  log "source system disk image"
  make_source_system "$root" "$out/source-system.img" "$work"
}

main() {
  mkdir -p "$cache"
  local key
  key=$(image_key)
  local image=$cache/image-$key
  if [[ -f $image/ready ]]; then
    echo "$image"
    return 0
  fi

  exec 9>"$cache/build.lock"
  flock 9
  if [[ ! -f $image/ready ]]; then
    work=$cache/work-$key
    trap 'unmount_tree "$work"' EXIT
    remove_tree "$work"
    remove_tree "$image"
    mkdir -p "$work"
    # dpkg syncs every file it unpacks; in memory that costs nothing.
    mount -t tmpfs -o size=6G,mode=0755 corvane-vm-build "$work"
    local started=$SECONDS
    build "$work" "$work/out"
    mv "$work/out" "$image"
    touch "$image/ready"
    remove_tree "$work"
    local old
    for old in "$cache"/image-*; do
      [[ $old == "$image" ]] || remove_tree "$old"
    done
    log "built $image in $((SECONDS - started)) s"
  fi
  echo "$image"
}

# build-shapes-source.sh reads the functions above; run, the script builds.
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  main "$@"
fi
