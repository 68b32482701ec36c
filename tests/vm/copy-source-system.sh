#!/bin/bash
# Runs inside a test-bed VM (fed to bash over ssh): leaves DISK as the agent
# leaves a destination system disk before the boot repair. DISK gets an MBR
# with a /boot partition and a / partition, mounted at /mnt/sysdisk/boot and
# /mnt/sysdisk, and the VM's own system copied onto them as rsync copies a
# source. The copy is then made to look like a real source machine's: an
# fstab naming the source's (old) UUIDs and a swap partition, the kernel
# command line in /etc/default/grub (serial console, the test-bed init), and
# network settings bound to the source's hardware address. With
# "no-bios-grub" the copy loses its i386-pc grub modules, as a source that
# booted through EFI lacks them, so the repair must take the grub archive's.
# Usage: bash -s DISK [no-bios-grub] < copy-source-system.sh
set -euo pipefail

disk=$1 variant=${2:-}
root=/mnt/sysdisk
case $disk in
  *nvme*) part=${disk}p ;;
  *) part=$disk ;;
esac

parted -s "$disk" mklabel msdos mkpart primary ext4 1MiB 257MiB mkpart primary ext4 257MiB 100% set 1 boot on
partprobe "$disk"
udevadm settle
mkfs.ext4 -q -F "${part}1"
mkfs.ext4 -q -F "${part}2"
mkdir -p "$root"
mount "${part}2" "$root"
mkdir -p "$root/boot"
mount "${part}1" "$root/boot"

rsync -aHAX --one-file-system --exclude='/proc/*' --exclude='/sys/*' --exclude='/dev/*' \
  --exclude='/run/*' --exclude='/tmp/*' --exclude='/mnt/*' / "$root/"

[[ $variant != no-bios-grub ]] || rm -rf "$root/usr/lib/grub/i386-pc"

cat >"$root/etc/fstab" <<'FSTAB'
# /etc/fstab: static file system information.
# <file system>                            <mount point>  <type>  <options>          <dump>  <pass>
UUID=0d6e2a54-5a4c-4b1e-9d61-7c1f3a9e0001  /              ext4    errors=remount-ro  0       1
UUID=0d6e2a54-5a4c-4b1e-9d61-7c1f3a9e0002  /boot          ext4    defaults           0       2
UUID=0d6e2a54-5a4c-4b1e-9d61-7c1f3a9e0003  none           swap    sw                 0       0
FSTAB

cat >"$root/etc/default/grub" <<'GRUB'
GRUB_DEFAULT=0
GRUB_TIMEOUT=0
GRUB_DISTRIBUTOR=Debian
GRUB_CMDLINE_LINUX_DEFAULT=""
GRUB_CMDLINE_LINUX="console=ttyS0 net.ifnames=0 init=/usr/local/sbin/corvane-init"
GRUB_TERMINAL="serial console"
GRUB_SERIAL_COMMAND="serial --unit=0 --speed=115200"
GRUB

mkdir -p "$root/etc/systemd/network" "$root/etc/udev/rules.d"
printf '[Match]\nMACAddress=52:54:00:aa:bb:01\n\n[Link]\nName=eth0\n' >"$root/etc/systemd/network/10-eth0.link"
printf '[Match]\nName=e*\n\n[Network]\nDHCP=yes\n' >"$root/etc/systemd/network/20-dhcp.network"
printf 'SUBSYSTEM=="net", ACTION=="add", ATTR{address}=="52:54:00:aa:bb:01", NAME="eth0"\n' \
  >"$root/etc/udev/rules.d/70-persistent-net.rules"
sync
