"""get_diskstruct.sh on recorded lsblk output, and on this machine."""

import os
import subprocess
import unittest

SOURCE_DIR = os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "get_diskstruct.sh")
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsblk")


def run_script(lsblk_output=None, mount_table=None):
    environment = dict(os.environ)
    environment.pop("CORVANE_LSBLK_OUTPUT", None)
    environment.pop("CORVANE_MOUNT_TABLE", None)
    if lsblk_output:
        environment["CORVANE_LSBLK_OUTPUT"] = os.path.join(FIXTURES, lsblk_output)
    if mount_table:
        environment["CORVANE_MOUNT_TABLE"] = os.path.join(FIXTURES, mount_table)
    return subprocess.run(["bash", SCRIPT], env=environment, capture_output=True, text=True, timeout=30)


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
        "/dev/sdd 21474836480 /dev/sdd 21474836480 disk none null\n"
        "/dev/sdd 21474836480 /dev/sdd1 21473787904 part ext4 /data\n",
        "get_diskstruct.sh: /dev/sda is left out: it holds LVM (/dev/sda2), which these rows cannot describe\n"
        "get_diskstruct.sh: /dev/sdb is left out: it holds software RAID (/dev/sdb1), which these rows cannot describe\n"
        "get_diskstruct.sh: /dev/sdc is left out: it holds software RAID (/dev/sdc1), which these rows cannot describe\n",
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
