"""The text functions of the destination scripts under every awk Debian
ships: the cases of test_update_target, run once per awk with that awk first
on PATH as "awk". Transit images bring whichever awk their distribution
has (gawk on the RHEL family, mawk on Ubuntu), so each must give the same
output."""

import os
import shutil
import tempfile
import unittest

import test_update_target as cases

# Name in the test's title: the program, and the name it must be run by.
AWKS = {
    "gawk": "gawk",
    "mawk": "mawk",
    "original_awk": "original-awk",
    "busybox_awk": "busybox",
}

# The cases whose outcome rests on awk programs.
TEXT_CASES = [cases.Options, cases.Family, cases.Fstab, cases.KernelArgs, cases.StackedVolumes, cases.Network,
              cases.CopiedSystems, cases.GrubConfig]


def under_awk(base, label, program):
    """BASE's cases with PROGRAM as the awk on PATH."""

    @classmethod
    def setUpClass(cls):
        path = shutil.which(program)
        if path is None:
            raise unittest.SkipTest(f"{program} is not installed (tools/install-deps.sh installs it)")
        cls.awk_dir = tempfile.mkdtemp()
        # busybox picks its applet by the name it is run by.
        os.symlink(path, os.path.join(cls.awk_dir, "awk"))
        cls.saved_path = os.environ["PATH"]
        os.environ["PATH"] = cls.awk_dir + os.pathsep + cls.saved_path
        base.setUpClass()

    @classmethod
    def tearDownClass(cls):
        base.tearDownClass()
        os.environ["PATH"] = cls.saved_path
        shutil.rmtree(cls.awk_dir)

    def test_awk_on_path(self):
        self.assertEqual(os.path.realpath(shutil.which("awk")), os.path.realpath(shutil.which(program)))

    return type(f"{base.__name__}_{label}", (base,), {
        "setUpClass": setUpClass, "tearDownClass": tearDownClass, "test_awk_on_path": test_awk_on_path})


for _label, _program in AWKS.items():
    for _base in TEXT_CASES:
        _case = under_awk(_base, _label, _program)
        globals()[_case.__name__] = _case
del _label, _program, _base, _case

if __name__ == "__main__":
    unittest.main()
