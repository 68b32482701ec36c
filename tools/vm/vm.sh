#!/bin/bash
# One throwaway destination VM for tests: its own system disk (a copy-on-write
# layer over the cached image), the data disks the test asks for, and sshd on
# port 22 of a loopback address of its own, with fresh host keys every start.
# Everything about one VM lives in its state directory; see usage below and
# tools/vm/README.md.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source-path=SCRIPTDIR source=lib.sh
source "$here/lib.sh"

readonly FIRST_DATA_SLOT=5   # PCI slot of vdb; vda sits in slot 4
readonly FIRST_NVME_SLOT=24
readonly MAX_SERIAL_BYTES=20 # virtio-blk passes no more of a serial number
# The UEFI firmware of --uefi-boot (Debian's ovmf, without Secure Boot) and
# the template of its variable store, which each start copies afresh.
readonly OVMF_CODE=/usr/share/OVMF/OVMF_CODE_4M.fd
readonly OVMF_VARS=/usr/share/OVMF/OVMF_VARS_4M.fd

usage() {
  cat >&2 <<'USAGE'
usage:
  vm.sh start --state DIR --addr 127.X.Y.Z [--name NAME]
              [--system IMAGE (--root DEV [--init PROGRAM] | --bios-boot | --uefi-boot)]
              [--disk vdX:SIZE[:SERIAL]]... [--data-image vdX:FILE[:SERIAL]]...
              [--nvme SIZE[:SERIAL]]...
              [--forward GUESTADDR:PORT=HOSTADDR:HOSTPORT]...
              [--key PRIVATE_KEY] [--mem MB] [--cpus N]
              [--boot-timeout SECONDS] [--lifetime SECONDS]
  vm.sh stop --state DIR
  vm.sh ssh --state DIR [--] COMMAND...
  vm.sh console --state DIR
USAGE
  exit 2
}

state_file() { echo "$state/$1"; }

ssh_to_vm() {
  # shellcheck source=/dev/null
  source "$(state_file vm.conf)"
  ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=yes \
    -o UserKnownHostsFile="$(state_file known_hosts)" -o GlobalKnownHostsFile=/dev/null \
    -o IdentitiesOnly=yes -i "$VM_KEY" -o ConnectTimeout=10 -o LogLevel=ERROR \
    "root@$VM_ADDR" -- "$@"
}

print_console() {
  echo "---- serial console of the VM ($(state_file console.log)) ----" >&2
  cat "$(state_file console.log)" >&2 2>/dev/null || true
  echo "---- qemu ----" >&2
  cat "$(state_file qemu.log)" >&2 2>/dev/null || true
}

# Powers the guest off when it is reachable, so that its writes reach the
# disk images, then ends qemu and its watchdog by their pids.
stop_vm() {
  local mark pid
  mark=$(state_file qemu.pid)
  if pid=$(live_pid "$mark" "$mark") && grep -q CORVANE-VM-READY "$(state_file console.log)"; then
    timeout 30 "$0" ssh --state "$state" poweroff >/dev/null 2>&1 || true
    wait_gone "$pid" 30 || true
  fi
  end_process "$mark" "$mark"
  end_process "$(state_file watchdog.pid)" "$mark"
}

parse_size() {
  [[ $1 =~ ^[0-9]+[KMGT]?$ ]] || die "bad size '$1' (bytes, or a number with K, M, G or T)"
  echo "$1"
}

parse_serial() {
  [[ -z $1 || $1 =~ ^[A-Za-z0-9._-]+$ ]] || die "bad serial '$1' (letters, digits, . _ -)"
  ((${#1} <= MAX_SERIAL_BYTES)) || die "serial '$1' is longer than $MAX_SERIAL_BYTES bytes: virtio-blk would cut it"
  echo "$1"
}

# Prints the qemu options of the data disks and creates the sparse files of
# the disks given by size. A disk given by image ("image=FILE" in place of the
# size) is attached as it is: the guest writes into FILE.
data_disk_args() {
  local expected=b spec name size serial slot=$FIRST_DATA_SLOT file format
  for spec in "${disks[@]}"; do
    IFS=: read -r name size serial <<<"$spec"
    [[ $name == "vd$expected" ]] || die "disk '$spec': disks are named in order vdb, vdc, ...; expected vd$expected"
    serial=$(parse_serial "${serial-}")
    if [[ $size == image=* ]]; then
      file=$(realpath "${size#image=}")
      [[ -f $file && -w $file ]] || die "disk '$spec': no writable image ${size#image=}"
      check_no_comma "$file"
    else
      size=$(parse_size "$size")
      file=$(state_file "disk-$name.img")
      truncate -s "$size" "$file"
    fi
    format=$(disk_format "$file")
    printf '%s\n' -drive "file=$file,if=none,id=$name,format=$format" \
      -device "virtio-blk-pci,drive=$name,addr=$(printf 0x%x "$slot")${serial:+,serial=$serial}"
    expected=$(echo "$expected" | tr 'a-y' 'b-z')
    slot=$((slot + 1))
  done
  local index=0
  slot=$FIRST_NVME_SLOT
  for spec in "${nvmes[@]}"; do
    IFS=: read -r size serial <<<"$spec"
    size=$(parse_size "$size")
    serial=$(parse_serial "${serial:-nvme-$index}")
    name=nvme${index}n1
    file=$(state_file "disk-$name.img")
    truncate -s "$size" "$file"
    printf '%s\n' -drive "file=$file,if=none,id=nvme$index,format=raw" \
      -device "nvme,drive=nvme$index,serial=$serial,addr=$(printf 0x%x "$slot")"
    index=$((index + 1))
    slot=$((slot + 1))
  done
}

wait_for_ssh() {
  local timeout=$1 started=$SECONDS
  while ((SECONDS - started < timeout)); do
    live_pid "$(state_file watchdog.pid)" "$(state_file qemu.pid)" >/dev/null || {
      echo "vm.sh: qemu ended before the VM was reachable" >&2
      return 1
    }
    if grep -q CORVANE-VM-READY "$(state_file console.log)" 2>/dev/null &&
      ssh_to_vm true 2>/dev/null; then
      echo "vm.sh: $name reachable at $addr after $((SECONDS - started)) s"
      return 0
    fi
    sleep 2
  done
  echo "vm.sh: $name not reachable over ssh within $timeout s" >&2
  return 1
}

# Prints the guestfwd options of the --forward specs: each connection the
# guest opens to GUESTADDR:PORT becomes one socat process of the host
# connected to HOSTADDR:HOSTPORT (a loopback address).
forward_args() {
  local spec
  for spec in "${forwards[@]}"; do
    [[ $spec =~ ^(10\.0\.2\.[0-9]{1,3}):([0-9]{1,5})=(127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}):([0-9]{1,5})$ ]] ||
      die "bad --forward '$spec' (10.0.2.X:PORT=127.X.Y.Z:PORT)"
    printf ',guestfwd=tcp:%s:%s-cmd:socat STDIO TCP:%s:%s' "${BASH_REMATCH[@]:1:4}"
  done
}

start_vm() {
  local name=corvane-vm addr='' key='' memory=1024 cpus=2 boot_timeout=600 lifetime=5400
  local system='' root_dev=/dev/vda init=/usr/local/sbin/corvane-init firmware='' disk_name disk_file disk_serial
  disks=()
  nvmes=()
  forwards=()
  while (($#)); do
    if [[ $1 == --bios-boot || $1 == --uefi-boot ]]; then
      [[ -z $firmware ]] || die "--bios-boot and --uefi-boot exclude each other"
      firmware=${1#--}
      shift
      continue
    fi
    (($# >= 2)) || usage
    case $1 in
      --name) name=$2 ;;
      --addr) addr=$2 ;;
      --disk) disks+=("$2") ;;
      --data-image)
        IFS=: read -r disk_name disk_file disk_serial <<<"$2"
        disks+=("$disk_name:image=$disk_file:${disk_serial-}")
        ;;
      --system) system=$2 ;;
      --root) root_dev=$2 ;;
      --init) init=$2 ;;
      --forward) forwards+=("$2") ;;
      --nvme) nvmes+=("$2") ;;
      --key) key=$2 ;;
      --mem) memory=$2 ;;
      --cpus) cpus=$2 ;;
      --boot-timeout) boot_timeout=$2 ;;
      --lifetime) lifetime=$2 ;;
      *) usage ;;
    esac
    shift 2
  done
  [[ $addr =~ ^127\.[0-9]{1,3}\.[0-9]{1,3}\.[0-9]{1,3}$ ]] || die "--addr must be a loopback address 127.X.Y.Z"
  [[ $name =~ ^[A-Za-z0-9._-]+$ ]] || die "bad --name '$name'"
  check_positive_numbers "$memory" "$cpus" "$boot_timeout" "$lifetime"
  live_pid "$(state_file qemu.pid)" "$(state_file qemu.pid)" >/dev/null &&
    die "a VM of $state is still running; stop it first"

  [[ $root_dev =~ ^/dev/[a-z0-9]+$ ]] || die "bad --root '$root_dev'"
  [[ $init =~ ^/[A-Za-z0-9/._-]+$ ]] || die "bad --init '$init'"
  [[ -z $firmware || -n $system ]] || die "--$firmware needs --system"
  [[ $firmware != uefi-boot || -r $OVMF_CODE ]] || die "--uefi-boot needs $OVMF_CODE (package ovmf)"
  local fwd
  fwd=$(forward_args) || exit 2

  local image backing
  image=$("$here/build-image.sh")
  backing=$image/rootfs.img
  if [[ -n $system ]]; then
    backing=$(realpath "$system")
    [[ -f $backing ]] || die "--system: no image $system"
    check_no_comma "$backing"
  fi
  rm -f "$state"/{console.log,qemu.log,known_hosts,host_key,host_key.pub,system.qcow2,ovmf-vars.fd} "$state"/disk-*.img

  if [[ -z $key ]]; then
    key=$(state_file id_ed25519)
    rm -f "$key" "$key.pub"
    ssh-keygen -q -t ed25519 -N '' -C "corvane-test" -f "$key"
  fi
  key=$(realpath "$key")
  [[ -r $key && -r $key.pub ]] || die "--key needs $key and $key.pub"
  printf 'VM_NAME=%q\nVM_ADDR=%q\nVM_KEY=%q\n' "$name" "$addr" "$key" >"$(state_file vm.conf)"

  ssh-keygen -q -t ed25519 -N '' -C "$name" -f "$(state_file host_key)"
  echo "$addr $(cut -d' ' -f1,2 "$(state_file host_key.pub)")" >"$(state_file known_hosts)"
  qemu-img create -q -f qcow2 -F "$(disk_format "$backing")" -b "$backing" "$(state_file system.qcow2)"

  # The kernel is the image's, unless the system disk boots itself through
  # the BIOS or UEFI firmware (its own boot loader, kernel and init).
  local boot=(-kernel "$image/vmlinuz" -initrd "$image/initrd.img"
    -append "console=ttyS0 root=$root_dev rw net.ifnames=0 init=$init")
  local bootindex=
  case $firmware in
    bios-boot)
      boot=(-boot strict=on)
      bootindex=,bootindex=1
      ;;
    uefi-boot)
      cp "$OVMF_VARS" "$(state_file ovmf-vars.fd)"
      boot=(-boot strict=on
        -drive "if=pflash,format=raw,unit=0,readonly=on,file=$OVMF_CODE"
        -drive "if=pflash,format=raw,unit=1,file=$(state_file ovmf-vars.fd)")
      bootindex=,bootindex=1
      ;;
  esac
  local args
  mapfile -t args < <(
    qemu_base_args "$(state_file console.log)" "$memory" "$cpus"
    printf '%s\n' -name "$name" -pidfile "$(state_file qemu.pid)" "${boot[@]}" \
      -drive "file=$(state_file system.qcow2),if=none,id=vda,format=qcow2,cache=unsafe" \
      -device "virtio-blk-pci,drive=vda,addr=0x4${bootindex}" \
      -netdev "user,id=net0,restrict=on,hostfwd=tcp:$addr:22-:22$fwd" \
      -device virtio-net-pci,netdev=net0,addr=0x3 \
      -fw_cfg "name=opt/corvane/authorized_key,file=$key.pub" \
      -fw_cfg "name=opt/corvane/host_key,file=$(state_file host_key)"
  )
  local disk_args
  disk_args=$(data_disk_args) || exit 2
  if [[ -n $disk_args ]]; then
    mapfile -t -O "${#args[@]}" args <<<"$disk_args"
  fi

  # Until the VM is up, whatever ends this script ends the VM too; after
  # that it runs on its own until stop or the end of its lifetime.
  trap 'stop_vm; exit 1' INT TERM HUP
  setsid timeout -k 10 "$lifetime" "$QEMU" "${args[@]}" </dev/null >"$(state_file qemu.log)" 2>&1 &
  local watchdog=$!
  echo "$watchdog" >"$(state_file watchdog.pid)"
  # Until the child has exec'd, its command line is this script's, and the
  # checks by pid file below would take it for a watchdog that has ended.
  until live_pid "$(state_file watchdog.pid)" "$(state_file qemu.pid)" >/dev/null ||
    ! kill -0 "$watchdog" 2>/dev/null; do
    sleep 0.05
  done

  if ! wait_for_ssh "$boot_timeout"; then
    print_console
    stop_vm
    exit 1
  fi
  trap - INT TERM HUP
}

main() {
  (($# >= 1)) || usage
  local command=$1
  shift
  [[ ${1-} == --state && -n ${2-} ]] || usage
  mkdir -p "$2"
  state=$(realpath "$2")
  check_no_comma "$state"
  shift 2
  case $command in
    start) start_vm "$@" ;;
    stop) stop_vm ;;
    ssh)
      [[ ${1-} == -- ]] && shift
      ssh_to_vm "$@"
      ;;
    console) cat "$(state_file console.log)" ;;
    *) usage ;;
  esac
}

main "$@"
