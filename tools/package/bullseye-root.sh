#!/usr/bin/env bash
# Makes, or finds in the cache, a Debian 11 (bullseye) root file system for
# the tests of the self-contained agent, and prints the path of its tar
# archive (numeric owners, to be unpacked with tar --numeric-owner).
#
#   bullseye-root.sh
#
# The root is debootstrap's minbase with the programs the agent runs (rsync,
# openssh-client; bash and util-linux are in minbase) and ca-certificates,
# from the mirror that apt on this machine uses. The archive is cached under
# $CORVANE_PACKAGE_CACHE (default tools/package/cache) as
# bullseye-HASH.tar, HASH naming the inputs (this script, the mirror, the
# debootstrap version); older archives are removed. Concurrent callers wait
# for one build. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${CORVANE_PACKAGE_CACHE:-$here/cache}
readonly SUITE=bullseye
readonly INCLUDE=rsync,openssh-client,ca-certificates

log() { echo "bullseye-root.sh: $*" >&2; }

# The first Debian mirror of apt's sources (deb822 or one-line form).
mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list.d/*.sources 2>/dev/null | awk '$1 == "URIs:" && $2 ~ /\/debian\/?$/ { print $2; exit }')
  if [[ -z $uri ]]; then
    uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
      awk '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i ~ /^https?:\/\/.*\/debian\/?$/) { print $i; exit } }')
  fi
  echo "${uri:-http://deb.debian.org/debian}"
}

(($(id -u) == 0)) || { log "needs root"; exit 1; }
url=$(mirror)
key=$({ cat "$0"; echo "$url"; dpkg-query -W -f='${Version}' debootstrap; } | sha256sum | cut -c1-16)
archive=$cache/bullseye-$key.tar
mkdir -p "$cache"
if [[ ! -f $archive ]]; then
  exec 9>"$cache/bullseye.lock"
  flock 9
  if [[ ! -f $archive ]]; then
    work=$(mktemp -d "$cache/work.XXXXXX")
    trap 'rm -rf "$work"' EXIT
    log "debootstrap $SUITE from $url"
    mkdir -p "$cache/debs"
    debootstrap --variant=minbase --include="$INCLUDE" --cache-dir="$cache/debs" "$SUITE" "$work/root" "$url" \
      >"$work/debootstrap.log" 2>&1 || { tail -n 30 "$work/debootstrap.log" >&2; exit 1; }
    rm -rf "$work/root/var/cache/apt/archives/"*.deb "$work/root/var/lib/apt/lists/"*_Packages
    tar --numeric-owner -C "$work/root" -cf "$work/root.tar" .
    mv "$work/root.tar" "$archive"
    for old in "$cache"/bullseye-*.tar; do
      [[ $old == "$archive" ]] || rm -f "$old"
    done
  fi
fi
echo "$archive"
