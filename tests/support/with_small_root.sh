#!/bin/bash
# Runs a command with a small "/" of its own, so that a test may copy the
# whole root file system as the agent does (rsync -R of "/") without taking
# this machine's root: a private mount namespace whose root is a fresh
# tmpfs holding read-only bind mounts of the system directories (/usr,
# /bin, /sbin, /lib*, /etc, /dev, /proc, /run), an empty /tmp and /mnt, and
# the directories named with --bind (the build and source trees), each at
# its own path. The command sees CORVANE_SMALL_ROOT=1 there.
#
#   with_small_root.sh [--bind DIR]... -- COMMAND [ARG]...
#
# Without root (or without unshare) the command runs as it is, without the
# variable: tests that need the small root then skip themselves.
set -euo pipefail

binds=()
while [[ $# -gt 0 && $1 != -- ]]; do
  case $1 in
    --bind) binds+=("$(realpath "$2")"); shift 2 ;;
    *) echo "with_small_root.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[[ ${1:-} == -- ]] && shift
[[ $# -gt 0 ]] || { echo "usage: with_small_root.sh [--bind DIR]... -- COMMAND [ARG]..." >&2; exit 2; }

if [[ ${CORVANE_SMALL_ROOT_STAGE:-} != inside ]]; then
  if [[ $(id -u) != 0 ]] || ! command -v unshare >/dev/null; then
    echo "with_small_root.sh: needs root and unshare; running the command in the real root" >&2
    exec "$@"
  fi
  args=()
  for dir in "${binds[@]}"; do args+=(--bind "$dir"); done
  exec env CORVANE_SMALL_ROOT_STAGE=inside unshare --mount --propagation private -- "$0" "${args[@]}" -- "$@"
fi

# Inside the new mount namespace: nothing done here is seen outside it, and
# all of it goes when the command ends.
root=$(mktemp -d /tmp/corvane-small-root.XXXXXX)
mount -t tmpfs -o size=1g,mode=0755 corvane-small-root "$root"

bind_ro() {  # bind_ro SOURCE: SOURCE at the same path under the new root, read-only
  mkdir -p "$root$1"
  mount --rbind "$1" "$root$1"
  mount -o remount,bind,ro "$root$1"
}

for dir in /usr /bin /sbin /lib /lib32 /lib64 /libx32 /etc; do
  if [[ -L $dir ]]; then
    cp -P "$dir" "$root$dir"  # a merged /usr: the link, as it is
  elif [[ -d $dir ]]; then
    bind_ro "$dir"
  fi
done
mkdir -p /run/sshd  # sshd's privilege separation directory, before /run turns read-only
for dir in /dev /proc /run; do bind_ro "$dir"; done
bound=()
for dir in $(printf '%s\n' "${binds[@]}" | sort); do  # a parent before its children
  inside=no
  for outer in "${bound[@]}"; do [[ $dir == "$outer" || $dir == "$outer"/* ]] && inside=yes; done
  [[ $inside == yes ]] || { bind_ro "$dir"; bound+=("$dir"); }
done
mkdir -p "$root/tmp" "$root/mnt" "$root/root"
chmod 1777 "$root/tmp"

cd /
status=0
chroot "$root" /usr/bin/env -u CORVANE_SMALL_ROOT_STAGE CORVANE_SMALL_ROOT=1 HOME=/root "$@" || status=$?
umount -R -l "$root"
rmdir "$root"  # the empty directory is seen outside the namespace too
exit "$status"
