# shellcheck shell=bash
# Helpers shared by vm.sh and boot-check.sh: the qemu command line common to
# every test VM, and ending a qemu process by the pid it wrote, only after
# checking that the pid still belongs to that qemu. Source it; it defines
# functions and sets no shell options.

# shellcheck disable=SC2034 # used by the scripts that source this file
readonly QEMU=qemu-system-x86_64

die() {
  echo "${0##*/}: $*" >&2
  exit 2
}

# The options every test VM starts with: software emulation on all vCPUs, no
# default devices or display, the serial console written to a file, and a
# random-number device (without one the guest's getrandom() can stall sshd
# for minutes under emulation). PCI slot 2 holds it; disks start at slot 4.
qemu_base_args() {
  local console_log=$1 memory=$2 cpus=$3
  printf '%s\n' -machine pc -accel tcg,thread=multi -cpu "${CORVANE_VM_CPU:-qemu64}" -smp "$cpus" -m "$memory" \
    -nodefaults -no-user-config -display none -serial "file:$console_log" \
    -device virtio-rng-pci,addr=0x2
}

check_positive_numbers() {
  local number
  for number in "$@"; do
    [[ $number =~ ^[1-9][0-9]*$ ]] || die "'$number' is not a positive whole number"
  done
}

# qemu's option syntax splits file names at commas.
check_no_comma() {
  [[ $1 != *,* ]] || die "$1: qemu cannot take a file name with a comma"
}

disk_format() {
  if [[ $(head -c 4 "$1" | od -An -tx1 | tr -d ' \n') == 514649fb ]]; then
    echo qcow2
  else
    echo raw
  fi
}

# Prints the pid in PIDFILE when that process is alive and its command line
# names PIDFILE (so a recycled pid is never taken for our qemu).
live_pid() {
  local pidfile=$1 pid
  [[ -r $pidfile ]] || return 1
  pid=$(<"$pidfile")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  tr '\0' '\n' 2>/dev/null <"/proc/$pid/cmdline" | grep -qxF -- "$2" || return 1
  echo "$pid"
}

wait_gone() {
  local pid=$1 seconds=$2 waited=0
  while kill -0 "$pid" 2>/dev/null && ((waited < seconds * 10)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  ! kill -0 "$pid" 2>/dev/null
}

# Ends the process recorded in PIDFILE whose command line holds the word
# MARK: SIGTERM, then SIGKILL after a grace period. Removes the pid file.
end_process() {
  local pidfile=$1 mark=$2 pid
  if pid=$(live_pid "$pidfile" "$mark"); then
    kill -TERM "$pid" 2>/dev/null
    wait_gone "$pid" 10 || { kill -KILL "$pid" 2>/dev/null; wait_gone "$pid" 5; }
  fi
  rm -f "$pidfile"
}
