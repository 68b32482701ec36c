#!/bin/bash
# Measures what the test bed's levers are worth, between two test-bed VMs
# placed as the migration road places them: the source (the source system
# image) reaches the destination's ssh at 10.0.2.101:22 through qemu's guest
# forward, with an RSA key as the agent's. Prints one line per measurement
# (seconds, the host's load averages) and stops both VMs.
#
#   ssh connection, as the agent opens it (-o StrictHostKeyChecking=accept-new -v):
#     the guests' settings, a curve25519 key exchange, aes128-gcm, a shared
#     connection (ControlMaster, after its first use)
#   64 MiB through ssh: chacha20-poly1305 and aes128-gcm
#   update-initramfs -u -k all in the source: the image's settings, and with
#     the compressors the guest has; gzip of the initramfs at levels 6 and 1
#   grub-mkconfig and grub-install (i386-pc) on a blank disk of the destination
#
# Usage: measure-levers.sh STATE_DIR [ROUNDS]     (as root; no other VM may
# use 127.0.0.6 or 127.0.0.7)
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
state=$(realpath -m "$1")
rounds=${2:-3}
src=$state/source dst=$state/dest
mkdir -p "$state"

vm() { "$here/vm.sh" ssh --state "$1" -- "${@:2}"; }
stop_all() {
  "$here/vm.sh" stop --state "$src" >/dev/null 2>&1 || true
  "$here/vm.sh" stop --state "$dst" >/dev/null 2>&1 || true
}
trap stop_all EXIT

image=$("$here/build-image.sh")
started=$SECONDS
"$here/vm.sh" start --state "$dst" --name levers-dest --addr 127.0.0.7 --disk vdb:1G >"$state/dest.log" 2>&1 &
"$here/vm.sh" start --state "$src" --name levers-source --addr 127.0.0.6 \
  --system "$image/source-system.img" --root /dev/vda2 \
  --forward 10.0.2.101:22=127.0.0.7:22 >"$state/source.log" 2>&1 &
wait
echo "both VMs up after $((SECONDS - started)) s (load $(cut -d' ' -f1-3 /proc/loadavg))"

# The agent's key: RSA, in root's default place; authorized on the destination.
vm "$src" 'rm -f /root/.ssh/id_rsa* && ssh-keygen -q -t rsa -b 3072 -N "" -f /root/.ssh/id_rsa && cat /root/.ssh/id_rsa.pub' |
  vm "$dst" 'cat >>/root/.ssh/authorized_keys'

# Runs, in the source, `ROUNDS` times the command given, prints the mean.
measure() {
  local label=$1
  shift
  local seconds
  seconds=$(vm "$src" bash -s "$rounds" "$(printf %q "$*")" <<'IN_SOURCE'
rounds=$1 command=$2
total=0
for ((i = 0; i < rounds; i++)); do
  start=$EPOCHREALTIME
  bash -c "$command" </dev/null >/dev/null 2>&1 || { echo "failed: $command" >&2; exit 1; }
  end=$EPOCHREALTIME
  total=$(awk -v a="$start" -v b="$end" -v t="$total" 'BEGIN { print t + b - a }')
done
awk -v t="$total" -v n="$rounds" 'BEGIN { printf "%.2f", t / n }'
IN_SOURCE
  )
  printf '%-62s %7s s   load %s\n' "$label" "$seconds" "$(cut -d' ' -f1-3 /proc/loadavg)"
}

agent_ssh='ssh -o StrictHostKeyChecking=accept-new -v'
dest=root@10.0.2.101
measure "ssh connection, the guests' settings" "$agent_ssh $dest true"
measure "ssh connection, kex curve25519-sha256" "$agent_ssh -o KexAlgorithms=curve25519-sha256 $dest true"
measure "ssh connection, cipher aes128-gcm" "$agent_ssh -c aes128-gcm@openssh.com $dest true"
mux='-o ControlMaster=auto -o ControlPath=/run/levers-%C -o ControlPersist=120'
vm "$src" "$agent_ssh $mux $dest true" >/dev/null 2>&1
measure "ssh connection, shared (ControlMaster, master open)" "$agent_ssh $mux $dest true"
measure "ssh: 10 commands over a shared connection" "for i in 1 2 3 4 5 6 7 8 9 10; do $agent_ssh $mux $dest true; done"
vm "$src" 'head -c 64M /dev/urandom >/tmp/random.bin'
measure "64 MiB through ssh, chacha20-poly1305" "ssh -c chacha20-poly1305@openssh.com $dest 'cat >/dev/null' </tmp/random.bin"
measure "64 MiB through ssh, aes128-gcm" "ssh -c aes128-gcm@openssh.com $dest 'cat >/dev/null' </tmp/random.bin"
measure "64 MiB through rsync -z --compress-level=6 (random data)" "rsync -z --compress-level=6 --inplace /tmp/random.bin $dest:/tmp/ && ssh $dest rm /tmp/random.bin"

rounds=1
vm "$src" 'cat /etc/initramfs-tools/conf.d/* 2>/dev/null | tr "\n" " "; echo; for c in gzip zstd lz4 xz; do command -v $c >/dev/null && echo "compressor $c present"; done; true'
measure "update-initramfs -u -k all (the image's settings)" "update-initramfs -u -k all"
vm "$src" 'zcat /boot/initrd.img-* >/tmp/initrd.cpio && ls -l /tmp/initrd.cpio'
measure "gzip -n of the initramfs's contents (level 6)" "gzip -n -6 -c /tmp/initrd.cpio >/dev/null"
measure "gzip -n of the initramfs's contents (level 1)" "gzip -n -1 -c /tmp/initrd.cpio >/dev/null"
for compressor in zstd lz4; do
  if vm "$src" "command -v $compressor" >/dev/null 2>&1; then
    measure "update-initramfs -u -k all, COMPRESS=$compressor" \
      "sed -i 's/^COMPRESS=.*/COMPRESS=$compressor/' /etc/initramfs-tools/conf.d/corvane && update-initramfs -u -k all"
  fi
done
measure "update-initramfs -u -k all, MODULES=dep" \
  "sed -i 's/^MODULES=.*/MODULES=dep/' /etc/initramfs-tools/conf.d/corvane && update-initramfs -u -k all"
measure "update-initramfs -u -k all, MODULES=most" \
  "sed -i 's/^MODULES=.*/MODULES=most/' /etc/initramfs-tools/conf.d/corvane && update-initramfs -u -k all"
measure "grub-mkconfig" "grub-mkconfig -o /tmp/grub.cfg"
vm "$src" 'ls /usr/lib/modules' >/dev/null
seconds_start=$SECONDS
vm "$dst" 'parted -s /dev/vdb mklabel msdos mkpart primary ext4 1MiB 100% && mkfs.ext4 -q /dev/vdb1 && mkdir -p /mnt/g && mount /dev/vdb1 /mnt/g &&
  grub-install --target=i386-pc --boot-directory=/mnt/g/boot /dev/vdb' >/dev/null 2>&1
printf '%-62s %7s s   load %s\n' "grub-install i386-pc on a blank disk (with parted, mkfs)" "$((SECONDS - seconds_start))" "$(cut -d' ' -f1-3 /proc/loadavg)"
