#!/bin/bash
# Runs inside a test-bed VM (fed to bash over ssh): turns DISK into a disk
# that boots on its own through BIOS and grub, the way a migrated system disk
# must: one MBR partition holding a copy of the running root file system,
# grub installed for i386-pc, and a grub.cfg that starts the kernel with the
# serial console and the test-bed init (which prints CORVANE-BOOT-OK).
# Usage: bash -s DISK < make-boot-disk.sh
set -euo pipefail

disk=$1
target=/mnt/bootdisk
case $disk in
  *nvme*) part=${disk}p1 ;;
  *) part=${disk}1 ;;
esac

parted -s "$disk" mklabel msdos mkpart primary ext4 1MiB 100% set 1 boot on
partprobe "$disk"
udevadm settle
mkfs.ext4 -q -F -L corvane-boot "$part"
mkdir -p "$target"
mount "$part" "$target"

rsync -aHAX --one-file-system --exclude='/etc/ssh/ssh_host_*' / "$target/"
grub-install --target=i386-pc --boot-directory="$target/boot" "$disk"

uuid=$(blkid -s UUID -o value "$part")
kernel=vmlinuz-$(uname -r)
initrd=initrd.img-$(uname -r)
cat >"$target/boot/grub/grub.cfg" <<CFG
serial --unit=0 --speed=115200
terminal_input serial console
terminal_output serial console
set timeout=0
menuentry 'corvane test system' {
  insmod part_msdos
  insmod ext2
  search --no-floppy --fs-uuid --set=root $uuid
  linux /boot/$kernel root=UUID=$uuid rw console=ttyS0 net.ifnames=0 init=/usr/local/sbin/corvane-init
  initrd /boot/$initrd
}
CFG

umount "$target"
sync
