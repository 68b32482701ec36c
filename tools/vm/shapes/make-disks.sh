#!/bin/bash
# Runs inside the builder VM of build-shapes-source.sh (the test-bed guest)
# and lays out the shapes source's disks the way an installer would, with
# the Debian 11 system's own tools (lvm2, mdadm, mkfs), run in its root
# unpacked at /stage, so that Debian 11 reads every volume it finds:
#   vdb  system disk, GPT: 1 the EFI system partition (vfat, /boot/efi),
#        2 /boot (ext4), 3 an LVM physical volume of the volume group
#        "shapes" with the logical volumes root (ext4, "/"), home (ext4,
#        /home) and swap
#   vdc  data disk, MBR: 1-3 primary, 4 extended, 5-7 logical, six ext4
#        file systems on /data/p1 ... /data/p7
#   vdd, vde  RAID1 (md0) over both whole disks, ext4 on /srv/mirror
#   vdf  XFS on the whole disk, /srv/xfs
#
#   make-disks.sh layout   partitions, volumes, file systems; mounts the
#                          future root at /mnt/shapes and copies /stage
#                          into it
#   make-disks.sh finish   fstab, mdadm.conf, sample data, the dracut
#                          initramfs and UEFI grub from the root's own
#                          tools; unmounts and stops the volumes
set -euo pipefail

readonly TARGET=/mnt/shapes
readonly STAGE=/stage
readonly VG=shapes
readonly DATA_PARTITIONS=(1 2 3 5 6 7)

log() { echo "make-disks: $*" >&2; }

bind_system() {
  local root=$1 dir
  for dir in dev dev/pts proc sys run; do
    mount --bind "/$dir" "$root/$dir"
  done
}

unbind_system() {
  local root=$1 dir
  for dir in run sys proc dev/pts dev; do
    umount "$root/$dir"
  done
}

# The Debian 11 tools; device-mapper makes its own nodes (this guest's udev
# has no LVM rules).
in_stage() { DM_DISABLE_UDEV=1 chroot "$STAGE" "$@"; }

layout() {
  log "system disk"
  sfdisk -q /dev/vdb <<'TABLE'
label: gpt
start=1MiB, size=64MiB, type=U, name="EFI System Partition"
size=300MiB, type=L
type=V
TABLE
  log "data disk with logical partitions"
  sfdisk -q /dev/vdc <<'TABLE'
label: dos
start=1MiB, size=64MiB, type=83
size=64MiB, type=83
size=64MiB, type=83
type=5
size=64MiB, type=83
size=64MiB, type=83
type=83
TABLE
  udevadm settle
  bind_system "$STAGE"
  in_stage pvcreate -q -ff -y /dev/vdb3
  in_stage vgcreate -q "$VG" /dev/vdb3
  in_stage lvcreate -q -y -Zn -n root -L 1500M "$VG"
  in_stage lvcreate -q -y -Zn -n home -L 200M "$VG"
  in_stage lvcreate -q -y -Zn -n swap -L 128M "$VG"
  log "RAID1"
  in_stage mdadm --create /dev/md0 --run --level=1 --raid-devices=2 --metadata=1.2 --assume-clean \
    --homehost=corvane-shapes --name=mirror /dev/vdd /dev/vde
  udevadm settle

  in_stage mkfs.vfat -F 32 -n SHAPES-ESP /dev/vdb1 >/dev/null
  in_stage mkfs.ext4 -q -F -L shapes-boot /dev/vdb2
  in_stage mkfs.ext4 -q -F -L shapes-root "/dev/mapper/$VG-root"
  in_stage mkfs.ext4 -q -F -L shapes-home "/dev/mapper/$VG-home"
  in_stage mkswap -L shapes-swap "/dev/mapper/$VG-swap" >/dev/null
  local n
  for n in "${DATA_PARTITIONS[@]}"; do
    in_stage mkfs.ext4 -q -F -L "shapes-p$n" "/dev/vdc$n"
  done
  in_stage mkfs.ext4 -q -F -L shapes-mirror /dev/md0
  in_stage mkfs.xfs -q -f -L shapes-xfs /dev/vdf
  unbind_system "$STAGE"

  log "root file system"
  mkdir -p "$TARGET"
  mount "/dev/mapper/$VG-root" "$TARGET"
  mkdir -p "$TARGET/boot" "$TARGET/home"
  mount /dev/vdb2 "$TARGET/boot"
  mkdir -p "$TARGET/boot/efi"
  mount /dev/vdb1 "$TARGET/boot/efi"
  mount "/dev/mapper/$VG-home" "$TARGET/home"
  tar -C "$STAGE" --numeric-owner -cf - . | tar -C "$TARGET" --numeric-owner -xf -
  umount "$STAGE"
}

uuid() { blkid -s UUID -o value "$1"; }

# A few files of each kind in DIR, named after its file system.
sample_tree() {
  local dir=$1 name=$2 i
  mkdir -p "$dir/tree/sub"
  for i in 1 2 3 4 5; do
    echo "$name file $i" >"$dir/tree/file-$i.txt"
  done
  head -c 3M /dev/urandom >"$dir/tree/sub/random.bin"
  ln -s file-1.txt "$dir/tree/link"
  chmod 0600 "$dir/tree/file-2.txt"
  chown 1234:1234 "$dir/tree/file-3.txt"
}

finish() {
  local n
  bind_system "$TARGET"
  mkdir -p "$TARGET/srv/mirror" "$TARGET/srv/xfs"
  for n in "${DATA_PARTITIONS[@]}"; do
    mkdir -p "$TARGET/data/p$n"
  done
  {
    echo '# /etc/fstab: static file system information.'
    echo '# <file system> <mount point> <type> <options> <dump> <pass>'
    echo "/dev/mapper/$VG-root / ext4 errors=remount-ro 0 1"
    echo "UUID=$(uuid /dev/vdb2) /boot ext4 defaults 0 2"
    echo "UUID=$(uuid /dev/vdb1) /boot/efi vfat umask=0077 0 1"
    echo "/dev/mapper/$VG-home /home ext4 defaults 0 2"
    echo "/dev/mapper/$VG-swap none swap sw 0 0"
    for n in "${DATA_PARTITIONS[@]}"; do
      echo "UUID=$(uuid "/dev/vdc$n") /data/p$n ext4 defaults 0 2"
    done
    echo "UUID=$(uuid /dev/md0) /srv/mirror ext4 defaults 0 2"
    echo "UUID=$(uuid /dev/vdf) /srv/xfs xfs defaults 0 2"
  } >"$TARGET/etc/fstab"
  mkdir -p "$TARGET/etc/mdadm"
  {
    echo 'HOMEHOST <system>'
    echo 'MAILADDR root'
    chroot "$TARGET" mdadm --detail --scan
  } >"$TARGET/etc/mdadm/mdadm.conf"

  sample_tree "$TARGET/home" home
  mkdir -p /mnt/fs
  for n in "${DATA_PARTITIONS[@]}"; do
    mount "/dev/vdc$n" /mnt/fs && sample_tree /mnt/fs "p$n" && umount /mnt/fs
  done
  mount /dev/md0 /mnt/fs && sample_tree /mnt/fs mirror && umount /mnt/fs
  mount /dev/vdf /mnt/fs && sample_tree /mnt/fs xfs && umount /mnt/fs

  log "initramfs and boot loader"
  local modules version
  for modules in "$TARGET"/usr/lib/modules/*/; do
    version=$(basename "$modules")
    DM_DISABLE_UDEV=1 chroot "$TARGET" dracut -q -f "/boot/initrd.img-$version" "$version" >&2
  done
  # The firmware's variables are not the machine's: grub goes to the
  # removable-media path, which the firmware boots without a boot entry.
  DM_DISABLE_UDEV=1 chroot "$TARGET" grub-install --target=x86_64-efi --efi-directory=/boot/efi \
    --removable --no-nvram 2>&1 | tail -n 1 >&2
  DM_DISABLE_UDEV=1 chroot "$TARGET" update-grub 2>/dev/null
  chroot "$TARGET" mdadm --stop /dev/md0 >/dev/null 2>&1 || true
  unbind_system "$TARGET"
  umount "$TARGET/home" "$TARGET/boot/efi" "$TARGET/boot" "$TARGET"
  dmsetup remove_all 2>/dev/null || true
  sync
}

case ${1:-} in
  layout) layout ;;
  finish) finish ;;
  *)
    echo "usage: make-disks.sh layout|finish" >&2
    exit 2
    ;;
esac
