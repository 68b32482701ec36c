#!/bin/bash
# rsync's peak memory on both ends of a copy, with the agent's options,
# for trees of many small files: the sending side (the source) and the
# receiving side (generator and receiver: the destination), each process's
# peak resident size (VmHWM) sampled from /proc while it runs. Run once
# with the agent's incremental recursion and once with the whole file list
# built first (--no-i-r) for comparison, at each size; then the figures
# are extrapolated linearly to 10 million files.
#
#   tools/bench/rsync_memory_bench.sh [--files N[,N...]] [--per-dir N] [--scratch DIR]
#
# Defaults: 1000000,2000000 files, 1000 files a directory, a tmpfs mounted
# on a fresh directory under /tmp (needs root; about 1 KiB of memory per
# file and side). The copy is local (rsync forks the same sender, generator
# and receiver as over ssh; the file lists are the same).
set -euo pipefail
sizes=1000000,2000000
per_dir=1000
scratch=""
while (($#)); do
  case $1 in
    --files) sizes=$2; shift 2 ;;
    --per-dir) per_dir=$2; shift 2 ;;
    --scratch) scratch=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
own_scratch=no
if [[ -z $scratch ]]; then
  scratch=$(mktemp -d /tmp/rsync-memory-bench.XXXXXX)
  mount -t tmpfs -o size=16g,nr_inodes=12m tmpfs "$scratch"
  own_scratch=yes
fi
cleanup() {
  if [[ $own_scratch == yes ]]; then umount "$scratch" && rmdir "$scratch"; fi
}
trap cleanup EXIT

options=(-a --timeout=1000 --partial --delete --info=progress2 --numeric-ids -z --compress-level=6 -H -S -A -X)

# make_tree DIR N: N one-byte files, PER_DIR to a directory.
make_tree() {
  python3 - "$1" "$2" "$per_dir" <<'PY'
import os, sys
root, n, per = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for i in range(n):
    d = os.path.join(root, "d%05d" % (i // per))
    if i % per == 0:
        os.makedirs(d, exist_ok=True)
    fd = os.open(os.path.join(d, "f%07d" % i), os.O_WRONLY | os.O_CREAT, 0o644)
    os.write(fd, b"x")
    os.close(fd)
PY
}

# peak_rss SRC DEST EXTRA...: runs rsync, prints "sender_kb receiver_kb seconds".
# The sender is the first rsync process; the others (generator, receiver)
# are the receiving side, whose peak is the larger of the two.
peak_rss() {
  local src=$1 dest=$2
  shift 2
  rm -rf "$dest"
  local start=$SECONDS
  rsync "${options[@]}" "$@" "$src/" "$dest" >/dev/null &
  local top=$!
  declare -A peak=()
  while kill -0 "$top" 2>/dev/null; do
    for pid in $top $(pgrep -P "$top" 2>/dev/null) $(for c in $(pgrep -P "$top" 2>/dev/null); do pgrep -P "$c"; done); do
      local hwm
      hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
      [[ -n $hwm ]] && (( hwm > ${peak[$pid]:-0} )) && peak[$pid]=$hwm
    done
    sleep 0.2
  done
  wait "$top"
  local sender=${peak[$top]:-0} receiver=0
  for pid in "${!peak[@]}"; do
    [[ $pid == "$top" ]] && continue
    (( peak[$pid] > receiver )) && receiver=${peak[$pid]}
  done
  echo "$sender $receiver $((SECONDS - start))"
}

echo "date: $(date -u +%FT%TZ)"
echo "commit: $(git -C "$(dirname "$0")" rev-parse --short HEAD 2>/dev/null || echo unknown)"
echo "machine: $(nproc) cores, $(free -g | awk '/^Mem:/ {print $2}') GiB, $(uname -r), $(rsync --version | head -1)"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "files | mode | sender peak KiB | receiver peak KiB | seconds"
declare -A results=()
IFS=, read -ra counts <<<"$sizes"
for n in "${counts[@]}"; do
  rm -rf "$scratch/src"
  make_tree "$scratch/src" "$n"
  for mode in incremental no-i-r; do
    extra=()
    [[ $mode == no-i-r ]] && extra=(--no-i-r)
    read -r s r t < <(peak_rss "$scratch/src" "$scratch/dest" "${extra[@]}")
    results[$n,$mode]="$s $r"
    echo "$n | $mode | $s | $r | $t"
    rm -rf "$scratch/dest"
  done
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
if ((${#counts[@]} >= 2)); then
  a=${counts[0]} b=${counts[-1]}
  for mode in incremental no-i-r; do
    read -r sa ra <<<"${results[$a,$mode]}"
    read -r sb rb <<<"${results[$b,$mode]}"
    awk -v a="$a" -v b="$b" -v sa="$sa" -v sb="$sb" -v ra="$ra" -v rb="$rb" -v mode="$mode" 'BEGIN {
      n = 10000000
      s = sb + (sb - sa) / (b - a) * (n - b); r = rb + (rb - ra) / (b - a) * (n - b)
      printf "10000000 | %s, extrapolated | %.0f | %.0f |\n", mode, s, r }'
  done
fi
