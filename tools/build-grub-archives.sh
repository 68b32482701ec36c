#!/usr/bin/env bash
# Builds the grub archives shipped beside the agent,
# grub_i386-pc_{c7,c8,c9,u16,u18,u20,u22,u24}.tgz, into OUT_DIR.
#
#   build-grub-archives.sh OUT_DIR
#
# All eight hold the same thing, Debian's BIOS grub (packages grub-pc-bin,
# grub-common and grub2-common, fetched with `apt-get download`):
#   usr/lib/grub/i386-pc/          boot code, modules and grub-bios-setup
#   usr/sbin/, usr/bin/            grub-install, grub-bios-setup, grub-probe,
#                                  grub-mkimage, grub-mkconfig and its helpers
#   usr/share/grub/, etc/grub.d/   what grub-mkconfig reads
#   lib/                           the programs' shared libraries and dynamic
#                                  loader, taken from this (Debian) machine, so
#                                  install_target_grub.sh can run them through
#                                  lib/ld-linux-x86-64.so.2 on a destination
#                                  with an older C library
# The archives are reproducible for given packages: names sorted, owner
# root, every mtime that of the grub-pc-bin package's changelog entry.
# Downloaded packages are kept in OUT_DIR/debs and used again.
set -euo pipefail

readonly TAGS=(c7 c8 c9 u16 u18 u20 u22 u24)
# grub-install links against libefiboot and libefivar, which a machine
# without EFI tools lacks.
readonly PACKAGES=(grub-pc-bin grub-common grub2-common libefiboot1 libefivar1)
readonly PROGRAMS=(
  usr/sbin/grub-install usr/sbin/grub-probe usr/sbin/grub-mkconfig
  usr/bin/grub-mkimage usr/bin/grub-editenv usr/bin/grub-mkrelpath usr/bin/grub-script-check
  usr/bin/grub-file
)

fail() {
  echo "build-grub-archives.sh: $*" >&2
  exit 1
}

(($# == 1)) || { echo "usage: build-grub-archives.sh OUT_DIR" >&2; exit 2; }
out=$(realpath -m "$1")
mkdir -p "$out/debs"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

debs=()
for package in "${PACKAGES[@]}"; do
  deb=$(find "$out/debs" -maxdepth 1 -name "${package}_*_amd64.deb" | sort -V | tail -n 1)
  if [[ -z $deb ]]; then
    (cd "$out/debs" && apt-get download -q "$package:amd64" >/dev/null) || fail "apt-get download $package failed"
    deb=$(find "$out/debs" -maxdepth 1 -name "${package}_*_amd64.deb" | sort -V | tail -n 1)
  fi
  [[ -n $deb ]] || fail "no $package package in $out/debs"
  debs+=("$deb")
done

tree=$work/tree pkg=$work/pkg
mkdir -p "$tree" "$pkg"
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$pkg" || fail "cannot unpack $deb"
done

# What grub-install and grub-mkconfig need, nothing more.
mkdir -p "$tree/usr/lib/grub" "$tree/usr/share" "$tree/usr/sbin" "$tree/usr/bin" "$tree/etc" "$tree/lib"
cp -a "$pkg/usr/lib/grub/i386-pc" "$tree/usr/lib/grub/"
cp -a "$pkg/usr/share/grub" "$tree/usr/share/"
cp -a "$pkg/etc/grub.d" "$tree/etc/"
for program in "${PROGRAMS[@]}"; do
  [[ -f $pkg/$program ]] || fail "$program is in none of ${PACKAGES[*]}"
  cp -a "$pkg/$program" "$tree/$program"
done

# The shared libraries the programs load, resolved as on this machine or
# from the packages above.
package_libs=$(find "$pkg" -name '*.so*' -printf '%h\n' | sort -u | paste -sd:)
elves=()
for program in "${PROGRAMS[@]}" usr/lib/grub/i386-pc/grub-bios-setup; do
  elves+=("$tree/$program")
done
"$(dirname "$0")/copy-shared-libs.sh" --search "$package_libs" "$tree/lib" "${elves[@]}" ||
  fail "cannot collect the grub programs' libraries"

epoch=$(stat -c %Y "$pkg/usr/share/doc/grub-pc-bin/changelog.Debian.gz") || fail "grub-pc-bin has no changelog"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" -C "$tree" -cf "$work/grub.tar" .
gzip -n -9 <"$work/grub.tar" >"$work/grub.tgz"
for tag in "${TAGS[@]}"; do
  cp "$work/grub.tgz" "$out/.grub_i386-pc_$tag.tgz"
  mv -f "$out/.grub_i386-pc_$tag.tgz" "$out/grub_i386-pc_$tag.tgz"
done
echo "build-grub-archives.sh: built ${#TAGS[@]} archives of $(basename "${debs[0]}" .deb) in $out"
