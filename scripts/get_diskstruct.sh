#!/bin/bash
# Prints the disk structure of this machine for the migration agent: one row
# per disk and per partition, seven fields separated by single spaces:
#
#   DISK DISK_SIZE PARTITION PARTITION_SIZE TYPE FILE_SYSTEM MOUNT_POINT
#
# Sizes are in bytes. TYPE is "disk" on the row of the whole disk (whose
# PARTITION and PARTITION_SIZE repeat the disk's) and "part" on partition
# rows. FILE_SYSTEM is "none" when there is none, MOUNT_POINT "null" when
# the entry is not mounted; a file system made directly on a whole disk is
# given on the disk's row. Rows are grouped by disk, a disk's partitions in
# partition order.
#
# Left out without a word: loop devices, optical drives, zram and RAM disks
# and floppies, which are not part of the system to move. Left out with a
# line on standard error: disks that carry LVM, software RAID, device-mapper
# or encrypted volumes, whose layout these rows cannot describe; rows for
# them would make the console plan volumes that do not match the source.
#
# Where lsblk knows no file system type for a mounted entry (no udev data,
# as in some containers), the type is taken from the mount table.
#
# For tests: CORVANE_LSBLK_OUTPUT names a file that holds recorded output of
#   lsblk -b -P -o NAME,TYPE,SIZE,FSTYPE,MOUNTPOINT
# to read instead of asking lsblk, and CORVANE_MOUNT_TABLE a mount table to
# read instead of /proc/self/mounts.
set -u
export LC_ALL=C

readonly LSBLK_COLUMNS=NAME,TYPE,SIZE,FSTYPE,MOUNTPOINT
readonly PAIR='"([^"]*)"'
readonly LINE_PATTERN="^NAME=${PAIR} TYPE=${PAIR} SIZE=${PAIR} FSTYPE=${PAIR} MOUNTPOINT=${PAIR}\$"

note() {
  echo "get_diskstruct.sh: $*" >&2
}

# lsblk writes unsafe characters as \xHH; a row field holds no white space,
# so white space is written as the mount table writes it (\040 for a space).
decode() {
  local text
  text=$(printf '%b' "$1"; printf x)
  text=${text%x}
  text=${text//$'\\'/'\134'}
  text=${text//' '/'\040'}
  text=${text//$'\t'/'\011'}
  text=${text//$'\n'/'\012'}
  printf '%s' "$text"
}

# The type of the file system mounted at $1 (written as the mount table
# writes it), from the mount table's last entry there; empty when none.
mounted_type() {
  local device mount_point type rest found=""
  while read -r device mount_point type rest; do
    [[ $mount_point == "$1" ]] && found=$type
  done <"${CORVANE_MOUNT_TABLE:-/proc/self/mounts}"
  printf '%s' "$found"
}

device_path() {
  local name=${1//!//}
  printf '/dev/%s' "$name"
}

# The number at the end of a partition's name: sda10 -> 10, nvme0n1p2 -> 2.
partition_number() {
  local name=$1
  local digits=${name##*[!0-9]}
  printf '%s' "${digits:-0}"
}

# State of the disk whose lines are being read.
disk_name=""
disk_row=""
disk_skipped=0
disk_unsupported=""
partition_rows=""

flush_disk() {
  if [[ -n $disk_name && $disk_skipped -eq 0 ]]; then
    if [[ -n $disk_unsupported ]]; then
      note "$(device_path "$disk_name") is left out: it holds $disk_unsupported, which these rows cannot describe"
    else
      printf '%s\n' "$disk_row"
      if [[ -n $partition_rows ]]; then
        printf '%s' "$partition_rows" | sort -s -n -k1,1 | cut -f2-
      fi
    fi
  fi
  disk_name=""
  disk_row=""
  disk_skipped=0
  disk_unsupported=""
  partition_rows=""
}

# Records the first thing on the disk that the rows cannot describe, as
# "KIND (DEVICE)"; $1 is an lsblk TYPE or FSTYPE.
mark_unsupported() {
  local kind
  case $1 in
    lvm | LVM2_member) kind=LVM ;;
    raid* | md | *raid_member) kind="software RAID" ;;
    crypt | crypto_LUKS) kind="an encrypted volume" ;;
    *_member) kind="a $1 volume" ;;
    *) kind="a $1 device" ;;
  esac
  [[ -z $disk_unsupported ]] && disk_unsupported="$kind ($2)"
}

take_line() {
  local name=$1 type=$2 size=$3 fstype=$4 mountpoint=$5
  local file_system=${fstype:-none}
  local mount_point=$mountpoint
  [[ -z $mount_point || $mount_point == "[SWAP]" ]] && mount_point=null
  if [[ -z $fstype && $mount_point != null ]]; then
    file_system=$(mounted_type "$mount_point")
    file_system=${file_system:-none}
  fi

  case $type in
    disk | loop | rom)
      flush_disk
      disk_name=$name
      case $type:$name in
        loop:* | rom:* | disk:zram* | disk:ram* | disk:fd*) disk_skipped=1 ;;
      esac
      disk_size=$size
      disk_row="$(device_path "$name") $size $(device_path "$name") $size disk $file_system $mount_point"
      ;;
    part)
      [[ -z $disk_name ]] && return
      partition_rows+="$(partition_number "$name")"$'\t'"$(device_path "$disk_name") $disk_size $(device_path "$name") $size part $file_system $mount_point"$'\n'
      ;;
    *)
      [[ -n $disk_name ]] && mark_unsupported "$type" "$name"
      return
      ;;
  esac
  case $fstype in
    *_member | crypto_LUKS) mark_unsupported "$fstype" "$(device_path "$name")" ;;
  esac
}

read_listing() {
  if [[ -n ${CORVANE_LSBLK_OUTPUT:-} ]]; then
    cat -- "$CORVANE_LSBLK_OUTPUT"
  else
    lsblk -b -P -o "$LSBLK_COLUMNS"
  fi
}

listing=$(read_listing) || {
  note "cannot list the block devices (lsblk -b -P -o $LSBLK_COLUMNS failed)"
  exit 1
}

while IFS= read -r line; do
  [[ -z $line ]] && continue
  if [[ ! $line =~ $LINE_PATTERN ]]; then
    note "cannot read this line of lsblk's output: $line"
    continue
  fi
  take_line "$(decode "${BASH_REMATCH[1]}")" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}" \
    "$(decode "${BASH_REMATCH[4]}")" "$(decode "${BASH_REMATCH[5]}")"
done <<<"$listing"
flush_disk
