#!/bin/bash
# Runs COMMAND with DIR in place of the account's ~/.ssh (/root/.ssh for
# root), in a private mount namespace that ends with the command. ssh, scp
# and rsync take the key pair and known_hosts from the home directory of the
# account, not from $HOME, so this is how a test gives them keys and a
# known_hosts of its own without reading or changing the machine's.
# Needs root (a mount namespace). If ~/.ssh does not exist it is created,
# empty, as the mount point; nothing is ever written into it.
set -euo pipefail

usage() {
  echo "usage: with-private-ssh.sh DIR -- COMMAND..." >&2
  exit 2
}

if (($# < 3)) || [[ $2 != -- ]]; then usage; fi
[[ -d $1 ]] || { echo "with-private-ssh.sh: $1 is not a directory" >&2; exit 2; }
dir=$(realpath "$1")
shift 2

home=$(getent passwd "$(id -u)" | cut -d: -f6)
chmod 0700 "$dir"
[[ -d $home/.ssh ]] || mkdir -m 0700 "$home/.ssh"

exec unshare --mount --propagation private -- \
  /bin/sh -c 'mount --bind "$1" "$2" && shift 2 && exec "$@"' sh "$dir" "$home/.ssh" "$@"
