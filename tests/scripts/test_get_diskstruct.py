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


# Recorded listing -> (rows, standard error).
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
    "lvm_and_raid.txt": (
        # The default layout of the RHEL family (/boot, then LVM holding / and
        # swap) and a RAID1 pair of partitions: every disk and partition is
        # described, the members with their own type; the array, listed
        # under both members, is named once.
        "/dev/sda 42949672960 /dev/sda 42949672960 disk none null\n"
        "/dev/sda 42949672960 /dev/sda1 1073741824 part xfs /boot\n"
        "/dev/sda 42949672960 /dev/sda2 41874882560 part LVM2_member null\n"
        "/dev/sdb 10737418240 /dev/sdb 10737418240 disk none null\n"
        "/dev/sdb 10737418240 /dev/sdb1 10736369664 part linux_raid_member null\n"
        "/dev/sdc 10737418240 /dev/sdc 10737418240 disk none null\n"
        "/dev/sdc 10737418240 /dev/sdc1 10736369664 part linux_raid_member null\n"
        "/dev/sdd 21474836480 /dev/sdd 21474836480 disk none null\n"
        "/dev/sdd 21474836480 /dev/sdd1 21473787904 part ext4 /data\n",
        left_out("/dev/mapper/centos-root (lvm, xfs, mounted at /)")
        + left_out("/dev/mapper/centos-swap (lvm, swap, not mounted)")
        + left_out("/dev/md0 (raid1, ext4, mounted at /srv)"),
    ),
    "root_and_encrypted.txt": (
        # / on sda1 and LVM inside LUKS on sda2: both stacked volumes are
        # named, the disk is not lost with them.
        "/dev/sda 21474836480 /dev/sda 21474836480 disk none null\n"
        "/dev/sda 21474836480 /dev/sda1 10737418240 part ext4 /\n"
        "/dev/sda 21474836480 /dev/sda2 10736369664 part crypto_LUKS null\n",
        left_out("/dev/mapper/luks-5e1d2c7a-93b4-4f0e-8a61-2c9d7b3e4f10 (crypt, LVM2_member, not mounted)")
        + left_out("/dev/mapper/vault-home (lvm, ext4, mounted at /home)"),
    ),
    "whole_disk_pv.txt": (
        # A whole disk that is a physical volume: its own row with the type.
        "/dev/vda 21474836480 /dev/vda 21474836480 disk none null\n"
        "/dev/vda 21474836480 /dev/vda1 21473787904 part ext4 /\n"
        "/dev/vdb 107374182400 /dev/vdb 107374182400 disk LVM2_member null\n",
        left_out("/dev/mapper/data-lv_data (lvm, xfs, mounted at /data)"),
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
        # sdc's.
        "/dev/sda 42949672960 /dev/sda 42949672960 disk none null\n"
        "/dev/sda 42949672960 /dev/sda1 524288000 part ext4 /boot\n"
        "/dev/sda 42949672960 /dev/sda2 42424336384 part LVM2_member null\n"
        "/dev/sdb 10737418240 /dev/sdb 10737418240 disk linux_raid_member null\n"
        "/dev/sdc 10737418240 /dev/sdc 10737418240 disk linux_raid_member null\n",
        left_out("/dev/mapper/VolGroup-lv_root (lvm, ext4, mounted at /)")
        + left_out("/dev/mapper/VolGroup-lv_swap (lvm, swap, not mounted)")
        + left_out("/dev/md0 (raid1, no file system)")
        + left_out("/dev/md0p1 (part, ext4, mounted at /data)"),
    ),
}


class RecordedListings(unittest.TestCase):
    def test_rows_and_notes(self):
        for listing, (rows, notes) in CASES.items():
            with self.subTest(listing=listing):
                result = run_script(listing, "mounts.txt")
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, rows, notes))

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
