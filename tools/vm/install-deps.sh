#!/bin/bash
# Installs the host packages the destination-VM test bed needs: qemu with
# software emulation, the image tools, and the ssh client the tests log in with.
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  qemu-system-x86   # the VM itself, with SeaBIOS for the boot check
  qemu-utils        # qemu-img: copy-on-write system disks
  debootstrap       # builds the guest system from Debian packages
  e2fsprogs         # mkfs.ext4 -d: the root image without loop devices
  openssh-client    # ssh, scp, ssh-keygen
  rsync
  util-linux        # unshare, setsid, flock
  fdisk             # sfdisk: the partition table of the source system image
  coreutils         # timeout, truncate
  procps
  socat             # vm.sh --forward: a guest's connections to a host port
  ovmf              # vm.sh --uefi-boot: the UEFI firmware of the shapes source
)

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} == 0)); then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y --no-install-recommends "${missing[@]}"
