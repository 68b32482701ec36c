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
# partition order. The destination gets a disk per disk row and a plain
# partition per partition row.
#
# Every disk is described with all its partitions, whatever they hold (but
# an MBR's extended partition, whose logical partitions have rows of their
# own). A
# disk or partition that is a member of a volume stacked on top of it (an
# LVM physical volume, a RAID member, a LUKS container, a multipath path, a
# bcache device) gives its row with its own type (LVM2_member, crypto_LUKS,
# linux_raid_member, ...) and "null".
#
# Volumes stacked on a member through LVM, md RAID and opened LUKS only (an
# LVM logical volume, an md array, an opened encrypted volume, or one of
# these on another) are flattened when they are mounted or are swap (active,
# or of type swap): each becomes a partition row of the disk of its member,
# in the member's place, with the volume's own size, file system and mount
# point, and the volume's own device path as PARTITION (/dev/mapper/rl-root,
# /dev/md0). The member's own row is then left out. Several volumes on one
# member come in this order: "/" first, then by mount point, swap last
# (swaps by device path). A volume listed on several members (a RAID1
# array, a volume group over several partitions) takes the first member in
# the listing; the rows of its other members are left out, and a disk left
# with no partition row is not printed at all. A whole disk that is a member
# keeps its disk row, with "none" once volumes are flattened onto it.
#
# The volumes of a member are placed in that order while their sizes add up
# to at most the member's size. One that does not fit (a volume group or an
# array spanning several disks) gets a disk of its own, printed after the
# real disks: a disk row whose DISK and PARTITION are the volume's device
# path and whose size is the volume's size and 2 MiB (room for a partition
# table), then one partition row for the volume. "/" is the exception when
# /boot is on the same disk: it stays on that disk, whose DISK_SIZE is then
# grown by what "/" lacks, so that the system disk keeps both.
#
# Every flattened volume that lies on an opened encrypted volume is also
# named on standard error as
#   get_diskstruct.sh: encrypted: DEVICE MOUNT_POINT
# (DEVICE and MOUNT_POINT as in its row): the copy of it is not encrypted.
#
# A mounted or swap volume that cannot be placed (no disk or partition of a
# disk beneath it through LVM, RAID and encryption only, as LVM on a
# multipath map) is named on standard error as
#   get_diskstruct.sh: cannot place: DEVICE (...)
# and the script ends with status 3 after printing every other row.
#
# Other stacked devices (multipath maps, bcache, partitions of an md array,
# unmounted logical volumes and any other device whose parent is not a whole
# disk) are not described: each is left out with one line on standard
# error, also when it sits on several members, unless it only carries
# volumes that were flattened (a LUKS container holding LVM, for example).
#
# Left out without a word: loop devices, optical drives, zram and RAM disks
# and floppies, and whatever is stacked on them, which are not part of the
# system to move.
#
# lsblk lists every device after its parent (once under each parent). It
# names the parent of every device (PKNAME), by its kernel name (dm-0 for a
# device-mapper volume). An lsblk too old to know that column is asked
# without it; a partition then belongs to the disk before it when its name
# is the disk's name and a number, and a stacked device whose type is "disk"
# (bcache) cannot be told from a disk; volumes are still flattened onto the
# member above which they are listed.
#
# Where lsblk knows no file system type for a mounted entry (no udev data,
# as in some containers), the type is taken from the mount table; active
# swap of unknown type is "swap". A device mounted several times (btrfs
# subvolumes, bind mounts) is shown by lsblk at one of its mount points
# only: when the mount table mounts it at "/", its row says "/".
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
# Room for a partition table on the disk made for a volume of its own.
readonly TABLE_ROOM=2097152
readonly CANNOT_PLACE_STATUS=3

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

# The mount table, one entry per index.
table_device=()
table_mount_point=()
table_type=()
read_mount_table() {
  local table=${CORVANE_MOUNT_TABLE:-/proc/self/mounts} device mount_point type rest
  [[ -r $table ]] || return 0
  while read -r device mount_point type rest; do
    table_device+=("$device")
    table_mount_point+=("$mount_point")
    table_type+=("$type")
  done <"$table"
}

# The type of the file system mounted at $1 (written as the mount table
# writes it), from the mount table's last entry there; empty when none.
mounted_type() {
  local i found=""
  for i in ${table_mount_point[@]+"${!table_mount_point[@]}"}; do
    [[ ${table_mount_point[i]} == "$1" ]] && found=${table_type[i]}
  done
  printf '%s' "$found"
}

# Whether the device at path $1 is mounted at "/".
mounted_at_root() {
  local i
  for i in ${table_device[@]+"${!table_device[@]}"}; do
    [[ ${table_device[i]} == "$1" && ${table_mount_point[i]} == / ]] && return 0
  done
  return 1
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

# Whether a stacked device of type $1 is one that is flattened.
flattened_type() {
  case $1 in
    lvm | crypt | raid*) return 0 ;;
  esac
  return 1
}

# The entries of the listing, by index: kernel-given name, type, size, file
# system ("none"), mount point ("null"), device path, and whether lsblk
# shows it as active swap.
name=() type=() size=() file_system=() mount_point=() path=() active_swap=()
# role: disk, part (of a disk), stacked, or silent (left out without a word).
role=()
# The disk of each disk and partition entry; the member beneath each
# stacked entry ("" when none was found) and the stacked entries between
# them, as "/i/j/".
disk_of=() member_of=() chain_of=()

# Disks in listing order; the partition entries of each, "/i/j/".
disks=()
declare -A partitions_of=()
# Disks that hold /boot.
declare -A holds_boot=()

# Stacked devices by "type:name": the first entry of each.
declare -A first_entry=()
# The first entry of each mounted or swap volume of a flattened type, in
# listing order; of every other stacked device.
volumes=()
others=()
# Members beneath a volume's later entries, "/i/j/", by the first entry.
declare -A more_members_of=()
# Stacked devices ("type:name") that only carry flattened volumes.
declare -A carries_flattened=()

# Whether stacked entry $1 can hold others: a device-mapper device of type
# $2 ("" for any type) that is neither mounted nor holds a file system.
can_hold() {
  local i=$1
  case $2:${type[i]} in
    dm:lvm | dm:crypt | dm:mpath | dm:dm | :*) ;;
    *) return 1 ;;
  esac
  [[ ${mount_point[i]} == null && ${active_swap[i]} -eq 0 ]] || return 1
  case ${file_system[i]} in
    none | LVM2_member | crypto_LUKS | linux_raid_member | bcache) return 0 ;;
  esac
  return 1
}

# The entries from the disk of the branch being read down to the last one.
branch=()

# Reads one entry; $6 is the parent's kernel name, "" for a device without
# parent, or "?" when lsblk did not say.
take_line() {
  local i=${#name[@]}
  name[i]=$1 type[i]=$2 size[i]=$3
  local fstype=$4 mountpoint=$5 parent=$6
  active_swap[i]=0
  [[ $mountpoint == "[SWAP]" ]] && active_swap[i]=1
  file_system[i]=${fstype:-none}
  mount_point[i]=$mountpoint
  [[ -z $mountpoint || $mountpoint == "[SWAP]" ]] && mount_point[i]=null
  if [[ -z $fstype && ${mount_point[i]} != null ]]; then
    file_system[i]=$(mounted_type "${mount_point[i]}")
    file_system[i]=${file_system[i]:-none}
  fi
  [[ -z $fstype && ${active_swap[i]} -eq 1 ]] && file_system[i]=swap

  path[i]=$(device_path "$1")
  local disk=""
  [[ ${#branch[@]} -gt 0 ]] && disk=${branch[0]}
  if [[ $parent == "?" ]]; then
    case $2 in
      disk | loop | rom) parent="" ;;
      part) [[ -n $disk ]] && named_as_partition_of "$1" "${name[disk]}" && parent=${name[disk]} ;;
    esac
  fi

  if [[ -z $parent ]]; then
    branch=("$i")
    case $2:$1 in
      disk:zram* | disk:ram* | disk:fd* | loop:* | rom:*) role[i]=silent ;;
      disk:*)
        role[i]=disk
        disk_of[i]=$i
        disks+=("$i")
        partitions_of[$i]=/
        ;;
      *)
        # A stacked device with nothing beneath it: whatever is on it is
        # left out with it.
        role[i]=stacked
        path[i]=$(stacked_path "$1" "$2" "")
        member_of[i]=""
        chain_of[i]=/
        ;;
    esac
  elif [[ -n $disk && ${role[disk]} != disk ]]; then
    # On a device that is not described, or on a stacked device with
    # nothing beneath it.
    role[i]=silent
  elif [[ $2 == part && -n $disk && $parent == "${name[disk]}" ]]; then
    role[i]=part
    disk_of[i]=$disk
    partitions_of[$disk]+="$i/"
    branch=("$disk" "$i")
  else
    role[i]=stacked
    path[i]=$(stacked_path "$1" "$2" "$parent")
    find_parent "$i" "$parent"
  fi

  [[ ${role[i]} == silent ]] && return
  mounted_at_root "${path[i]}" && mount_point[i]=/
  [[ ${mount_point[i]} == /boot ]] && holds_boot[${branch[0]}]=1
  [[ ${role[i]} == stacked ]] && take_stacked "$i"
  return 0
}

# Finds the parent of stacked entry $1 among the entries of the branch
# (named $2, or by its kernel name dm-N, or unknown: "?"), and from it the
# member and the stacked entries between. lsblk lists a device right after
# its parent's other children, so the parent is the deepest match.
find_parent() {
  local i=$1 parent=$2 depth=${#branch[@]} member_at=0 found=-1 k e
  ((depth >= 2)) && [[ ${role[${branch[1]}]} == part ]] && member_at=1
  for ((k = depth - 1; k >= 0; k--)); do
    e=${branch[k]}
    [[ ${name[e]} == "$parent" ]] && found=$k && break
    if ((k > member_at)); then
      [[ $parent == "?" ]] && can_hold "$e" "" && found=$k && break
      [[ $parent == dm-* ]] && can_hold "$e" dm && found=$k && break
    elif ((k == member_at)) && [[ $parent == "?" ]]; then
      found=$k && break
    fi
  done
  member_of[i]=""
  chain_of[i]=/
  ((found >= 0)) || return 0
  ((found < member_at)) && member_at=$found
  member_of[i]=${branch[member_at]}
  for ((k = member_at + 1; k <= found; k++)); do
    chain_of[i]+="${branch[k]}/"
  done
  branch=("${branch[@]:0:found+1}" "$i")
}

take_stacked() {
  local i=$1
  local key="${type[i]}:${name[i]}"
  local candidate=0
  if flattened_type "${type[i]}" &&
    [[ ${mount_point[i]} != null || ${file_system[i]} == swap || ${active_swap[i]} -eq 1 ]]; then
    candidate=1
  fi
  local placeable=0
  if [[ $candidate -eq 1 && -n ${member_of[i]} ]]; then
    placeable=1
    local j
    for j in ${chain_of[i]//\// }; do
      flattened_type "${type[j]}" || placeable=0
    done
  fi
  if [[ $placeable -eq 1 ]]; then
    local j
    for j in ${chain_of[i]//\// }; do
      carries_flattened["${type[j]}:${name[j]}"]=1
    done
  fi
  if [[ -n ${first_entry[$key]:-} ]]; then
    local first=${first_entry[$key]}
    [[ $placeable -eq 1 ]] && more_members_of[$first]+="${member_of[i]}/"
    return
  fi
  first_entry[$key]=$i
  if [[ $candidate -eq 1 ]]; then
    [[ $placeable -eq 0 ]] && member_of[i]=""
    volumes+=("$i")
  else
    others+=("$i")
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
read_mount_table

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

# Where each volume goes: the volumes placed in each member's place ("/i/j/"
# in row order), the members whose own rows are left out, the volumes that
# get a disk of their own, what each disk grows by.
declare -A placed_at=() used_up=() grown=()
own_disks=()
unplaced=()

is_swap_volume() {
  [[ ${mount_point[$1]} == null ]]
}

# "order<TAB>entry" lines of the volumes of one member.
ordered() {
  local i key
  for i in "$@"; do
    if [[ ${mount_point[i]} == / ]]; then
      key="0"
    elif is_swap_volume "$i"; then
      key="2 ${path[i]}"
    else
      key="1 ${mount_point[i]} ${path[i]}"
    fi
    printf '%s\t%s\n' "$key" "$i"
  done | sort -s -t $'\t' -k1,1 | cut -f2
}

place_volumes() {
  local members=() i m
  declare -A volumes_on=()
  for i in ${volumes[@]+"${volumes[@]}"}; do
    m=${member_of[i]}
    if [[ -z $m ]]; then
      unplaced+=("$i")
      continue
    fi
    [[ -z ${volumes_on[$m]:-} ]] && members+=("$m")
    volumes_on[$m]+="$i "
    used_up[$m]=1
    local more more_members=${more_members_of[$i]:-}
    for more in ${more_members//\// }; do
      used_up[$more]=1
    done
  done
  for m in ${members[@]+"${members[@]}"}; do
    local room=${size[m]} used=0 disk=${disk_of[m]}
    placed_at[$m]=/
    # shellcheck disable=SC2086 # a list of indices
    for i in $(ordered ${volumes_on[$m]}); do
      if ((used + size[i] <= room)); then
        placed_at[$m]+="$i/"
        ((used += size[i]))
      elif [[ ${mount_point[i]} == / && -n ${holds_boot[$disk]:-} ]]; then
        placed_at[$m]+="$i/"
        grown[$disk]=$((${grown[$disk]:-0} + used + size[i] - room))
        ((used += size[i]))
        room=$used
      else
        own_disks+=("$i")
      fi
    done
  done
}
place_volumes

# The rows of one disk, and what it holds flattened, "/i/j/" in row order.
disk_rows=""
disk_flattened=/

# Whether partition $1 is an extended partition (an MBR's container of
# logical partitions, which have rows of their own): lsblk shows it as a
# partition of 1 KiB at most, without a file system. It is no partition to
# plan; the destination's table makes its own where it needs one.
is_extended_partition() {
  [[ ${size[$1]} -le 1024 && ${file_system[$1]} == none && ${mount_point[$1]} == null ]]
}

partition_row() {
  local disk=$1 disk_size=$2 i=$3
  disk_rows+="${path[disk]} $disk_size ${path[i]} ${size[i]} part ${file_system[i]} ${mount_point[i]}"$'\n'
}

print_disk() {
  local disk=$1 disk_size=$((size[$1] + ${grown[$1]:-0}))
  local disk_system=${file_system[disk]} disk_mount_point=${mount_point[disk]}
  local had_rows=0 i j
  disk_rows=""
  disk_flattened=/
  if [[ -n ${used_up[$disk]:-} ]]; then
    disk_system=none
    disk_mount_point=null
    had_rows=1
    local placed=${placed_at[$disk]:-}
    for j in ${placed//\// }; do
      partition_row "$disk" "$disk_size" "$j"
      disk_flattened+="$j/"
    done
  fi
  local numbered=""
  for i in ${partitions_of[$disk]//\// }; do
    had_rows=1
    numbered+="$(partition_number "${name[i]}")"$'\t'"$i"$'\n'
  done
  if [[ -n $numbered ]]; then
    for i in $(printf '%s' "$numbered" | sort -s -n -k1,1 | cut -f2); do
      if [[ -n ${used_up[$i]:-} ]]; then
        local placed=${placed_at[$i]:-}
        for j in ${placed//\// }; do
          partition_row "$disk" "$disk_size" "$j"
          disk_flattened+="$j/"
        done
      elif ! is_extended_partition "$i"; then
        partition_row "$disk" "$disk_size" "$i"
      fi
    done
  fi
  [[ $had_rows -eq 1 && -z $disk_rows ]] && return
  printf '%s %s %s %s disk %s %s\n' "${path[disk]}" "$disk_size" "${path[disk]}" "$disk_size" \
    "$disk_system" "$disk_mount_point"
  printf '%s' "$disk_rows"
  flattened_rows+="${disk_flattened#/}"
}

# The flattened volumes in row order, "i/j/".
flattened_rows=""
for disk in ${disks[@]+"${disks[@]}"}; do
  print_disk "$disk"
done
for i in ${own_disks[@]+"${own_disks[@]}"}; do
  disk_size=$((size[i] + TABLE_ROOM))
  echo "${path[i]} $disk_size ${path[i]} $disk_size disk none null"
  echo "${path[i]} $disk_size ${path[i]} ${size[i]} part ${file_system[i]} ${mount_point[i]}"
  flattened_rows+="$i/"
done

# What an entry holds, for the notes.
holds() {
  local i=$1
  if [[ ${mount_point[i]} != null ]]; then
    printf '%s, mounted at %s' "${file_system[i]}" "${mount_point[i]}"
  elif [[ ${file_system[i]} == none ]]; then
    printf 'no file system'
  else
    printf '%s, not mounted' "${file_system[i]}"
  fi
}

for i in ${others[@]+"${others[@]}"}; do
  [[ -n ${carries_flattened["${type[i]}:${name[i]}"]:-} ]] && continue
  note "${path[i]} (${type[i]}, $(holds "$i")) is left out:" \
    "these rows cannot describe a volume stacked on other devices"
done

# Whether flattened volume $1 lies on an opened encrypted volume.
encrypted() {
  local i=$1 j
  [[ ${type[i]} == crypt ]] && return 0
  for j in ${chain_of[i]//\// }; do
    [[ ${type[j]} == crypt ]] && return 0
  done
  return 1
}

for i in ${flattened_rows//\// }; do
  encrypted "$i" && note "encrypted: ${path[i]} ${mount_point[i]}"
done

for i in ${unplaced[@]+"${unplaced[@]}"}; do
  note "cannot place: ${path[i]} (${type[i]}, $(holds "$i")): no disk or partition of a disk lies beneath it" \
    "through LVM, RAID or encryption only"
done
[[ ${#unplaced[@]} -eq 0 ]] || exit "$CANNOT_PLACE_STATUS"
exit 0
