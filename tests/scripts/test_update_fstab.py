"""update_fstab.sh on a copy of an fstab, with findmnt and blkid answering
from a recorded mount table."""

import os
import stat
import subprocess
import tempfile
import unittest

SOURCE_DIR = os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(SOURCE_DIR, "scripts", "update_fstab.sh")

OPERATOR_FSTAB = (
    "# /etc/fstab: static file system information.\n"
    "UUID=0a1b / ext4 errors=remount-ro 0 1\n"
    "\n"
    "/swapfile none swap sw 0 0\n"
    "UUID=dead /mnt/datadisk9 ext4 defaults 0 2\n"
)

# findmnt -rn -o TARGET,SOURCE,FSTYPE
MOUNTS = (
    "/ /dev/vda1 ext4\n"
    "/proc proc proc\n"
    "/mnt/datadisk1 /dev/vdc ext4\n"
    "/mnt/datadisk2 /dev/vdb1 xfs\n"
    "/mnt/sysdisk /dev/vdb2 xfs\n"
    "/mnt/sysdisk/extra /dev/vdd1 ext4\n"
    "/mnt/datadisk3x /dev/vdd2 ext4\n"
)
UUIDS = {"/dev/vdc": "c-uuid", "/dev/vdb1": "b1-uuid", "/dev/vdb2": "b2-uuid"}

OURS = (
    "UUID=c-uuid /mnt/datadisk1 ext4 defaults,nofail,x-corvane-agent 0 0\n"
    "UUID=b1-uuid /mnt/datadisk2 xfs defaults,nofail,x-corvane-agent 0 0\n"
    "UUID=b2-uuid /mnt/sysdisk xfs defaults,nofail,x-corvane-agent 0 0\n"
)


class UpdateFstab(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.fstab = os.path.join(self.dir.name, "fstab")
        self.write_fstab(OPERATOR_FSTAB)
        bin_dir = os.path.join(self.dir.name, "bin")
        os.mkdir(bin_dir)
        self.mounts = os.path.join(self.dir.name, "mounts")
        with open(self.mounts, "w") as f:
            f.write(MOUNTS)
        self.fake(bin_dir, "findmnt", f'cat "{self.mounts}"')
        cases = "".join(f'  {dev}) echo {uuid} ;;\n' for dev, uuid in UUIDS.items())
        self.fake(bin_dir, "blkid", f'case "${{@: -1}}" in\n{cases}  *) exit 2 ;;\nesac')
        self.env = dict(os.environ, CORVANE_FSTAB=self.fstab, PATH=bin_dir + os.pathsep + os.environ["PATH"])

    def fake(self, bin_dir, name, body):
        path = os.path.join(bin_dir, name)
        with open(path, "w") as f:
            f.write("#!/bin/bash\n" + body + "\n")
        os.chmod(path, 0o755)

    def write_fstab(self, text):
        with open(self.fstab, "w") as f:
            f.write(text)
        os.chmod(self.fstab, 0o644)

    def read_fstab(self):
        with open(self.fstab) as f:
            return f.read()

    def run_script(self, *args):
        return subprocess.run(["bash", SCRIPT, *args], env=self.env, capture_output=True, text=True, timeout=30)

    def test_append_is_idempotent_and_remove_leaves_the_rest(self):
        # A second name keeps the first file's inode from being used again.
        keep = os.path.join(self.dir.name, "bin", "fstab.before")
        os.link(self.fstab, keep)
        inode = os.stat(self.fstab).st_ino
        for _ in range(2):
            result = self.run_script("-a")
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            self.assertEqual(self.read_fstab(), OPERATOR_FSTAB + OURS)
        # Replaced by rename, with the file's mode kept.
        self.assertNotEqual(os.stat(self.fstab).st_ino, inode)
        self.assertEqual(stat.S_IMODE(os.stat(self.fstab).st_mode), 0o644)
        result = self.run_script("-d")
        self.assertEqual((result.returncode, result.stderr), (0, ""))
        self.assertEqual(self.read_fstab(), OPERATOR_FSTAB)
        self.assertEqual(sorted(os.listdir(self.dir.name)), ["bin", "fstab", "mounts"])
        os.remove(keep)

    def test_a_remount_elsewhere_replaces_the_old_entries(self):
        self.write_fstab(OPERATOR_FSTAB + "UUID=old /mnt/datadisk1 ext4 defaults,nofail,x-corvane-agent 0 0\n")
        self.assertEqual(self.run_script("-a").returncode, 0)
        self.assertEqual(self.read_fstab(), OPERATOR_FSTAB + OURS)

    def test_failures_change_nothing(self):
        with open(self.mounts, "a") as f:
            f.write("/mnt/datadisk4 /dev/vde ext4\n")  # blkid knows no UUID for it
        cases = [
            (["-a"], 1, "no UUID for /dev/vde"),
            (["-x"], 2, "usage"),
            ([], 2, "usage"),
        ]
        for args, status, message in cases:
            result = self.run_script(*args)
            self.assertEqual(result.returncode, status, args)
            self.assertIn(message, result.stderr, args)
            self.assertEqual(self.read_fstab(), OPERATOR_FSTAB, args)
        os.remove(self.fstab)
        result = self.run_script("-d")
        self.assertEqual(result.returncode, 1)
        self.assertIn("does not exist", result.stderr)


if __name__ == "__main__":
    unittest.main()
