#!/usr/bin/env bash
# Makes a copied Linux system bootable on this (destination) machine.
#
#   update_target.sh -i [-t FAMILY] -m 'DESTDIR:SRCMOUNT,DESTDIR:SRCMOUNT,...'
#
# -i        install the boot loader (the only action there is; required)
# -t FAMILY CentOS (the RHEL-like family), Ubuntu, Debian or opensuse; any
#           other value, or none, means: read it from the copy's os-release
# -m LIST   where each copied file system lies: DESTDIR is the mounted
#           directory on this machine, SRCMOUNT the file system's mount point
#           on the source; every entry is followed by a comma. The entry for
#           "/" names the copy's root (normally /mnt/sysdisk).
#
# With the copy's root and its other file systems mounted together (and
# /dev, /proc, /sys and /run of this machine bound in), it:
#   - points /etc/fstab at the file systems now mounted there (by UUID, with
#     their types and the options those take) and at the swap partitions made
#     for the copy; entries whose device is gone are commented out with a
#     note, and so are the crypttab entries and mdadm.conf arrays whose
#     device is gone;
#   - points root= at the new root wherever the boot loader and its tools
#     read kernel arguments, and drops the arguments naming the source's
#     stacked volumes (LVM, RAID, LUKS, device mapper, btrfs subvolumes);
#   - has the first boot relabel the files when the copy runs SELinux;
#   - comments out network settings bound to the source's hardware addresses;
#   - rebuilds the initramfs with the drivers of a cloud VM's disks;
#   - installs grub for BIOS on the disk holding the root (through
#     install_target_grub.sh, placed at the copy's root with the grub
#     archives) and regenerates its configuration.
# Every mount made here is undone on exit, and the files the agent placed at
# the copy's root are removed. Exit status 0 on success; otherwise 1 (2 for
# bad usage), with a line on standard error saying what failed.
#
# Sourcing the file defines its functions without running anything (tests).
set -Eeuo pipefail

readonly SELF=update_target.sh
readonly DISK_DRIVERS=(virtio_blk virtio_scsi virtio_pci nvme)
# Prefix of every line this script comments out, so that an operator can
# find them and a second run leaves them alone.
readonly NOTE="# corvane-agent:"

fail() {
  echo "$SELF: error: $*" >&2
  exit 1
}

usage() {
  echo "$SELF: $*" >&2
  echo "usage: $SELF -i [-t CentOS|Ubuntu|Debian|opensuse] -m 'DESTDIR:SRCMOUNT,...'" >&2
  exit 2
}

# ---- pure parts: text in, text out ----------------------------------------

# Parses the command line into the globals install, family and map_list.
parse_options() {
  install=no family='' map_list=''
  local seen_m=no
  OPTIND=1
  local opt
  while getopts ':it:m:' opt; do
    case $opt in
      i) install=yes ;;
      t) family=$OPTARG ;;
      m) map_list=$OPTARG seen_m=yes ;;
      :) usage "option -$OPTARG needs a value" ;;
      *) usage "unknown option -$OPTARG" ;;
    esac
  done
  shift $((OPTIND - 1))
  (($# == 0)) || usage "unexpected argument '$1'"
  [[ $install == yes ]] || usage "-i is missing"
  [[ $seen_m == yes ]] || usage "-m is missing"
}

# Prints the family name for a -t value, or nothing when it names none.
known_family() {
  case $1 in
    CentOS | Ubuntu | Debian | opensuse) echo "$1" ;;
  esac
}

# Prints "DESTDIR<TAB>SRCMOUNT" for each entry of LIST, parents before the
# file systems mounted below them. Refuses empty or malformed entries,
# relative or non-normal paths, and a mount point named twice.
parse_map() {
  local list=$1 entry dest src path
  local -a entries
  [[ -n $list ]] || usage "-m: the list is empty"
  IFS=, read -r -a entries <<<"$list"
  # The list's trailing comma leaves no empty last entry with read -a; an
  # empty entry anywhere else is a mistake.
  [[ $list != *,,* && $list != ,* ]] || usage "-m: empty entry in '$list'"
  local -A seen=()
  local out=''
  for entry in "${entries[@]}"; do
    [[ $entry == *:* ]] || usage "-m: '$entry' is not DESTDIR:SRCMOUNT"
    dest=${entry%%:*} src=${entry#*:}
    for path in "$dest" "$src"; do
      [[ $path == /* ]] || usage "-m: '$path' in '$entry' is not an absolute path"
      [[ $path == / || ( $path != */ && $path != *//* ) ]] ||
        usage "-m: '$path' in '$entry' is not a normal path"
      [[ /$path/ != */./* && /$path/ != */../* ]] || usage "-m: '$path' in '$entry' is not a normal path"
    done
    [[ -z ${seen[$src]:-} ]] || usage "-m: $src is named twice"
    seen[$src]=1
    out+="$dest"$'\t'"$src"$'\n'
  done
  [[ -n ${seen[/]:-} ]] || usage "-m: no entry for /"
  # Fewer slashes first: / before /var before /var/log.
  printf '%s' "$out" | awk -F'\t' -v OFS='\t' '{ n = ($2 == "/") ? 0 : gsub("/", "/", $2); print n "\t" $0 }' |
    sort -t$'\t' -k1,1n -s | cut -f2-
}

# The family of the system whose os-release text is on standard input.
family_of_os_release() {
  awk -F= '
    { v = $2; gsub(/^["'\'']|["'\'']$/, "", v) }
    $1 == "ID" { id = tolower(v) }
    $1 == "ID_LIKE" { like = tolower(v) }
    END {
      n = split(id " " like, words, " ")
      for (i = 1; i <= n; i++) {
        w = words[i]
        if (w == "ubuntu") { print "Ubuntu"; exit }
        if (w ~ /^(centos|rhel|rocky|almalinux|fedora|ol|openeuler|kylin|anolis|euleros)$/) { print "CentOS"; exit }
        if (w ~ /^(opensuse|sles|suse)/) { print "opensuse"; exit }
        if (w == "debian") { print "Debian"; exit }
      }
    }'
}

# The value of KEY in the os-release text on standard input.
os_release_value() {
  awk -F= -v key="$1" '$1 == key { v = substr($0, length(key) + 2); gsub(/^["'\'']|["'\'']$/, "", v); print v; exit }'
}

# Mount options every file system takes (besides x-* and X-* ones, which
# only user space reads), and those of the file system types the agent
# makes; "name=" is an option with a value.
readonly VFS_OPTIONS="defaults ro rw suid nosuid dev nodev exec noexec auto noauto user nouser users owner
  group nofail atime noatime relatime norelatime strictatime nostrictatime lazytime nolazytime diratime
  nodiratime nosymfollow sync async dirsync mand nomand silent loud iversion noiversion _netdev comment=
  context= fscontext= defcontext= rootcontext="
readonly EXT4_OPTIONS="acl noacl user_xattr nouser_xattr errors= data= data_err= commit= barrier nobarrier
  barrier= discard nodiscard journal_checksum nojournal_checksum journal_async_commit journal_ioprio=
  journal_path= journal_dev= noload norecovery quota noquota usrquota grpquota prjquota jqfmt= usrjquota=
  grpjquota= resgid= resuid= sb= stripe= delalloc nodelalloc max_batch_time= min_batch_time= auto_da_alloc
  noauto_da_alloc init_itable init_itable= noinit_itable block_validity noblock_validity
  inode_readahead_blks= dioread_lock dioread_nolock i_version dax dax= nombcache grpid bsdgroups nogrpid
  sysvgroups orlov oldalloc minixdf bsddf debug"
readonly XFS_OPTIONS="allocsize= attr2 noattr2 dax dax= discard nodiscard grpid bsdgroups nogrpid sysvgroups
  filestreams ikeep noikeep inode32 inode64 largeio nolargeio logbufs= logbsize= logdev= rtdev= noalign
  norecovery nouuid noquota uquota usrquota uqnoenforce quota pquota prjquota pqnoenforce gquota grpquota
  gqnoenforce sunit= swidth= swalloc wsync"
readonly BTRFS_OPTIONS="subvol= subvolid= compress compress= compress-force compress-force= space_cache
  space_cache= nospace_cache ssd ssd_spread nossd nossd_spread autodefrag noautodefrag discard discard=
  nodiscard commit= acl noacl barrier nobarrier datacow nodatacow datasum nodatasum degraded device=
  flushoncommit noflushoncommit fatal_errors= max_inline= metadata_ratio= norecovery rescue= skip_balance
  thread_pool= treelog notreelog user_subvol_rm_allowed clear_cache usebackuproot"
readonly VFAT_OPTIONS="uid= gid= umask= dmask= fmask= allow_utime= check= codepage= conv= discard
  dos1xfloppy errors= fat= flush iocharset= nfs= nocase quiet rodir showexec shortname= sys_immutable tz=
  time_offset= usefree utf8 utf8= uni_xlate uni_xlate= posix"

# Reads an fstab on standard input and prints it with the device of every
# entry replaced as NEW_DEVICES says, entries whose device is gone commented
# out, and every other line as it was (spacing included).
#   NEW_DEVICES: lines "MOUNTPOINT<TAB>UUID[<TAB>TYPE]" of the file systems
#                now mounted for the copy, mount points as the source saw
#                them. With a TYPE, the entry takes that type and keeps only
#                the options such a file system takes; a fresh file system
#                has no subvolumes.
#   GONE:        lines holding fstab device fields that name nothing here
#   SWAPS:       UUIDs of swap partitions made for the copy (optional): swap
#                entries whose device is gone take them, in order
# Other mounts of the old root's btrfs (subvolumes) are directories of the
# copy of "/" now, so they are commented out; so are entries whose device is
# gone. The EFI system partition becomes nofail: the machine boots by BIOS.
rewrite_fstab_text() {
  local new_devices=$1 gone=$2 swaps=${3:-/dev/null}
  # One line each: some awks refuse a newline in a -v value.
  local nl=$'\n'
  awk -v note="$NOTE" -v new_file="$new_devices" -v gone_file="$gone" -v swap_file="$swaps" \
    -v vfs="${VFS_OPTIONS//$nl/ }" -v ext4="${EXT4_OPTIONS//$nl/ }" -v xfs="${XFS_OPTIONS//$nl/ }" \
    -v btrfs="${BTRFS_OPTIONS//$nl/ }" -v vfat="${VFAT_OPTIONS//$nl/ }" '
    BEGIN {
      FS = "\t"
      while ((getline line < new_file) > 0) { split(line, f, "\t"); uuid[f[1]] = f[2]; type[f[1]] = f[3] }
      while ((getline line < gone_file) > 0) gone[line] = 1
      while ((getline line < swap_file) > 0) if (line != "") free_swap[++swaps] = line
      FS = " "
      accepts["ext2"] = accepts["ext3"] = accepts["ext4"] = " " ext4 " "
      accepts["xfs"] = " " xfs " "; accepts["btrfs"] = " " btrfs " "; accepts["vfat"] = " " vfat " "
      vfs = " " vfs " "
      gsub(/[ \t]+/, " ", vfs)
      for (t in accepts) gsub(/[ \t]+/, " ", accepts[t])
    }
    { text[NR] = $0 }
    !/^[ \t]*#/ && NF >= 2 && unescape($2) == "/" { root_device = $1 }
    END { for (i = 1; i <= NR; i++) { $0 = text[i]; print entry() } }

    function entry(   mp, t, out, options) {
      if ($0 ~ /^[ \t]*(#|$)/ || NF < 2) return $0
      mp = unescape($2)
      if (mp != "/") sub(/\/+$/, "", mp)
      if ($3 == "swap") {
        if (!($1 in gone)) return $0
        if (used_swaps < swaps) return set_field($0, 1, "UUID=" free_swap[++used_swaps])
        return note " device gone after the migration: " $0
      }
      if (mp in uuid) {
        out = set_field($0, 1, "UUID=" uuid[mp])
        t = type[mp]
        if (t == "" || NF < 3) return out
        options = $4
        if (t != $3) {
          out = set_field(out, 3, t)
          options = kept_options(options, t, 0)
        } else options = kept_options(options, t, 1)
        if (mp == "/boot/efi" || mp == "/efi") options = with_option(options, "nofail")
        if (NF >= 4 && options != $4) out = set_field(out, 4, options)
        return out
      }
      if ($1 == root_device && mp != "/" && ("," $4 ",") ~ /,subvol(id)?=/)
        return note " subvolume of the source root, copied with /: " $0
      if ($1 in gone) return note " device gone after the migration: " $0
      return $0
    }
    # The options of LIST that a file system of TYPE takes (with SAME, all
    # but subvolumes); "defaults" when none is left.
    function kept_options(list, type, same,   n, o, i, name, out) {
      n = split(list, o, ",")
      out = ""
      for (i = 1; i <= n; i++) {
        name = o[i]
        if (name ~ /=/) name = substr(name, 1, index(name, "="))
        if (name == "subvol=" || name == "subvolid=") continue
        if (!same && name !~ /^[xX]-/ && index(vfs, " " name " ") == 0 && index(accepts[type], " " name " ") == 0)
          continue
        out = out (out == "" ? "" : ",") o[i]
      }
      return out == "" ? "defaults" : out
    }
    function with_option(list, option) {
      return index("," list ",", "," option ",") ? list : list "," option
    }
    # LINE with its Nth field replaced, the spacing kept.
    function set_field(s, n, value,   head, rest, i) {
      head = ""; rest = s
      for (i = 1; i <= n; i++) {
        match(rest, /^[ \t]*/)
        head = head substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1)
        match(rest, /^[^ \t]*/)
        if (i < n) { head = head substr(rest, 1, RLENGTH); rest = substr(rest, RLENGTH + 1) }
      }
      return head value substr(rest, RLENGTH + 1)
    }
    # fstab writes blanks and other bytes in mount points as \\ooo.
    function unescape(s,   out, i, c) {
      out = ""
      for (i = 1; i <= length(s); i++) {
        c = substr(s, i, 1)
        if (c == "\\" && substr(s, i + 1, 3) ~ /^[0-7][0-7][0-7]$/) {
          out = out sprintf("%c", oct(substr(s, i + 1, 3))); i += 3
        } else out = out c
      }
      return out
    }
    function oct(s) { return substr(s, 1, 1) * 64 + substr(s, 2, 1) * 8 + substr(s, 3, 1) }'
}

# Prints the device fields of an fstab's entries that name a block device
# (so may be gone): UUID=, LABEL=, PARTUUID=, PARTLABEL= and /dev/ paths.
fstab_device_fields() {
  awk '/^[ \t]*#/ || NF < 2 { next }
       $1 ~ /^(UUID|LABEL|PARTUUID|PARTLABEL)=/ || $1 ~ /^\/dev\// { print $1 }' | sort -u
}

# Rewrites the kernel arguments in a boot loader file's text on standard
# input: root= names the new root by UUID, and arguments that make the
# initramfs assemble or wait for stacked volumes the copy no longer has are
# dropped (rd.lvm.*, rd.md*, rd.luks.*, rd.dm*, cryptdevice=, a resume= to a
# device in GONE, rootflags=). Every other byte stays.
#   KIND says where the arguments are:
#   grub     GRUB_CMDLINE_LINUX* assignments (/etc/default/grub and its
#            grub.d/*.cfg); a GRUB_FORCE_PARTUUID, which would pin the
#            source's root partition, is commented out
#   bls      "options" lines of the BLS entries in /boot/loader/entries
#   grubenv  the kernelopts= variable of a grub environment block
#   cmdline  every line (/etc/kernel/cmdline)
rewrite_kernel_args_text() {
  local root_uuid=$1 gone=$2 kind=$3
  awk -v uuid="$root_uuid" -v gone_file="$gone" -v kind="$kind" -v note="$NOTE" '
    BEGIN { while ((getline line < gone_file) > 0) gone[line] = 1 }
    kind == "grub" && /^[ \t]*(export[ \t]+)?GRUB_FORCE_PARTUUID=/ {
      print note " pinned to the source root partition: " $0; next
    }
    kind == "grub" && match($0, /^[ \t]*(export[ \t]+)?GRUB_CMDLINE_LINUX[A-Z_]*=/) ||
    kind == "bls" && match($0, /^[ \t]*options[ \t]/) ||
    kind == "grubenv" && match($0, /^kernelopts=/) {
      print substr($0, 1, RLENGTH) arguments(substr($0, RLENGTH + 1)); next
    }
    kind == "cmdline" { print arguments($0); next }
    { print }

    # Words are separated by blanks and quotes; a dropped word goes with
    # the blanks before it, or after it when it comes first.
    function arguments(s,   out, word, skip, len) {
      out = ""
      while (s != "") {
        if (match(s, /^[ \t"\047]+/)) {
          word = substr(s, 1, RLENGTH)
          if (skip) sub(/^[ \t]+/, "", word)
          out = out word; skip = 0
        } else {
          match(s, /^[^ \t"\047]+/)
          len = RLENGTH
          word = argument(substr(s, 1, len))
          if (word != "") out = out word
          else if (out ~ /[ \t]$/) sub(/[ \t]+$/, "", out)
          else skip = 1
          RLENGTH = len
        }
        s = substr(s, RLENGTH + 1)
      }
      return out
    }
    function argument(a) {
      if (a ~ /^root=((UUID|PARTUUID|LABEL|PARTLABEL)=|\/dev\/)/) return "root=UUID=" uuid
      if (a ~ /^(rd\.lvm\.|rd\.md|rd\.luks\.|rd\.dm|cryptdevice=)/) return ""
      if (a ~ /^resume=/) return (substr(a, 8) in gone) ? "" : a
      # The root is made anew, as ext4 or xfs: options for the file system
      # the source had (btrfs subvolumes, compression) would stop the
      # kernel from mounting it. The fstab options apply once it runs.
      if (a ~ /^rootflags=/) return ""
      return a
    }'
}

# The values of the resume= arguments in the files named.
resume_devices() {
  cat -- "$@" 2>/dev/null | grep -oE "(^|[[:space:]\"'=])resume=[^[:space:]\"']+" | sed -r 's/^.?resume=//' | sort -u || true
}

# A grub environment block is 1024 bytes, its variables padded with '#':
# rewrites its kernelopts= and pads it again.
rewrite_grubenv_text() {
  local root_uuid=$1 gone=$2
  rewrite_kernel_args_text "$root_uuid" "$gone" grubenv | LC_ALL=C awk -v size=1024 '
    /^#+$/ { next }
    { body = body $0 "\n" }
    END {
      if (length(body) > size) { print "the grub environment block outgrows " size " bytes" > "/dev/stderr"; exit 1 }
      printf "%s", body
      for (n = length(body); n < size; n++) printf "#"
    }'
}

# Comments out the lines of a stacked volume's configuration on standard
# input whose device is in GONE, as the fstab rewrite does:
#   crypttab  entries whose device (the second field) is gone
#   mdadm     ARRAY lines whose device is gone, with the lines (starting
#             with a blank) that continue them
comment_out_gone_text() {
  local kind=$1 gone=$2
  awk -v kind="$kind" -v note="$NOTE" -v gone_file="$gone" '
    BEGIN { while ((getline line < gone_file) > 0) gone[line] = 1 }
    kind == "mdadm" && continued && /^[ \t]+[^ \t]/ { print note " device gone after the migration: " $0; next }
    { continued = 0 }
    /^[ \t]*#/ || NF < 2 { print; next }
    kind == "crypttab" && ($2 in gone) || kind == "mdadm" && $1 == "ARRAY" && ($2 in gone) {
      continued = 1
      print note " device gone after the migration: " $0; next
    }
    { print }'
}

# Prints the device fields of the crypttab (KIND crypttab) or mdadm.conf
# (mdadm) on standard input that name a block device.
stacked_device_fields() {
  case $1 in
    crypttab) awk '/^[ \t]*#/ || NF < 2 { next } $2 ~ /^(UUID|LABEL|PARTUUID|PARTLABEL)=|^\/dev\// { print $2 }' ;;
    mdadm) awk '$1 == "ARRAY" && $2 ~ /^\/dev\// { print $2 }' ;;
  esac
}

# Whether the copy's SELinux configuration on standard input has SELinux
# on, so that the file labels, not kept by the copy, must be made again.
selinux_enabled() {
  awk -F= '$1 ~ /^[ \t]*SELINUX[ \t]*$/ { v = $2; gsub(/[ \t"\047]/, "", v); mode = tolower(v) }
           END { exit !(mode == "enforcing" || mode == "permissive") }'
}

# Comments out settings that bind a network configuration to the source's
# hardware: on standard input one file's text, KIND says which sort of file.
#   ifcfg     HWADDR= / MACADDR= (RHEL and SUSE ifcfg files)
#   nm        mac-address= / cloned-mac-address= (NetworkManager keyfiles)
#   udev      rules that match ATTR{address}
#   netplan   "macaddress:" matches; a match left empty goes too, and the
#             set-name that needs it
unpin_network_text() {
  local kind=$1
  case $kind in
    ifcfg) awk -v note="$NOTE" '/^[ \t]*(HWADDR|MACADDR)=/ { print note " pinned to the source hardware: " $0; next } { print }' ;;
    nm) awk -v note="$NOTE" '/^[ \t]*(mac-address|cloned-mac-address)=/ { print note " pinned to the source hardware: " $0; next } { print }' ;;
    udev) awk -v note="$NOTE" '/^[ \t]*#/ { print; next } /ATTR\{address\}/ { print note " pinned to the source hardware: " $0; next } { print }' ;;
    netplan) unpin_netplan_text ;;
    *) fail "unknown network file kind $kind" ;;
  esac
}

unpin_netplan_text() {
  awk -v note="$NOTE" '
    function indent(s) { match(s, /^ */); return RLENGTH }
    function flush(   i) {
      # A match block whose only keys were hardware addresses is dropped
      # with them; so is the set-name of that interface.
      for (i = 1; i <= n; i++) {
        if (drop_match && (i == match_line || lines[i] ~ /^[ \t]*set-name:/) && indent(lines[i]) == match_indent)
          print note " pinned to the source hardware: " lines[i]
        else print lines[i]
      }
      n = 0; match_line = 0; drop_match = 0
    }
    {
      text = $0
      if (text ~ /^[ \t]*(#|$)/) { lines[++n] = text; next }
      ind = indent(text)
      if (in_match && ind <= match_indent) in_match = 0
      if (block_indent >= 0 && ind <= block_indent) { flush(); block_indent = -1 }
      if (text ~ /^[ \t]*match:[ \t]*$/) {
        in_match = 1; match_indent = ind; match_line = n + 1; match_keys = 0; dropped = 0
        block_indent = ind - 1
        lines[++n] = text; next
      }
      if (in_match) {
        if (text ~ /^[ \t]*macaddress:/) { lines[++n] = note " pinned to the source hardware: " text; dropped++ }
        else { lines[++n] = text; match_keys++ }
        drop_match = (dropped > 0 && match_keys == 0)
        next
      }
      lines[++n] = text
    }
    BEGIN { block_indent = -1 }
    END { flush() }'
}

# Modules of WANTED that the kernel tree DIR (lib/modules/VERSION) has as
# loadable modules; built-in ones need no listing.
loadable_modules() {
  local dir=$1 name
  shift
  for name in "$@"; do
    grep -qE "(^|/)$name\\.ko(\\.[a-z]+)?:" "$dir/modules.dep" 2>/dev/null && echo "$name"
  done
  return 0
}

# ---- what this machine must have ------------------------------------------

# The programs this script and install_target_grub.sh run outside the copy
# (grub-install may be missing: the grub archive brings its own).
readonly TRANSIT_TOOLS="awk sort cut head tail tr cat cmp grep sed mktemp mkdir rm mv chmod chown readlink dirname
  sync tar chroot mount umount mountpoint findmnt lsblk blkid"

# Whether the awk on PATH reads the regular expressions the text functions
# rely on: blanks and tabs in brackets (an octal quote among them),
# alternatives, anchors, match() with RLENGTH, sub() at the end.
awk_reads_our_expressions() {
  [[ $(printf ' \tGRUB_CMDLINE_LINUX="a\047b c" \n' | awk '{
    ok = match($0, /^[ \t]*/) && RLENGTH == 2
    ok = ok && match($0, /^[ \t]*(export[ \t]+)?GRUB_CMDLINE_LINUX[A-Z_]*=/) && RLENGTH == 21
    v = substr($0, RLENGTH + 1)
    ok = ok && match(v, /^[ \t"\047]+/) && RLENGTH == 1 && match(v, /[^ \t"\047]+/) && RSTART == 2 && RLENGTH == 1
    ok = ok && sub(/[ \t]+$/, "", v) && v == "\"a\047b c\"" && $1 ~ /^(rd\.lvm|GRUB_)/ && $2 !~ /^[ \t]/
    ok = ok && sprintf("%c", 32) == " " && tolower("X") == "x"
    print (ok ? "yes" : "no")
  }' 2>/dev/null) == yes ]]
}

# Fails, naming what is missing, unless this machine has what the script
# needs: run before anything is changed.
check_transit() {
  local tool missing=()
  for tool in $TRANSIT_TOOLS; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
  done
  if command -v awk >/dev/null 2>&1 && ! awk_reads_our_expressions; then
    missing+=("an awk that reads [ \t] brackets ($(command -v awk) does not)")
  fi
  ((${#missing[@]} == 0)) && return 0
  local list
  list=$(printf '%s, ' "${missing[@]}")
  fail "this machine lacks what the script needs: ${list%, }"
}

# ---- effects on this machine ----------------------------------------------

mounted_here=()

mount_here() {
  mount "$@" || fail "cannot mount ${*: -1}"
  mounted_here+=("${*: -1}")
}

# Undoes the mounts made here, last first; a busy one is detached lazily.
unmount_all() {
  local i target
  for ((i = ${#mounted_here[@]} - 1; i >= 0; i--)); do
    target=${mounted_here[i]}
    umount "$target" 2>/dev/null || umount -l "$target" || echo "$SELF: warning: cannot unmount $target" >&2
  done
  mounted_here=()
}

on_exit() {
  local status=$?
  set +e
  unmount_all
  # The agent places these at the copy's root on every run; they are no
  # part of the migrated system.
  [[ -z $root ]] || rm -f "$root"/install_target_grub.sh "$root"/grub_i386-pc_*.tgz 2>/dev/null
  [[ -z $work ]] || rm -rf "$work"
  exit "$status"
}

on_error() {
  echo "$SELF: error: '$2' failed with status $3 (line $1)" >&2
}

# Moves TMP over FILE, TMP taking FILE's mode and owner.
rename_over() {
  local tmp=$1 file=$2
  chmod --reference="$file" "$tmp" 2>/dev/null || chmod 0644 "$tmp"
  chown --reference="$file" "$tmp" 2>/dev/null || true
  mv -f "$tmp" "$file" || { rm -f "$tmp"; fail "cannot replace $file"; }
}

new_file_beside() {
  mktemp "$(dirname "$1")/.${1##*/}.XXXXXX" || fail "cannot create a temporary file beside $1"
}

# Writes standard input to FILE through a temporary file beside it, renamed
# into place.
replace_file() {
  local file=$1 tmp
  tmp=$(new_file_beside "$file")
  cat >"$tmp" || { rm -f "$tmp"; fail "cannot write $tmp"; }
  rename_over "$tmp" "$file"
}

# Rewrites FILE with FILTER (a function reading and writing text) when that
# changes it.
filter_file() {
  local file=$1 tmp
  shift
  tmp=$(new_file_beside "$file")
  "$@" <"$file" >"$tmp" || { rm -f "$tmp"; fail "cannot rewrite $file"; }
  if cmp -s "$tmp" "$file"; then
    rm -f "$tmp"
  else
    rename_over "$tmp" "$file"
  fi
}

# Mounts every copied file system at its source mount point inside the root,
# unless it is there already, then binds this machine's /dev, /proc, /sys
# and /run in for the commands run in the copy.
assemble_root() {
  local dest src target
  while IFS=$'\t' read -r dest src; do
    mountpoint -q "$dest" || fail "$dest (for $src) is not a mount point"
    [[ $src != / ]] || continue
    target=$root$src
    [[ $dest != "$target" ]] || continue
    if mountpoint -q "$target" && [[ $(mountpoint -d "$target") == "$(mountpoint -d "$dest")" ]]; then
      continue
    fi
    mkdir -p "$target" || fail "cannot create $target"
    mount_here --bind "$dest" "$target"
  done <<<"$map"
  local dir
  for dir in /dev /dev/pts /proc /sys /run; do
    mkdir -p "$root$dir"
    mount_here --bind "$dir" "$root$dir"
  done
}

# The devices of the file systems mounted at or below the root, as
# "MOUNTPOINT DEVICE" (mount points as findmnt -r writes them).
copy_sources() {
  local target source
  findmnt -rn -o TARGET,SOURCE -R "$root" | while read -r target source; do
    # A bind mount of a subdirectory is no file system of its own.
    [[ $source == /dev/* && $source != *\[* ]] || continue
    printf '%s %s\n' "$target" "$source"
  done
}

# "MOUNTPOINT<TAB>UUID<TAB>TYPE" for each file system mounted at or below the
# root, mount points as the copied system will see them.
new_devices() {
  local target source uuid type
  copy_sources | while read -r target source; do
    target=$(printf '%b' "$target")  # findmnt -r writes blanks as \x20
    uuid=$(blkid -s UUID -o value "$source" 2>/dev/null) || continue
    [[ -n $uuid ]] || continue
    type=$(blkid -s TYPE -o value "$source" 2>/dev/null) || type=
    target=${target#"$root"}
    printf '%s\t%s\t%s\n' "${target:-/}" "$uuid" "$type"
  done
}

# UUIDs of the swap partitions on the disks that hold the copy's file
# systems (not on this machine's own disks), in the disks' order.
new_swaps() {
  local target source disk
  copy_sources | while read -r target source; do
    lsblk -n -d -o PKNAME "$source" 2>/dev/null | head -n 1 || true
  done | sort -u | while read -r disk; do
    [[ -n $disk ]] || continue
    lsblk -rn -o FSTYPE,UUID "/dev/$disk" 2>/dev/null || true
  done | awk '$1 == "swap" && $2 != "" { print $2 }'
}

# Whether an fstab device field names a device present on this machine.
device_present() {
  local field=$1
  case $field in
    UUID=* | LABEL=* | PARTUUID=* | PARTLABEL=*) blkid -t "$field" -o device >/dev/null 2>&1 ;;
    *) [[ -b $field ]] ;;
  esac
}

update_fstab() {
  local fstab=$root/etc/fstab field uuid
  [[ -f $fstab ]] || fail "the copy has no /etc/fstab"
  new_devices >"$work/new-devices"
  [[ -s $work/new-devices ]] || fail "no file system with a UUID is mounted at $root"
  : >"$work/gone"
  fstab_device_fields <"$fstab" >"$work/fields"
  while read -r field; do
    device_present "$field" || echo "$field" >>"$work/gone"
  done <"$work/fields"
  # A new swap the fstab names already is taken.
  new_swaps | while read -r uuid; do
    grep -qxF "UUID=$uuid" "$work/fields" || echo "$uuid"
  done >"$work/swaps"
  filter_file "$fstab" rewrite_fstab_text "$work/new-devices" "$work/gone" "$work/swaps"
}

# A root= pinned in the boot loader's settings would outlive grub's
# regenerated configuration, and arguments naming the source's stacked
# volumes would stop the initramfs: rewrite them wherever the copy's boot
# loader, its kernel-install and its grub-mkconfig read them.
update_kernel_args() {
  local root_uuid file kind device
  root_uuid=$(awk -F'\t' '$1 == "/" { print $2 }' "$work/new-devices")
  [[ -n $root_uuid ]] || return 0
  local -a files=() kinds=()
  for file in "$root"/etc/default/grub "$root"/etc/default/grub.d/*.cfg; do
    [[ -f $file ]] && files+=("$file") kinds+=(grub)
  done
  for file in "$root"/boot/loader/entries/*.conf; do
    [[ -f $file ]] && files+=("$file") kinds+=(bls)
  done
  [[ -f $root/etc/kernel/cmdline ]] && files+=("$root/etc/kernel/cmdline") kinds+=(cmdline)
  for file in "$root"/boot/grub2/grubenv "$root"/boot/grub/grubenv; do
    # Only RHEL-like systems keep kernel arguments there. It may be a link
    # (into the EFI system partition): rewrite what it leads to.
    file=$(path_in_copy "$file")
    [[ -f $file ]] && grep -q '^kernelopts=' "$file" && files+=("$file") kinds+=(grubenv)
  done
  ((${#files[@]})) || return 0
  resume_devices "${files[@]}" | while read -r device; do
    device_present "$device" || echo "$device"
  done >"$work/gone-resume"
  local i
  for i in "${!files[@]}"; do
    if [[ ${kinds[i]} == grubenv ]]; then
      filter_file "${files[i]}" rewrite_grubenv_text "$root_uuid" "$work/gone-resume"
    else
      filter_file "${files[i]}" rewrite_kernel_args_text "$root_uuid" "$work/gone-resume" "${kinds[i]}"
    fi
  done
}

# PATH, a path in the copy, with its links followed as the copy sees them.
path_in_copy() {
  local path=$1 target n=0
  while [[ -L $path ]] && ((n++ < 16)); do
    target=$(readlink "$path")
    if [[ $target == /* ]]; then path=$root$target; else path=${path%/*}/$target; fi
  done
  echo "$path"
}

# RAID arrays and encrypted volumes of the source are plain partitions
# now: the copy's initramfs must not wait for them.
update_stacked_volumes() {
  local file kind field
  for file in "$root"/etc/crypttab "$root"/etc/mdadm/mdadm.conf "$root"/etc/mdadm.conf; do
    [[ -f $file ]] || continue
    case $file in */crypttab) kind=crypttab ;; *) kind=mdadm ;; esac
    stacked_device_fields "$kind" <"$file" | while read -r field; do
      device_present "$field" || echo "$field"
    done >"$work/gone-$kind"
    [[ -s $work/gone-$kind ]] || continue
    filter_file "$file" comment_out_gone_text "$kind" "$work/gone-$kind"
  done
}

# With SELinux on, the copy's first boot relabels its files.
request_relabel() {
  [[ -f $root/etc/selinux/config ]] || return 0
  if selinux_enabled <"$root/etc/selinux/config"; then
    : >"$root/.autorelabel" || fail "cannot create $root/.autorelabel"
    echo "$SELF: SELinux is on in the copy: its first boot relabels the files"
  fi
}

unpin_network() {
  local file
  for file in "$root"/etc/sysconfig/network-scripts/ifcfg-* "$root"/etc/sysconfig/network/ifcfg-*; do
    [[ -f $file ]] && filter_file "$file" unpin_network_text ifcfg
  done
  for file in "$root"/etc/NetworkManager/system-connections/*; do
    [[ -f $file ]] && filter_file "$file" unpin_network_text nm
  done
  for file in "$root"/etc/udev/rules.d/*persistent-net*.rules; do
    [[ -f $file ]] && filter_file "$file" unpin_network_text udev
  done
  for file in "$root"/etc/netplan/*.yaml "$root"/etc/netplan/*.yml; do
    [[ -f $file ]] && filter_file "$file" unpin_network_text netplan
  done
  # A systemd .link or .network file that matches a hardware address exists
  # for that one card: set it aside where systemd does not look.
  for file in "$root"/etc/systemd/network/*.link "$root"/etc/systemd/network/*.network; do
    [[ -f $file ]] || continue
    if grep -qE '^[[:space:]]*(MACAddress|PermanentMACAddress)=' "$file"; then
      mv -f "$file" "$file.corvane-source-hardware" || fail "cannot set $file aside"
    fi
  done
  return 0
}

# Runs a command in the copy; its output is shown only when it fails.
in_copy() {
  local what=$1
  shift
  if ! chroot "$root" /usr/bin/env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$@" \
    >"$work/output" 2>&1; then
    cat "$work/output" >&2
    fail "$what failed in the copy: $*"
  fi
}

kernel_versions() {
  local dir
  # A copy without a merged /usr has only one of the two.
  for dir in "$root"/lib/modules/* "$root"/usr/lib/modules/*; do
    if [[ -f $dir/modules.dep ]]; then echo "${dir##*/}"; fi
  done | sort -u
}

# The copy's initramfs must hold the drivers of the disks the cloud VM boots
# from, which the source (another hypervisor, or hardware) may not have had.
update_initramfs() {
  local versions version dir modules=() name
  versions=$(kernel_versions)
  [[ -n $versions ]] || fail "the copy has no kernel modules under /lib/modules"
  for version in $versions; do
    dir=$root/lib/modules/$version
    [[ -d $dir ]] || dir=$root/usr/lib/modules/$version
    for name in $(loadable_modules "$dir" "${DISK_DRIVERS[@]}"); do
      [[ " ${modules[*]:-} " == *" $name "* ]] || modules+=("$name")
    done
  done
  case $(initramfs_tool) in
    initramfs-tools)
      local list=$root/etc/initramfs-tools/modules
      [[ -f $list ]] || { mkdir -p "${list%/*}" && : >"$list"; }
      for name in ${modules[@]+"${modules[@]}"}; do
        grep -qE "^[[:space:]]*$name([[:space:]]|$)" "$list" || printf '%s\n' "$name" >>"$work/add-modules"
      done
      if [[ -s $work/add-modules ]]; then
        cat "$list" "$work/add-modules" | replace_file "$list"
      fi
      in_copy "update-initramfs" update-initramfs -u -k all
      ;;
    dracut)
      mkdir -p "$root/etc/dracut.conf.d"
      printf 'add_drivers+=" %s "\n' "${modules[*]:-}" >"$root/etc/dracut.conf.d/90-corvane-agent-disks.conf"
      local image
      for version in $versions; do
        case $family in
          CentOS) image=/boot/initramfs-$version.img ;;
          opensuse) image=/boot/initrd-$version ;;
          *) image=/boot/initrd.img-$version ;;
        esac
        [[ -e $root/boot/vmlinuz-$version ]] || continue
        in_copy "dracut" dracut -f --add-drivers "${modules[*]:-}" "$image" "$version"
      done
      ;;
    *) fail "the copy has neither update-initramfs nor dracut to build its initramfs" ;;
  esac
}

# The copy's initramfs builder: the RHEL and SUSE families build theirs with
# dracut; Debian and Ubuntu with initramfs-tools, or with dracut where it
# replaced them (the two packages exclude each other).
initramfs_tool() {
  local dir has_dracut=no has_update_initramfs=no
  for dir in usr/sbin usr/bin sbin bin; do
    if [[ -x $root/$dir/dracut ]]; then has_dracut=yes; fi
    if [[ -x $root/$dir/update-initramfs ]]; then has_update_initramfs=yes; fi
  done
  case $family in
    CentOS | opensuse) [[ $has_dracut == no ]] || echo dracut ;;
    *)
      if [[ $has_update_initramfs == yes ]]; then
        echo initramfs-tools
      elif [[ $has_dracut == yes ]]; then
        echo dracut
      fi
      ;;
  esac
}

# The whole disk that holds the partition mounted at the root.
root_disk() {
  local source parent
  # The mount point as findmnt's argument: util-linux 2.23 has no
  # --mountpoint. The last line is the file system seen there.
  source=$(findmnt -n -o SOURCE "$root" | tail -n 1) && [[ -n $source ]] || fail "nothing is mounted at $root"
  parent=$(lsblk -n -d -o PKNAME "$source" 2>/dev/null | head -n 1 | tr -d '[:space:]')
  [[ -n $parent ]] || fail "$source (at $root) is not a partition of a disk: grub needs room before the first partition"
  echo "/dev/$parent"
}

main() {
  root='' work=''
  parse_options "$@"
  check_transit
  map=$(parse_map "$map_list")
  root=$(awk -F'\t' '$2 == "/" { print $1 }' <<<"$map")
  trap on_exit EXIT
  trap 'on_error "$LINENO" "$BASH_COMMAND" "$?"' ERR
  work=$(mktemp -d /tmp/update_target.XXXXXX)

  mountpoint -q "$root" || fail "$root (for /) is not a mount point"
  [[ -f $root/install_target_grub.sh ]] || fail "$root/install_target_grub.sh is missing"
  # os-release is often a link to /usr/lib/os-release: read the copy's file,
  # not this machine's.
  local os_release=$root/etc/os-release
  if [[ -L $os_release && $(readlink "$os_release") == /* ]]; then
    os_release=$root$(readlink "$os_release")
  fi
  [[ -e $os_release ]] || os_release=$root/usr/lib/os-release
  family=$(known_family "$family")
  if [[ -z $family ]]; then
    family=$(family_of_os_release <"$os_release" 2>/dev/null) || true
    [[ -n $family ]] || fail "cannot tell the copied system's family from its os-release"
  fi
  local version
  version=$(os_release_value VERSION_ID <"$os_release" 2>/dev/null) || true
  echo "$SELF: making the $family system at $root bootable"

  assemble_root
  update_fstab
  update_kernel_args
  update_stacked_volumes
  request_relabel
  unpin_network
  update_initramfs
  local disk
  disk=$(root_disk)
  bash "$root/install_target_grub.sh" "$root" "$disk" "$family" "${version:-}" ||
    fail "installing grub on $disk failed"
  sync
  echo "$SELF: the system on $disk is ready to boot"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  main "$@"
fi
