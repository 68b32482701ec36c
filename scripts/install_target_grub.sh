#!/usr/bin/env bash
# Installs grub for BIOS (i386-pc) on the disk of a copied system and
# regenerates the copy's grub configuration. Run by update_target.sh, which
# has mounted the copy at ROOT with /dev, /proc, /sys and /run bound in:
#
#   install_target_grub.sh ROOT DISK FAMILY [VERSION_ID]
#
# The boot code and grub's modules come from the copy (its
# /usr/lib/grub/i386-pc) when it has them, otherwise from the grub archive
# beside this script that fits FAMILY and VERSION_ID. All archives hold the
# same Debian build of grub: its modules work on any system, but its programs
# need a recent C library, so grub-install is run as this machine's own
# program, outside the copy; the archive's grub-install (started through the
# archive's own dynamic loader and libraries) is the fallback. The
# configuration is generated inside the copy by the copy's own tools, so it
# matches the copy's kernels and settings.
#
# Exit status 0 on success; otherwise 1 with a line on standard error.
# Sourcing the file defines its functions without running anything (tests).
set -Eeuo pipefail

readonly SELF=install_target_grub.sh
readonly ARCHIVE_PREFIX=grub_i386-pc_
readonly NEWEST_ARCHIVE=u24

fail() {
  echo "$SELF: error: $*" >&2
  exit 1
}

# The archive tag for a family and its VERSION_ID: c7, c8 and c9 for the
# RHEL-like releases, u16 to u24 for Ubuntu's, the newest for anything else.
archive_tag() {
  local family=$1 version=$2 major
  major=${version%%.*}
  [[ $major =~ ^[0-9]+$ ]] || major=0
  case $family in
    CentOS)
      case $major in
        7 | 8 | 9) echo "c$major"; return ;;
      esac
      ;;
    Ubuntu)
      if ((major >= 16 && major < 24)); then
        echo "u$((major - major % 2))"
        return
      fi
      ;;
  esac
  echo "$NEWEST_ARCHIVE"
}

# The grub configuration file the family's own tools write and read.
config_file() {
  case $1 in
    CentOS | opensuse) echo /boot/grub2/grub.cfg ;;
    *) echo /boot/grub/grub.cfg ;;
  esac
}

# grub-install puts its files in BOOT/grub, grub2-install (RHEL and SUSE
# builds) in BOOT/grub2.
install_dir_name() {
  case ${1##*/} in
    grub2-install) echo grub2 ;;
    *) echo grub ;;
  esac
}

# Whether the grub defaults on standard input have grub-mkconfig write
# BLS entries (/boot/loader/entries) through the blscfg command.
blscfg_enabled() {
  awk '/^[ \t]*(export[ \t]+)?GRUB_ENABLE_BLSCFG=/ { v = $0; sub(/^[^=]*=/, "", v); gsub(/["\047 \t]/, "", v); on = (v == "true") }
       END { exit !on }'
}

# The grub defaults on standard input with blscfg turned off (the last
# assignment wins when grub-mkconfig reads them).
without_blscfg_text() {
  awk '{ print } END { print "# Set for this regeneration only: the installed grub has no blscfg."; print "GRUB_ENABLE_BLSCFG=false" }'
}

# Runs a command with its output kept for the error message.
logged() {
  "$@" >"$work/output" 2>&1 || { cat "$work/output" >&2; return 1; }
}

# Extracts the fitting archive once; prints its directory.
archive_dir() {
  local tag archive
  if [[ ! -d $work/archive ]]; then
    tag=$(archive_tag "$family" "$version")
    archive=$here/$ARCHIVE_PREFIX$tag.tgz
    [[ -f $archive ]] || archive=$here/$ARCHIVE_PREFIX$NEWEST_ARCHIVE.tgz
    [[ -f $archive ]] || fail "no grub archive beside $SELF (wanted ${archive##*/})"
    mkdir "$work/archive"
    tar -xzf "$archive" -C "$work/archive" || fail "cannot extract $archive"
  fi
  echo "$work/archive"
}

# The archive's grub-install, run through the archive's own loader and
# libraries when it carries them, so the machine's C library does not matter.
archive_grub_install() {
  local dir
  dir=$(archive_dir)
  if [[ -x $dir/lib/ld-linux-x86-64.so.2 ]]; then
    "$dir/lib/ld-linux-x86-64.so.2" --library-path "$dir/lib" "$dir/usr/sbin/grub-install" "$@"
  else
    "$dir/usr/sbin/grub-install" "$@"
  fi
}

install_boot_loader() {
  local modules=$root/usr/lib/grub/i386-pc installer args
  if [[ ! -f $modules/normal.mod ]]; then
    modules=$(archive_dir)/usr/lib/grub/i386-pc
    [[ -f $modules/normal.mod ]] || fail "the grub archive holds no i386-pc modules"
    echo "$SELF: the copy has no BIOS grub; using the modules of the grub archive"
    archive_modules=yes
  fi
  args=(--target=i386-pc "--directory=$modules" "--boot-directory=$root/boot" "$disk")
  installer=$(command -v grub-install || command -v grub2-install || true)
  if [[ -n $installer ]] && logged "$installer" "${args[@]}"; then
    installed_in=$(install_dir_name "$installer")
    return
  fi
  [[ -z $installer ]] || echo "$SELF: $installer failed; trying the grub archive's grub-install" >&2
  logged archive_grub_install "${args[@]}" || fail "grub-install on $disk failed"
  installed_in=grub
}

# Regenerates the configuration with the copy's own grub-mkconfig, inside it.
write_config() {
  local cfg tool candidate
  cfg=$(config_file "$family")
  tool=
  for candidate in grub2-mkconfig grub-mkconfig; do
    for dir in usr/sbin sbin usr/bin bin; do
      if [[ -x $root/$dir/$candidate ]]; then tool=/$dir/$candidate; break 2; fi
    done
  done
  [[ -n $tool ]] || fail "the copy has no grub-mkconfig or grub2-mkconfig to write $cfg"
  mkdir -p "$root${cfg%/*}"
  # The archive's Debian grub has no blscfg command: a configuration that
  # reads the copy's BLS entries would show no menu. Its grub-mkconfig then
  # reads defaults with blscfg off, bound over the operator's file, which
  # stays as it is.
  local defaults=$root/etc/default/grub
  if [[ $archive_modules == yes && -f $defaults ]] && blscfg_enabled <"$defaults"; then
    without_blscfg_text <"$defaults" >"$work/grub-defaults"
    mount --bind "$work/grub-defaults" "$defaults" || fail "cannot bind $work/grub-defaults over $defaults"
    bound_defaults=$defaults
    echo "$SELF: the grub archive has no blscfg: writing plain menu entries"
  fi
  # os-prober would add this machine's own systems to the menu.
  logged chroot "$root" /usr/bin/env GRUB_DISABLE_OS_PROBER=true \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin "$tool" -o "$cfg" ||
    fail "$tool -o $cfg failed in the copy"
  [[ -s $root$cfg ]] || fail "$tool wrote no $cfg"
  unbind_defaults

  # grub reads its configuration from the directory it was installed to;
  # when that is not where the copy's tools write it, lead it there.
  local installed_cfg=/boot/$installed_in/grub.cfg
  [[ $installed_cfg != "$cfg" ]] || return 0
  local target=$cfg
  if mountpoint -q "$root/boot"; then target=${cfg#/boot}; fi
  local tmp
  tmp=$(mktemp "$root/boot/$installed_in/.grub.cfg.XXXXXX")
  printf '# Written at migration: the configuration is %s.\nconfigfile %s\n' "$cfg" "$target" >"$tmp"
  mv -f "$tmp" "$root$installed_cfg"
}

unbind_defaults() {
  [[ -n $bound_defaults ]] || return 0
  umount "$bound_defaults" || umount -l "$bound_defaults" || fail "cannot unmount $bound_defaults"
  bound_defaults=
}

main() {
  (($# == 3 || $# == 4)) || { echo "usage: $SELF ROOT DISK FAMILY [VERSION_ID]" >&2; exit 2; }
  root=$1 disk=$2 family=$3 version=${4:-}
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  [[ -b $disk ]] || fail "$disk is not a block device"
  archive_modules=no bound_defaults=
  work=$(mktemp -d /tmp/install_target_grub.XXXXXX)
  trap 'unbind_defaults; rm -rf "$work"' EXIT
  install_boot_loader
  write_config
  echo "$SELF: grub installed on $disk, configuration in $(config_file "$family")"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  main "$@"
fi
