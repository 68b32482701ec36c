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
# Every disk is described with all its partitions, whatever they hold. A
# disk or partition that is a member of a volume stacked on top of it (an
# LVM physical volume, a RAID member, a LUKS container, a multipath path, a
# bcache device) gives its row with its own type (LVM2_member, crypto_LUKS,
# linux_raid_member, ...) and "null". The stacked volumes themselves (LVM
# logical volumes, RAID arrays, opened LUKS volumes, multipath maps, bcache
# and any other device whose parent is not a whole disk) cannot be described
# by these rows: each is left out with one line on standard error, also
# when it sits on several members.
#
# Left out without a word: loop devices, optical drives, zram and RAM disks
# and floppies, and whatever is stacked on them, which are not part of the
# system to move.
#
# lsblk names the parent of every device (PKNAME). An lsblk too old to know
# that column is asked without it; a partition then belongs to the disk
# before it when its name is the disk's name and a number, and a stacked
# device whose type is "disk" (bcache) cannot be told from a disk.
#
# Where lsblk knows no file system type for a mounted entry (no udev data,
# as in some containers), the type is taken from the mount table.
#
# For tests: CORVANE_LSBLK_OUTPUT names a file that holds recorded output of
#   lsblk -b -P -o NAME,TYPE,SIZE,FSTYPE,MOUNTPOINT,PKNAME
# (or of the same command without PKNAME) to read instead of asking lsblk,
# and CORVANE_MOUNT_TABLE a mount table to read instead of /proc/self/mounts.
set -u
export LC_ALL=C

readonly LSBLK_COLUMNS=NAME,TYPE,SIZE,FSTYPE,MOUNTPOINT
readonly PAIR='"([^"]*)"'
readonly LINE_PATTERN="^NAME=${PAIR} TYPE=${PAIR} SIZE=${PAIR} FSTYPE=${PAIR} MOUNTPOINT=${PAIR}( PKNAME=${PAIR})?\$"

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

# The path of a stacked device $1 of type $2 whose parent's kernel name is
# $3: device-mapper devices are listed under their mapper names.
stacked_path() {
  case $2:$3 in
    lvm:* | crypt:* | mpath:* | dm:* | *:dm-*) printf '/dev/mapper/%s' "$1" ;;
    *) device_path "$1" ;;
  esac
}

# The number at the end of a partition's name: sda10 -> 10, nvme0n1p2 -> 2.
partition_number() {
  local name=$1
  local digits=${name##*[!0-9]}
  printf '%s' "${digits:-0}"
}

# Whether $1 is named as a partition of disk $2: sda -> sda1, nvme0n1 -> nvme0n1p1.
named_as_partition_of() {
  local rest=${1#"$2"}
  [[ $rest != "$1" ]] && rest=${rest#p} && [[ $rest =~ ^[0-9]+$ ]]
}

# State of the disk whose lines are being read.
disk_name=""
disk_row=""
disk_skipped=0
partition_rows=""
# Stacked devices already named on standard error, between slashes.
noted="/"

flush_disk() {
  if [[ -n $disk_name && $disk_skipped -eq 0 ]]; then
    printf '%s\n' "$disk_row"
    if [[ -n $partition_rows ]]; then
      printf '%s' "$partition_rows" | sort -s -n -k1,1 | cut -f2-
    fi
  fi
  disk_name=""
  disk_row=""
  disk_skipped=0
  partition_rows=""
}

leave_out_stacked() {
  local name=$1 type=$2 file_system=$3 mount_point=$4 parent=$5
  [[ $disk_skipped -eq 1 || $noted == */"$type:$name"/* ]] && return
  noted+="$type:$name/"
  local holds="$file_system, not mounted"
  [[ $file_system == none ]] && holds="no file system"
  [[ $mount_point != null ]] && holds="$file_system, mounted at $mount_point"
  note "$(stacked_path "$name" "$type" "$parent") ($type, $holds) is left out:" \
    "these rows cannot describe a volume stacked on other devices"
}

# $6 is the parent's kernel name, "" for a device without parent, or "?"
# when lsblk did not say.
take_line() {
  local name=$1 type=$2 size=$3 fstype=$4 mountpoint=$5 parent=$6
  local file_system=${fstype:-none}
  local mount_point=$mountpoint
  [[ -z $mount_point || $mount_point == "[SWAP]" ]] && mount_point=null
  if [[ -z $fstype && $mount_point != null ]]; then
    file_system=$(mounted_type "$mount_point")
    file_system=${file_system:-none}
  fi

  if [[ $parent == "?" ]]; then
    case $type in
      disk | loop | rom) parent="" ;;
      part) named_as_partition_of "$name" "$disk_name" && parent=$disk_name ;;
    esac
  fi

  if [[ -z $parent ]]; then
    flush_disk
    case $type:$name in
      disk:zram* | disk:ram* | disk:fd* | loop:* | rom:*) disk_skipped=1 ;;
      disk:*) ;;
      *) leave_out_stacked "$name" "$type" "$file_system" "$mount_point" "" ; disk_skipped=1 ;;
    esac
    disk_name=$name
    disk_size=$size
    disk_row="$(device_path "$name") $size $(device_path "$name") $size disk $file_system $mount_point"
  elif [[ $type == part && -n $disk_name && $parent == "$disk_name" ]]; then
    partition_rows+="$(partition_number "$name")"$'\t'"$(device_path "$disk_name") $disk_size $(device_path "$name") $size part $file_system $mount_point"$'\n'
  else
    leave_out_stacked "$name" "$type" "$file_system" "$mount_point" "$parent"
  fi
}

read_listing() {
  if [[ -n ${CORVANE_LSBLK_OUTPUT:-} ]]; then
    cat -- "$CORVANE_LSBLK_OUTPUT"
  else
    lsblk -b -P -o "$LSBLK_COLUMNS,PKNAME" 2>/dev/null || lsblk -b -P -o "$LSBLK_COLUMNS"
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
  parent="?"
  [[ -n ${BASH_REMATCH[6]} ]] && parent=${BASH_REMATCH[7]}
  take_line "$(decode "${BASH_REMATCH[1]}")" "${BASH_REMATCH[2]}" "${BASH_REMATCH[3]}" \
    "$(decode "${BASH_REMATCH[4]}")" "$(decode "${BASH_REMATCH[5]}")" "$parent"
done <<<"$listing"
flush_disk
