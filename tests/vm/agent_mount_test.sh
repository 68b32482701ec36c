#!/bin/bash
# The agent process, from an installed working directory, against the console
# simulator and the fixture VM as its destination: the console says "syncing"
# with a task detail whose volume items match the VM's disks; the agent must
# prepare and mount them as planned and record the mount result in
# machine_state.json. The copy then runs a stand-in rsync (this machine's
# root is never copied) that records its arguments; the boot repair copies
# the shipped scripts and archives to the VM and runs the script there,
# which fails on the empty system disk: the agent reports the failure and
# repairs again at the console's next "syncing". After the second failure
# the test stops the agent (SIGTERM) and expects status 0.
# Usage: agent_mount_test.sh STATE_DIR BUILD_DIR SCALED_AGENT
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
tools=$here/../../tools
state=$1
build=$2
scaled_agent=$3
# shellcheck source=/dev/null
source "$state/vm.conf"

work=$(mktemp -d)
sim_pid=
cleanup() {
  [[ -n $sim_pid ]] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  # The shared ssh connection the agent's first ssh left open (below).
  [[ -f $work/ssh/config ]] && { ssh -F "$work/ssh/config" -O exit "root@$VM_ADDR" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "--- agent log" >&2
  cat "$work/agent.log" >&2 || true
  exit 1
}

vm() { "$tools/vm/vm.sh" ssh --state "$state" -- "$@"; }

# The working directory as `cmake --install` lays it out, with the test
# executable in the agent's place.
cmake --install "$build" --prefix "$work/agent" >/dev/null
cp "$scaled_agent" "$work/agent/corvane-agent"

gib=1073741824
task='{"id": "task-vm-0001", "subTaskId": "sub-vm-0001", "started": true, "error": false, "retry": false,
       "exit": false, "bwlimit": 0, "destIp": "'"$VM_ADDR"'", "destRootUser": "root", "diskToTrans": [],
       "syncStatus": "syncing", "syncType": "full"}'
# vdb (vol-agent1, by serial): /opt on the whole disk; vdc (by size): /boot
# and /; the NVMe disk (by size): a spare partition and /srv. The agent
# copies only this machine's own file systems: it runs where /opt, /boot
# and /srv are mount points (bound onto themselves in its private mount
# namespace).
volumes='[
  {"volumeId": "vol-agent1", "size": '$gib', "fileSystem": "ext4", "mountPoint": "/opt", "partitions": []},
  {"volumeId": "", "size": '$gib', "fileSystem": "", "mountPoint": "",
   "partitions": [{"partSize": 314572800, "fileSystem": "ext4", "mountPoint": "/boot"},
                  {"partSize": 629145600, "fileSystem": "xfs", "mountPoint": "/"}]},
  {"volumeId": null, "size": 536870912, "fileSystem": "", "mountPoint": "",
   "partitions": [{"partSize": 104857600, "fileSystem": "", "mountPoint": ""},
                  {"partSize": 419430400, "fileSystem": "ext4", "mountPoint": "/srv"}]}
]'
cat >"$work/scenario.json" <<JSON
{"ak": "vm-ak", "sk": "vm-sk",
 "register": [{"status": 200, "json": {"success": true, "errMsg": "", "migrationSourceId": "src-vm-0001"}}],
 "heartbeat": [{"status": 200, "json": {"taskMetadata": $task}}],
 "detail": [{"status": 200, "json": {"task": {"desVolumeInfo": $volumes}}}]}
JSON
mkdir "$work/sim"
python3 "$tools/console_sim/console_sim.py" --scenario "$work/scenario.json" --state-dir "$work/sim" \
  2>"$work/sim.log" &
sim_pid=$!
for _ in $(seq 100); do [[ -s $work/sim/port ]] && break; sleep 0.1; done
[[ -s $work/sim/port ]] || fail "the console simulator did not start: $(cat "$work/sim.log")"
printf '{"host": "127.0.0.1:%s", "ak": "vm-ak", "sk": "vm-sk"}\n' "$(cat "$work/sim/port")" \
  >"$work/agent/user_cfg.json"

# root's ssh files, private to this test: the VM's key as a default identity,
# and a client configuration that shares one connection to the VM: the
# agent's first ssh opens it and leaves it in the background, every later
# ssh and scp runs over it (a handshake with the emulated sshd costs 1.5 s).
# The agent's command lines are the same: ssh reads the setting from root's
# configuration.
mkdir -m 700 "$work/ssh"
cp "$VM_KEY" "$work/ssh/id_ed25519"
cp "$VM_KEY.pub" "$work/ssh/id_ed25519.pub"
cat >"$work/ssh/config" <<CONF
Host $VM_ADDR
    ControlMaster auto
    ControlPath $work/ssh-%C
    ControlPersist 900
    ServerAliveInterval 10
    ServerAliveCountMax 3
CONF

# The stand-in rsync: first on PATH, records each command line, succeeds;
# asked for its version, it names one without capabilities (the start
# refuses an rsync that names none).
mkdir "$work/bin"
cat >"$work/bin/rsync" <<SH
#!/bin/sh
echo "\$*" >>"$work/rsync-calls"
[ "\$1" = --version ] && echo "rsync  version 3.2.7  protocol version 31"
exit 0
SH
chmod +x "$work/bin/rsync"

(cd "$work/agent" &&
  PATH="$work/bin:$PATH" HOME=/root exec timeout 900 "$tools/vm/with-private-ssh.sh" "$work/ssh" -- \
    /bin/sh -c 'for dir in /opt /boot /srv; do mount --bind "$dir" "$dir" || exit 1; done; exec ./corvane-agent 100' \
    </dev/null 2>"$work/agent.log") &
agent_pid=$!
for _ in $(seq 600); do
  (($(grep -c "ERROR - Boot disks failed: " "$work/agent.log" || true) >= 2)) && break
  kill -0 "$agent_pid" 2>/dev/null || break
  sleep 1
done
kill -TERM "$agent_pid" 2>/dev/null || true
status=0
wait "$agent_pid" || status=$?

[[ $status == 0 ]] || fail "the agent ended with status $status, not 0"
grep -q "INFO - end mount" "$work/agent.log" || fail "the mount step did not end"
(($(grep -c "ERROR - Boot disks failed: " "$work/agent.log") >= 2)) || fail "the boot repair did not fail twice"
grep -q "INFO - \[boot\]final command:bash -x /mnt/update_target.sh -i  -t Debian -m " "$work/agent.log" ||
  fail "no run of update_target.sh"
grep -q "INFO - end sync task, self.terminated: True" "$work/agent.log" || fail "the agent did not end on the stop"
# Each copied path once, into its directory; "/" leaves out the data disks
# and the agent's own directory.
# The stand-in names no capabilities, so the probe of both ends leaves out
# -H -A -X and keeps -S; its own calls (--version, the probe files) are left
# aside.
opts="-a --timeout=1000 --partial --delete --info=progress2 --numeric-ids -z --compress-level=6 -S"
want_calls=$(printf '%s\n' "$opts /opt/ root@$VM_ADDR:/mnt/datadisk1 --exclude-from=./excludes/default_exclude.txt" \
  "$opts /boot/ root@$VM_ADDR:/mnt/datadisk2 --exclude-from=./excludes/default_exclude.txt")
calls=$(grep -v -e '^--version$' -e 'corvane-' "$work/rsync-calls")
[[ $calls == "$want_calls"* ]] || fail "rsync calls:
$calls"
grep -q -- "-R .* / root@$VM_ADDR:/mnt/sysdisk .*--exclude=$work/agent .*--exclude-from=./excludes/root_exclude.txt" \
  "$work/rsync-calls" ||
  fail "no copy of / that leaves out the agent's directory: $calls"

python3 - "$work/agent/machine_state.json" <<'PY' || fail "machine_state.json: $(cat "$work/agent/machine_state.json")"
import json, sys
state = json.load(open(sys.argv[1]))["task-vm-0001"]
assert state["machine_state"] == "booting", state
assert list(state["src_to_dest"].items()) == [
    ("/opt", "/mnt/datadisk1"), ("/boot", "/mnt/datadisk2"), ("/", "/mnt/sysdisk"), ("/srv", "/mnt/datadisk3")], state
assert state["sub_task_id"] == "sub-vm-0001", state
PY

mounts=$(vm findmnt -rn -o TARGET,SOURCE,FSTYPE | grep ' /dev/' | grep -v '^/ ' | sort)
want=$(printf '%s\n' "/mnt/datadisk1 /dev/vdb ext4" "/mnt/datadisk2 /dev/vdc1 ext4" \
  "/mnt/datadisk3 /dev/nvme0n1p2 ext4" "/mnt/sysdisk /dev/vdc2 xfs" | sort)
[[ $mounts == "$want" ]] || fail "mounts on the VM:
$mounts
expected:
$want"
vm lsblk -n -o NAME /dev/nvme0n1 | grep -q nvme0n1p1 || fail "no spare partition nvme0n1p1"
vm grep -c x-corvane-agent /etc/fstab | grep -qx 4 || fail "fstab: $(vm cat /etc/fstab)"
vm test -f /mnt/update_target.sh || fail "update_target.sh was not copied to the VM"
violations=$(python3 -c 'import json,sys; print(sum(len(json.loads(l)["violations"]) for l in open(sys.argv[1])))' \
  "$work/sim/requests.jsonl")
[[ $violations == 0 ]] || fail "$violations protocol violations recorded by the console simulator"
echo "PASS: the agent prepared and mounted the planned disks, copied each path and reported the failed boot repair"
