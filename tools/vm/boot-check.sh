#!/bin/bash
# Boot check: starts a VM from the given disk images alone, booting through
# the BIOS from the first image (its MBR and boot loader, no -kernel), and
# reports whether the system reached its login prompt or a marker on the
# serial console within the bound. The images are opened copy-on-write and
# never changed. Exit status: 0 booted, 1 did not boot, 2 bad usage.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"

readonly DEFAULT_MARKERS=(CORVANE-BOOT-OK " login:")
readonly FIRMWARE_GAVE_UP="No bootable device"
readonly FIRST_DISK_SLOT=4

usage() {
  cat >&2 <<'USAGE'
usage: boot-check.sh [--timeout SECONDS] [--marker TEXT]... [--log FILE]
                     [--mem MB] [--cpus N] IMAGE...
USAGE
  exit 2
}

timeout=600 memory=1024 cpus=2 log=
markers=()
images=()
while (($#)); do
  if [[ $1 != -* ]]; then
    images+=("$1")
    shift
    continue
  fi
  (($# >= 2)) || usage
  case $1 in
    --timeout) timeout=$2 ;;
    --marker) markers+=("$2") ;;
    --log) log=$2 ;;
    --mem) memory=$2 ;;
    --cpus) cpus=$2 ;;
    *) usage ;;
  esac
  shift 2
done
((${#images[@]} >= 1)) || usage
check_positive_numbers "$timeout" "$memory" "$cpus"
((${#markers[@]})) || markers=("${DEFAULT_MARKERS[@]}")
for image in "${images[@]}"; do
  [[ -r $image ]] || die "cannot read $image"
  check_no_comma "$(realpath "$image")"
done

work=$(mktemp -d)
pidfile=$work/qemu.pid
console=${log:-$work/console.log}
firmware=$work/firmware.log
: >"$console"
trap 'end_process "$pidfile" "$pidfile"; rm -rf "$work"' EXIT
trap 'exit 1' INT TERM HUP

args=()
mapfile -t args < <(qemu_base_args "$console" "$memory" "$cpus")
args+=(-name boot-check -pidfile "$pidfile" -boot strict=on
  -chardev "file,id=firmware,path=$firmware" -device isa-debugcon,iobase=0x402,chardev=firmware)
# Only the first disk carries a boot index: with strict boot the firmware
# tries no other device.
for index in "${!images[@]}"; do
  image=$(realpath "${images[index]}")
  boot_index=
  ((index > 0)) || boot_index=,bootindex=1
  args+=(-drive "file=$image,if=none,id=disk$index,format=$(disk_format "$image"),snapshot=on"
    -device "virtio-blk-pci,drive=disk$index,addr=$(printf 0x%x $((FIRST_DISK_SLOT + index)))$boot_index")
done

marker_args=()
for marker in "${markers[@]}"; do
  marker_args+=(-e "$marker")
done

verdict() {
  echo "boot-check: $*"
}

fail() {
  verdict "did not boot: $*"
  echo "---- serial console ----" >&2
  cat "$console" >&2
  echo "---- firmware ----" >&2
  cat "$firmware" >&2 2>/dev/null || true
  exit 1
}

timeout -k 5 $((timeout + 30)) "$QEMU" "${args[@]}" </dev/null >"$work/qemu.log" 2>&1 &
qemu_pid=$!
started=$SECONDS
while ((SECONDS - started < timeout)); do
  if grep -qF "${marker_args[@]}" "$console"; then
    verdict "booted: saw '$(grep -oF "${marker_args[@]}" "$console" | head -n 1)' after $((SECONDS - started)) s"
    exit 0
  fi
  if grep -qF "$FIRMWARE_GAVE_UP" "$firmware" 2>/dev/null; then
    fail "the firmware found no bootable disk"
  fi
  if ! kill -0 "$qemu_pid" 2>/dev/null; then
    cat "$work/qemu.log" >&2
    fail "qemu ended after $((SECONDS - started)) s"
  fi
  sleep 1
done
fail "no marker on the serial console within $timeout s"
