#!/bin/bash
# Makes the disks the boot check is tried on: inside the fixture VM, DISK is
# made bootable the way a migrated system disk is (make-boot-disk.sh); its
# image is then copied out, once as it is and twice broken:
#   bootable.img        partition, root file system, grub in the MBR gap
#   no-mbr.img          first sector zeroed: no partition table, no boot code
#   no-boot-loader.img  partition table kept, boot code and grub's core image
#                       zeroed: a disk partitioned and copied but never made
#                       bootable
# Usage: prepare_boot_disks.sh STATE_DIR DISK OUT_DIR
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../../tools/vm
state=$1 disk=$2 out=$3

"$tools/vm.sh" ssh --state "$state" -- bash -s "/dev/$disk" <"$here/make-boot-disk.sh"

mkdir -p "$out"
for name in bootable no-mbr no-boot-loader; do
  cp --sparse=always "$state/disk-$disk.img" "$out/$name.img"
done
dd if=/dev/zero of="$out/no-mbr.img" bs=512 count=1 conv=notrunc status=none
dd if=/dev/zero of="$out/no-boot-loader.img" bs=440 count=1 conv=notrunc status=none
dd if=/dev/zero of="$out/no-boot-loader.img" bs=512 seek=1 count=2047 conv=notrunc status=none
echo "boot disks ready in $out"
