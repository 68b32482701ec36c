"""get_diskstruct.sh on recorded lsblk output, and on this machine."""

import os
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "get_diskstruct.sh")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsblk")


def run_script(lsblk_output=None, mount_table=None, bin_dir=None, extra=None):
    environment = dict(os.environ, **(extra or {}))
    if bin_dir:
        environment["PATH"] = bin_dir + os.pathsep + environment["PATH"]
    environment.pop("CORVANE_LSBLK_OUTPUT", None)
    environment.pop("CORVANE_MOUNT_TABLE", None)
    if lsblk_output:
        environment["CORVANE_LSBLK_OUTPUT"] = os.path.join(FIXTURES, lsblk_output)
    if mount_table:
        environment["CORVANE_MOUNT_TABLE"] = os.path.join(FIXTURES, mount_table)
    return subprocess.run(["bash", SCRIPT], env=environment, capture_output=True, text=True, timeout=30)


def left_out(volume):
    return "get_diskstruct.sh: " + volume + " is left out: these rows cannot describe a volume stacked on other devices\n"


def encrypted(device, mount_point):
    return "get_diskstruct.sh: encrypted: " + device + " " + mount_point + "\n"


def cannot_place(volume):
    return ("get_diskstruct.sh: cannot place: " + volume + ": no disk or partition of a disk lies beneath it"
            " through LVM, RAID or encryption only\n")


# Recorded listing (read with mounts.txt) -> (rows, standard error); the
# script ends with status 0.
CASES = {
    "partitions.txt": (
        # The optical drive, the loop device and zram are left out; vdb10
        # comes after vdb2; swap is not a mount point; a space in a mount
        # point is written as the mount table writes it.
        "/dev/vda 42949672960 /dev/vda 42949672960 disk none null\n"
        "/dev/vda 42949672960 /dev/vda1 1073741824 part xfs /boot\n"
        "/dev/vda 42949672960 /dev/vda2 41874882560 part xfs /\n"
        "/dev/vdb 107374182400 /dev/vdb 107374182400 disk none null\n"
        "/dev/vdb 107374182400 /dev/vdb1 4294967296 part swap null\n"
        "/dev/vdb 107374182400 /dev/vdb2 103078166528 part ext4 /srv/my\\040data\n"
        "/dev/vdb 107374182400 /dev/vdb10 1048576 part none null\n",
        "",
    ),
    "whole_disks_and_nvme.txt": (
        # An NVMe disk with partitions, a file system on a whole disk, an
        # unmounted disk, and a mounted disk whose type lsblk does not know.
        "/dev/nvme0n1 256060514304 /dev/nvme0n1 256060514304 disk none null\n"
        "/dev/nvme0n1 256060514304 /dev/nvme0n1p1 536870912 part vfat /boot/efi\n"
        "/dev/nvme0n1 256060514304 /dev/nvme0n1p2 255522586624 part ext4 /\n"
        "/dev/vdc 53687091200 /dev/vdc 53687091200 disk xfs /data\n"
        "/dev/vdd 21474836480 /dev/vdd 21474836480 disk none null\n"
        "/dev/vde 10737418240 /dev/vde 10737418240 disk ext4 /var/lib/docker\n",
        "",
    ),
    "debian_mbr_logical.txt": (
        # Debian's installer with separate /var, /tmp and /home: logical
        # partitions in an extended partition 2, whose own row (1 KiB, no
        # file system) is no partition to plan.
        "/dev/sda 21474836480 /dev/sda 21474836480 disk none null\n"
        "/dev/sda 21474836480 /dev/sda1 510656512 part ext2 /boot\n"
        "/dev/sda 21474836480 /dev/sda5 6291456000 part ext4 /\n"
        "/dev/sda 21474836480 /dev/sda6 3145728000 part ext4 /var\n"
        "/dev/sda 21474836480 /dev/sda7 1048576000 part swap null\n"
        "/dev/sda 21474836480 /dev/sda8 524288000 part ext4 /tmp\n"
        "/dev/sda 21474836480 /dev/sda9 9950986240 part ext4 /home\n",
        "",
    ),
    "lvm_and_raid.txt": (
        # LVM holding / and swap after /boot, and a RAID1 pair of partitions:
        # the volumes take their members' places; the array takes the first
        # member's, and sdc, left with nothing, is not printed.
        "/dev/sda 42949672960 /dev/sda 42949672960 disk none null\n"
        "/dev/sda 42949672960 /dev/sda1 1073741824 part xfs /boot\n"
        "/dev/sda 42949672960 /dev/mapper/centos-root 37580963840 part xfs /\n"
        "/dev/sda 42949672960 /dev/mapper/centos-swap 4290772992 part swap null\n"
        "/dev/sdb 10737418240 /dev/sdb 10737418240 disk none null\n"
        "/dev/sdb 10737418240 /dev/md0 10727981056 part ext4 /srv\n"
        "/dev/sdd 21474836480 /dev/sdd 21474836480 disk none null\n"
        "/dev/sdd 21474836480 /dev/sdd1 21473787904 part ext4 /data\n",
        "",
    ),
    "root_and_encrypted.txt": (
        # LVM inside LUKS on sda2, the volume named by its kernel name dm-0:
        # /home takes sda2's place, the LUKS volume beneath it is not named.
        "/dev/sda 21474836480 /dev/sda 21474836480 disk none null\n"
        "/dev/sda 21474836480 /dev/sda1 10737418240 part ext4 /\n"
        "/dev/sda 21474836480 /dev/mapper/vault-home 10715398144 part ext4 /home\n",
        encrypted("/dev/mapper/vault-home", "/home"),
    ),
    "whole_disk_pv.txt": (
        # A whole disk that is a physical volume keeps its disk row, with no
        # file system of its own once its volume is a partition of it.
        "/dev/vda 21474836480 /dev/vda 21474836480 disk none null\n"
        "/dev/vda 21474836480 /dev/vda1 21473787904 part ext4 /\n"
        "/dev/vdb 107374182400 /dev/vdb 107374182400 disk none null\n"
        "/dev/vdb 107374182400 /dev/mapper/data-lv_data 107369988096 part xfs /data\n",
        "",
    ),
    "bcache_under_partition.txt": (
        # bcache0 is of type disk but sits on partitions: it starts no disk,
        # and sda's partitions stay with sda.
        "/dev/nvme0n1 256060514304 /dev/nvme0n1 256060514304 disk none null\n"
        "/dev/nvme0n1 256060514304 /dev/nvme0n1p1 256059465728 part bcache null\n"
        "/dev/sda 1000204886016 /dev/sda 1000204886016 disk none null\n"
        "/dev/sda 1000204886016 /dev/sda1 53687091200 part ext4 /\n"
        "/dev/sda 1000204886016 /dev/sda2 946516746240 part bcache null\n",
        left_out("/dev/bcache0 (disk, xfs, mounted at /data)"),
    ),
    "without_pkname.txt": (
        # An lsblk that does not name parents: a partition belongs to the
        # disk before it only by its name, so md0p1 is not taken for one of
        # sdc's; the logical volumes go to the member listed above them.
        "/dev/sda 42949672960 /dev/sda 42949672960 disk none null\n"
        "/dev/sda 42949672960 /dev/sda1 524288000 part ext4 /boot\n"
        "/dev/sda 42949672960 /dev/mapper/VolGroup-lv_root 38126223360 part ext4 /\n"
        "/dev/sda 42949672960 /dev/mapper/VolGroup-lv_swap 4294967296 part swap null\n"
        "/dev/sdb 10737418240 /dev/sdb 10737418240 disk linux_raid_member null\n"
        "/dev/sdc 10737418240 /dev/sdc 10737418240 disk linux_raid_member null\n",
        left_out("/dev/md0 (raid1, no file system)")
        + left_out("/dev/md0p1 (part, ext4, mounted at /data)"),
    ),
}

# The layouts installers make, and volumes that do not fit their member:
# (recorded listing, mount table) -> (exit status, rows, standard error).
LAYOUTS = {
    ("rhel9_bios.txt", "mounts.txt"): (
        0,
        "/dev/sda 21474836480 /dev/sda 21474836480 disk none null\n"
        "/dev/sda 21474836480 /dev/sda1 1073741824 part xfs /boot\n"
        "/dev/sda 21474836480 /dev/mapper/rhel-root 18249416704 part xfs /\n"
        "/dev/sda 21474836480 /dev/mapper/rhel-swap 2147483648 part swap null\n",
        "",
    ),
    ("rhel9_uefi.txt", "mounts.txt"): (
        # "/" first, then by mount point, swap last.
        0,
        "/dev/sda 107374182400 /dev/sda 107374182400 disk none null\n"
        "/dev/sda 107374182400 /dev/sda1 629145600 part vfat /boot/efi\n"
        "/dev/sda 107374182400 /dev/sda2 1073741824 part xfs /boot\n"
        "/dev/sda 107374182400 /dev/mapper/rhel-root 75161927680 part xfs /\n"
        "/dev/sda 107374182400 /dev/mapper/rhel-home 26310868992 part xfs /home\n"
        "/dev/sda 107374182400 /dev/mapper/rhel-swap 4194304000 part swap null\n",
        "",
    ),
    ("ubuntu_server.txt", "mounts.txt"): (
        0,
        "/dev/sda 42949672960 /dev/sda 42949672960 disk none null\n"
        "/dev/sda 42949672960 /dev/sda1 1048576 part none null\n"
        "/dev/sda 42949672960 /dev/sda2 2147483648 part ext4 /boot\n"
        "/dev/sda 42949672960 /dev/mapper/ubuntu--vg-ubuntu--lv 20396900352 part ext4 /\n",
        "",
    ),
    ("opensuse_btrfs.txt", "opensuse_mounts.txt"): (
        # lsblk shows /var, one of the subvolumes; the mount table mounts
        # the device at / too.
        0,
        "/dev/vda 34359738368 /dev/vda 34359738368 disk none null\n"
        "/dev/vda 34359738368 /dev/vda1 8388608 part none null\n"
        "/dev/vda 34359738368 /dev/vda2 32201768960 part btrfs /\n"
        "/dev/vda 34359738368 /dev/vda3 2147483648 part swap null\n",
        "",
    ),
    ("opensuse_btrfs.txt", "mounts.txt"): (
        # Without the mount table's word, lsblk's mount point stands.
        0,
        "/dev/vda 34359738368 /dev/vda 34359738368 disk none null\n"
        "/dev/vda 34359738368 /dev/vda1 8388608 part none null\n"
        "/dev/vda 34359738368 /dev/vda2 32201768960 part btrfs /var\n"
        "/dev/vda 34359738368 /dev/vda3 2147483648 part swap null\n",
        "",
    ),
    ("raid1_root.txt", "mounts.txt"): (
        # The array on the first member's disk; sdb has nothing left.
        0,
        "/dev/sda 21474836480 /dev/sda 21474836480 disk none null\n"
        "/dev/sda 21474836480 /dev/md0 21455962112 part ext4 /\n",
        "",
    ),
    ("luks_root.txt", "mounts.txt"): (
        0,
        "/dev/sda 21474836480 /dev/sda 21474836480 disk none null\n"
        "/dev/sda 21474836480 /dev/sda1 1073741824 part ext4 /boot\n"
        "/dev/sda 21474836480 /dev/mapper/luks-3f6a1c2e-8b7d-4e59-a0c4-9d2e5b7f1a36 20383268864 part ext4 /\n",
        encrypted("/dev/mapper/luks-3f6a1c2e-8b7d-4e59-a0c4-9d2e5b7f1a36", "/"),
    ),
    ("lvm_on_luks.txt", "mounts.txt"): (
        # Both volumes name their parent by its kernel name, dm-0: the LUKS
        # volume beneath them is found by it, and both are encrypted.
        0,
        "/dev/vda 42949672960 /dev/vda 42949672960 disk none null\n"
        "/dev/vda 42949672960 /dev/vda1 1073741824 part xfs /boot\n"
        "/dev/vda 42949672960 /dev/mapper/rhel-root 39707475968 part xfs /\n"
        "/dev/vda 42949672960 /dev/mapper/rhel-swap 2147483648 part swap null\n",
        encrypted("/dev/mapper/rhel-root", "/") + encrypted("/dev/mapper/rhel-swap", "null"),
    ),
    ("home_lvm_second_disk.txt", "mounts.txt"): (
        # The unmounted volume beside /home stays left out.
        0,
        "/dev/vda 21474836480 /dev/vda 21474836480 disk none null\n"
        "/dev/vda 21474836480 /dev/vda1 21473787904 part ext4 /\n"
        "/dev/vdb 107374182400 /dev/vdb 107374182400 disk none null\n"
        "/dev/vdb 107374182400 /dev/mapper/data-home 85899345920 part xfs /home\n",
        left_out("/dev/mapper/data-backup (lvm, ext4, not mounted)"),
    ),
    ("vg_spanning.txt", "mounts.txt"): (
        # /srv spans vdb1 and vdc1: a disk of its own, 2 MiB larger; vdb
        # and vdc have nothing left.
        0,
        "/dev/vda 21474836480 /dev/vda 21474836480 disk none null\n"
        "/dev/vda 21474836480 /dev/vda1 21473787904 part ext4 /\n"
        "/dev/mapper/data-srv 32205963264 /dev/mapper/data-srv 32205963264 disk none null\n"
        "/dev/mapper/data-srv 32205963264 /dev/mapper/data-srv 32203866112 part xfs /srv\n",
        "",
    ),
    ("root_spanning.txt", "mounts.txt"): (
        # / spans sda2 and the whole of sdb: it stays beside /boot, sda
        # grows by what sda2 lacks; swap no longer fits there.
        0,
        "/dev/sda 40794849280 /dev/sda 40794849280 disk none null\n"
        "/dev/sda 40794849280 /dev/sda1 1073741824 part xfs /boot\n"
        "/dev/sda 40794849280 /dev/mapper/rl-root 39720058880 part xfs /\n"
        "/dev/mapper/rl-swap 2149580800 /dev/mapper/rl-swap 2149580800 disk none null\n"
        "/dev/mapper/rl-swap 2149580800 /dev/mapper/rl-swap 2147483648 part swap null\n",
        "",
    ),
    ("lvm_on_multipath.txt", "mounts.txt"): (
        # A multipath map is not flattened: the volume on it cannot be
        # placed, and the other rows are still printed.
        3,
        "/dev/vda 21474836480 /dev/vda 21474836480 disk none null\n"
        "/dev/vda 21474836480 /dev/vda1 21473787904 part ext4 /\n"
        "/dev/sda 53687091200 /dev/sda 53687091200 disk mpath_member null\n"
        "/dev/sdb 53687091200 /dev/sdb 53687091200 disk mpath_member null\n",
        left_out("/dev/mapper/mpatha (mpath, LVM2_member, not mounted)")
        + cannot_place("/dev/mapper/data-lv (lvm, xfs, mounted at /data)"),
    ),
}


class RecordedListings(unittest.TestCase):
    def test_rows_and_notes(self):
        for listing, (rows, notes) in CASES.items():
            with self.subTest(listing=listing):
                result = run_script(listing, "mounts.txt")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, rows, notes))

    def test_layouts_with_stacked_volumes(self):
        for (listing, mount_table), expected in LAYOUTS.items():
            with self.subTest(listing=listing, mount_table=mount_table):
                result = run_script(listing, mount_table)
                self.assertEqual((result.returncode, result.stdout, result.stderr), expected)

    def test_unreadable_listing_fails_with_a_note(self):
        result = run_script("missing.txt")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stdout, "")
        self.assertTrue(result.stderr.endswith(
            "get_diskstruct.sh: cannot list the block devices (lsblk -b -P -o NAME,TYPE,SIZE,FSTYPE,MOUNTPOINT failed)\n"),
            result.stderr)

    def test_an_lsblk_that_does_not_know_parents_is_asked_without_them(self):
        with tempfile.TemporaryDirectory() as bin_dir:
            fake = os.path.join(bin_dir, "lsblk")
            with open(fake, "w") as script:
                script.write('#!/bin/bash\n'
                             'case "$*" in *PKNAME*) echo "lsblk: unknown column: PKNAME" >&2; exit 1 ;; esac\n'
                             'echo "$*" >"$(dirname "$0")/asked"\n'
                             'cat "$LISTING"\n')
            os.chmod(fake, 0o755)
            result = run_script(bin_dir=bin_dir, extra={"LISTING": os.path.join(FIXTURES, "without_pkname.txt")})
            with open(os.path.join(bin_dir, "asked")) as asked:
                arguments = asked.read()
        rows, notes = CASES["without_pkname.txt"]
        self.assertEqual((result.returncode, result.stdout, result.stderr, arguments),
                         (0, rows, notes, "-b -P -o NAME,TYPE,SIZE,FSTYPE,MOUNTPOINT\n"))


class ThisMachine(unittest.TestCase):
    def test_rows_have_seven_fields_in_the_agreed_form(self):
        result = run_script()
        self.assertEqual(result.returncode, 0, result.stderr)
        disks = set()
        for line in result.stdout.splitlines():
            fields = line.split(" ")
            self.assertEqual(len(fields), 7, line)
            disk, disk_size, partition, part_size, entry_type, file_system, mount_point = fields
            self.assertTrue(disk.startswith("/dev/") and partition.startswith("/dev/"), line)
            self.assertTrue(disk_size.isdigit() and part_size.isdigit(), line)
            self.assertIn(entry_type, ("disk", "part"), line)
            self.assertTrue(file_system, line)
            self.assertTrue(mount_point == "null" or mount_point.startswith("/"), line)
            if entry_type == "disk":
                disks.add(disk)
            self.assertIn(disk, disks, "a partition row before its disk's row: " + line)


if __name__ == "__main__":
    unittest.main()
