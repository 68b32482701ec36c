"""The shapes road: the migration of a source whose disks carry the layouts
real servers have (tools/vm/build-shapes-source.sh): a Debian 11 system that
boots by UEFI from a GPT disk (an EFI system partition, /boot, and "/", /home
and swap as LVM logical volumes; its initramfs built by dracut), a disk with
six file systems on primary and logical partitions, a RAID1 array and XFS on
a whole disk.

The agent runs as in the other roads (the .deb, systemd, the scaled build).
The console plans the destination from the agent's flattened rows: a system
disk with the EFI system partition, /boot, "/", /home and swap as plain
partitions (five on an MBR: the last two logical), a disk with six
partitions (an MBR needs an extended one), a disk for the array's file
system and one for the whole-disk XFS. The driver checks the registration's
rows, runs the full copy to the finished report, compares every copied tree
with the source's, reads the destination's fstab (every file system by
UUID with its type, swap included; the EFI system partition as the ext4 the
mount step made), then boots the destination's disks alone by BIOS and
checks that every file system is mounted, /boot/efi included, and the swap
is on.
"""

import json
import subprocess
from pathlib import Path

import migrate
from migrate import MIB, VM_SH, Road, check, scenario

BUILD_SHAPES = migrate.TOOLS / "vm" / "build-shapes-source.sh"
# The source's data disks: virtio name and cached image.
SOURCE_DATA_IMAGES = [("vdb", "six.img"), ("vdc", "mirror-a.img"), ("vdd", "mirror-b.img"), ("vde", "xfs.img")]
DATA_PARTITIONS = ["/data/p1", "/data/p2", "/data/p3", "/data/p5", "/data/p6", "/data/p7"]
# Mount point and type of every file system the copy must have (the EFI
# system partition is made as ext4: the copy boots by BIOS).
FILE_SYSTEMS = {"/": "ext4", "/boot": "ext4", "/boot/efi": "ext4", "/home": "ext4", "/srv/mirror": "ext4",
                "/srv/xfs": "xfs",
                **{point: "ext4" for point in DATA_PARTITIONS}}

# The destination: four disks told apart by size.
DEST_DISKS = ["vdb:2200M", "vdc:512M", "vdd:128M", "vde:320M"]
VOLUMES = [
    {"volumeId": "", "size": 2200 * MIB, "fileSystem": "", "mountPoint": "",
     "partitions": [{"partSize": 64 * MIB, "fileSystem": "vfat", "mountPoint": "/boot/efi"},
                    {"partSize": 300 * MIB, "fileSystem": "ext4", "mountPoint": "/boot"},
                    {"partSize": 1500 * MIB, "fileSystem": "ext4", "mountPoint": "/"},
                    {"partSize": 200 * MIB, "fileSystem": "ext4", "mountPoint": "/home"},
                    {"partSize": 128 * MIB, "fileSystem": "swap", "mountPoint": ""}]},
    {"volumeId": "", "size": 512 * MIB, "fileSystem": "", "mountPoint": "",
     "partitions": [{"partSize": 64 * MIB, "fileSystem": "ext4", "mountPoint": point}
                    for point in DATA_PARTITIONS[:5]]
     + [{"partSize": 180 * MIB, "fileSystem": "ext4", "mountPoint": DATA_PARTITIONS[5]}]},
    {"volumeId": "", "size": 128 * MIB, "fileSystem": "", "mountPoint": "",
     "partitions": [{"partSize": 120 * MIB, "fileSystem": "ext4", "mountPoint": "/srv/mirror"}]},
    {"volumeId": "", "size": 320 * MIB, "fileSystem": "xfs", "mountPoint": "/srv/xfs", "partitions": []},
]
# The destination's disk images, the system disk first.
DEST_IMAGES = ["disk-vdb.img", "disk-vdc.img", "disk-vdd.img", "disk-vde.img"]
REPAIRED = migrate.REPAIRED
COMPARE_EXCLUDES = migrate.COMPARE_EXCLUDES + [
    ("/", "/etc/mdadm/mdadm.conf", REPAIRED + " (the array is gone)"),
    ("/", "/etc/dracut.conf.d", REPAIRED + " (the cloud VM's disk drivers)"),
    ("/", "/etc/dracut.conf.d/90-corvane-agent-disks.conf", REPAIRED + " (the cloud VM's disk drivers)"),
    ("/boot/efi", "/lost+found", "made by mkfs.ext4 on the destination; the source's vfat has none"),
]


def mounted_points(value):
    """Every "mount_point" in the registration's JSON, at any depth."""
    found = set()
    if isinstance(value, dict):
        for key, item in value.items():
            if key == "mount_point" and isinstance(item, str):
                found.add(item)
            found |= mounted_points(item)
    elif isinstance(value, list):
        for item in value:
            found |= mounted_points(item)
    return found


def parse_fstab(text):
    """(source, mount point, type) of each entry of an fstab."""
    entries = []
    for line in text.splitlines():
        words = line.split()
        if len(words) >= 3 and not words[0].startswith("#"):
            entries.append((words[0], words[1], words[2]))
    return entries


class ShapesRoad(Road):
    def __init__(self, args):
        super().__init__(args)
        self.compare_excludes = COMPARE_EXCLUDES
        self.sync_type = "full"

    def prepare_disks(self):
        self.image_dir = Path(self.run([BUILD_SHAPES], timeout=3600).stdout.decode().split()[-1])
        layers = self.state / "data"
        layers.mkdir(exist_ok=True)
        self.source_layers = []
        for dev, image in SOURCE_DATA_IMAGES:
            layer = layers / (image.replace(".img", ".qcow2"))
            layer.unlink(missing_ok=True)
            self.run(["qemu-img", "create", "-q", "-f", "qcow2", "-F", "raw", "-b",
                      (self.image_dir / image).resolve(), layer])
            self.source_layers.append(f"{dev}:{layer}")
        self.phase("shapes source disks found or built")

    def boot_vms(self):
        boot = str(self.args.boot_timeout)
        source = [VM_SH, "start", "--state", self.src_state, "--name", "shapes-source", "--addr", migrate.SOURCE_ADDR,
                  "--system", self.image_dir / "system.img", "--uefi-boot",
                  "--forward", f"{migrate.CONSOLE_IN_GUEST}=127.0.0.1:{self.sim.port}",
                  "--forward", f"{migrate.DEST_IN_GUEST}:22={migrate.DEST_ADDR}:22", "--boot-timeout", boot]
        for layer in self.source_layers:
            source += ["--data-image", layer]
        dest = [VM_SH, "start", "--state", self.dst_state, "--name", "shapes-dest", "--addr", migrate.DEST_ADDR,
                "--boot-timeout", boot]
        for disk in DEST_DISKS:
            dest += ["--disk", disk]
        self.start_vms(source, dest)
        mounts = self.src("findmnt -rn -o TARGET").split()
        missing = sorted(set(FILE_SYSTEMS) - set(mounts))
        check(not missing, f"the shapes source has nothing mounted at {missing}")
        check("/dev/dm-" in self.src("swapon --show=NAME --noheadings"), "the source's LVM swap is not on")
        self.phase("VMs booted")

    def run_road(self):
        record = next(r for r in self.sim.records if r["operation"] == "register")
        registered = mounted_points(json.loads(record["body"]))
        missing = sorted(set(FILE_SYSTEMS) - registered)
        check(not missing, f"the registration names no row for {missing}")
        self.passed("the registration names every file system of the stacked layout as a partition")
        self.sim.set_scenario(scenario("syncing", "sub-shapes-1", "full", VOLUMES))
        self.wait_task("the end of the mount step",
                       lambda i: (self.sub_task(i, "mounting") or {}).get("progress") == 1.0, 900)
        self.phase("mount step")
        self.wait_task("the finished report", lambda i: i["finished"] is True, 3600)
        status = self.wait_agent_end(120)
        check(status == 0, f"the agent ended with status {status}, not 0")
        self.check_not_restarted("status 0")
        self.passed("finished report; the agent ended with status 0")
        self.phase("copy and boot repair")
        self.compare_trees("after the copy")
        self.check_dest_fstab()

    def check_dest_fstab(self):
        """Every file system of the copy's fstab by UUID, with the type the
        destination's device has; the swap too."""
        state = json.loads(self.src(f"cat {migrate.AGENT_DIR}/machine_state.json"))[migrate.TASK_ID]
        root = state["src_to_dest"]["/"]
        entries = parse_fstab(self.dst(f"cat {root}/etc/fstab"))
        devices = {}
        for block in self.dst("blkid -o export").split("\n\n"):
            fields = dict(line.split("=", 1) for line in block.splitlines() if "=" in line)
            if "UUID" in fields:
                devices[fields["UUID"]] = fields.get("TYPE", "")
        problems = []
        for point, kind in list(FILE_SYSTEMS.items()) + [("none", "swap")]:
            found = [e for e in entries if e[1] == point and (point != "none" or e[2] == "swap")]
            if len(found) != 1:
                problems.append(f"{point}: {len(found)} entries")
                continue
            source, _, entry_kind = found[0]
            uuid = source[len("UUID="):] if source.startswith("UUID=") else None
            if uuid is None or entry_kind != kind or devices.get(uuid) != kind:
                problems.append(f"{point}: {found[0]} (the device of that UUID: {devices.get(uuid)})")
        self.result["dest_fstab"] = entries
        check(not problems, "the copy's fstab is wrong:\n" + "\n".join(problems))
        self.passed(f"the copy's fstab names all {len(FILE_SYSTEMS)} file systems and the swap by UUID")

    def boot_check(self):
        """Boots the destination's disks alone, through their own boot
        loader, and reads what the booted copy mounted."""
        self.run([VM_SH, "stop", "--state", self.dst_state], timeout=180)
        booted = self.state / "booted-copy"
        start = [VM_SH, "start", "--state", booted, "--name", "shapes-copy", "--addr", migrate.DEST_ADDR,
                 "--system", self.dst_state / DEST_IMAGES[0], "--bios-boot",
                 "--boot-timeout", str(self.args.boot_timeout)]
        for index, image in enumerate(DEST_IMAGES[1:]):
            start += ["--data-image", f"vd{chr(ord('b') + index)}:{self.dst_state / image}"]
        done = self.run(start, timeout=self.args.boot_timeout + 120, check_status=False)
        if done.returncode != 0:
            console = booted / "console.log"
            tail = console.read_text(errors="replace")[-4000:] if console.exists() else ""
            raise migrate.Failure("the destination's disks did not boot:\n"
                                  + done.stderr.decode(errors="replace")[-2000:] + tail)
        try:
            ssh = [VM_SH, "ssh", "--state", booted, "--"]
            mounts = self.run(ssh + ["findmnt -rn -o TARGET,FSTYPE"]).stdout.decode().split("\n")
            swaps = self.run(ssh + ["swapon --show=NAME,TYPE --noheadings"]).stdout.decode()
        finally:
            subprocess.run([str(VM_SH), "stop", "--state", str(booted)], capture_output=True, timeout=180)
        mounted = dict(line.split(" ", 1) for line in mounts if " " in line)
        wrong = {point: mounted.get(point) for point, kind in FILE_SYSTEMS.items() if mounted.get(point) != kind}
        check(not wrong, f"the booted copy did not mount (mount point: type found) {wrong}")
        check("partition" in swaps, f"the booted copy has no swap partition on: {swaps!r}")
        self.result["boot_check"] = f"booted alone: {len(FILE_SYSTEMS)} file systems mounted, swap on"
        self.passed(self.result["boot_check"])
