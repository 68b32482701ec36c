#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing the agent need.
# Safe to run again; it only installs what is missing. With --demo, only
# what tools/demo.sh needs: the tools that only the tests use on this
# machine (the format check, sshd, the partitioning and xfs tools) are left out.
set -euo pipefail

packages=(
  cmake g++ make pkg-config git
  libboost-context-dev nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev uuid-dev libssl-dev
  libgtest-dev libgmock-dev googletest
  python3 openssl ca-certificates
  openssh-client rsync
  util-linux fdisk e2fsprogs acl attr libcap2-bin
)
if [[ ${1:-} != --demo ]]; then
  packages+=(clang-format openssh-server gdisk parted xfsprogs rpm busybox-static debootstrap)
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  # The tests start their own sshd on loopback ports and need port 22 of the
  # loopback addresses for the destination VMs: keep the packages' services
  # from starting while they are installed.
  policy=/usr/sbin/policy-rc.d
  made_policy=no
  if [[ ! -e $policy ]]; then
    printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy" && made_policy=yes
  fi
  trap 'if [[ $made_policy == yes ]]; then rm -f "$policy"; fi' EXIT
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
