#!/usr/bin/env bash
# Keeps the migration's temporary mounts of this (destination) machine
# across a restart: its own /etc/fstab, not the migrated one.
#
#   update_fstab.sh -a   enters every file system mounted at /mnt/sysdisk or
#                        /mnt/datadiskN into /etc/fstab, by UUID, with nofail
#                        so that a missing disk never stops the boot; a second
#                        run leaves one entry per mount point
#   update_fstab.sh -d   removes exactly the entries -a made
#
# Entries made here carry the mount option "x-corvane-agent", which mount
# ignores; nothing else in the file is changed. The file is rewritten
# through a temporary file beside it and renamed into place. Exit status 0
# on success; otherwise a message on standard error and status 1.
set -euo pipefail

fstab=${CORVANE_FSTAB:-/etc/fstab}  # tests point this at a copy
marker=x-corvane-agent

fail() {
  echo "update_fstab.sh: $*" >&2
  exit 1
}

usage() {
  echo "usage: update_fstab.sh -a | -d" >&2
  exit 2
}

# The lines of the fstab without the entries made here.
other_entries() {
  awk -v marker="$marker" '
    /^[ \t]*#/ || NF < 4 { print; next }
    {
      n = split($4, options, ",")
      for (i = 1; i <= n; i++) if (options[i] == marker) next
      print
    }' "$fstab"
}

# One fstab entry per file system mounted at /mnt/sysdisk or /mnt/datadiskN.
migration_entries() {
  local mounts target source fstype uuid
  mounts=$(findmnt -rn -o TARGET,SOURCE,FSTYPE) || fail "cannot list the mounted file systems"
  while read -r target source fstype; do
    [[ $target =~ ^/mnt/(sysdisk|datadisk[0-9]+)$ ]] || continue
    uuid=$(blkid -s UUID -o value "$source") || fail "no UUID for $source (mounted at $target)"
    [[ -n $uuid ]] || fail "no UUID for $source (mounted at $target)"
    printf 'UUID=%s %s %s defaults,nofail,%s 0 0\n' "$uuid" "$target" "$fstype" "$marker"
  done <<<"$mounts"
}

replace_fstab() {
  local content=$1 dir tmp
  dir=$(dirname "$fstab")
  tmp=$(mktemp "$dir/.fstab.XXXXXX") || fail "cannot create a temporary file in $dir"
  trap 'rm -f "$tmp"' EXIT
  printf '%s' "$content" >"$tmp" || fail "cannot write $tmp"
  chmod --reference="$fstab" "$tmp" 2>/dev/null || chmod 0644 "$tmp"
  chown --reference="$fstab" "$tmp" 2>/dev/null || true
  sync "$tmp" 2>/dev/null || true
  mv -f "$tmp" "$fstab" || fail "cannot replace $fstab"
  trap - EXIT
}

[[ $# -eq 1 ]] || usage
[[ -f $fstab ]] || fail "$fstab does not exist"

kept=$(other_entries) || fail "cannot read $fstab"
[[ -z $kept ]] || kept+=$'\n'
case $1 in
  -a)
    added=$(migration_entries) || exit 1
    [[ -z $added ]] || added+=$'\n'
    replace_fstab "$kept$added"
    ;;
  -d)
    replace_fstab "$kept"
    ;;
  *) usage ;;
esac
