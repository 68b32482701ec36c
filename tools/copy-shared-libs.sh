#!/usr/bin/env bash
# Copies the shared libraries that ELF programs load, and the dynamic loader,
# from this machine into one directory, so that the programs can run on
# another Linux through that loader:
#
#   copy-shared-libs.sh [--search DIRS] DEST_DIR PROGRAM...
#
# DIRS (colon-separated) are searched before the machine's own library
# directories, for libraries that come with the programs rather than with
# this machine. Each library lands in DEST_DIR under the name the programs
# ask for (links followed), the loader as DEST_DIR/ld-linux-x86-64.so.2.
# A PROGRAM that is not an ELF file (a shell script) is passed over. Fails,
# naming it, when a library cannot be found.
#
# What is copied is what the loader resolves at start-up; libraries a
# program opens later by name (dlopen) are not seen. Used for the agent's
# bundle (tools/bundle-agent.sh) and the grub archives
# (tools/build-grub-archives.sh).
set -euo pipefail

fail() {
  echo "copy-shared-libs.sh: $*" >&2
  exit 1
}

search=
if [[ ${1:-} == --search ]]; then
  (($# >= 2)) || fail "--search needs a value"
  search=$2
  shift 2
fi
(($# >= 2)) || { echo "usage: copy-shared-libs.sh [--search DIRS] DEST_DIR PROGRAM..." >&2; exit 2; }
dest=$1
shift
mkdir -p "$dest"

for program in "$@"; do
  [[ -f $program ]] || fail "no program $program"
  [[ $(head -c 4 "$program" | tail -c 3) == ELF ]] || continue
  # ldd prints "name => /path (address)" for each library and the loader's
  # own path on a line of its own.
  LD_LIBRARY_PATH=$search ldd "$program" |
    awk '/not found/ { print "missing:" $1; next } $2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\/.*ld-linux/ { print $1 }'
done | sort -u | while read -r library; do
  [[ $library != missing:* ]] || fail "no ${library#missing:} for the programs"
  cp -L "$library" "$dest/${library##*/}"
done
[[ -f $dest/ld-linux-x86-64.so.2 ]] || fail "no dynamic loader among the programs' libraries"
