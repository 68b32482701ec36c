"""The .deb, the .rpm and the .tar.gz, read back with dpkg-deb, rpm and tar.

All three carry the same working directory (the same install rules), with
the modes it needs, a stripped agent, none of the operator's files, and the
systemd unit; the .deb and the .rpm declare the programs the agent runs,
carry the maintainer scripts and install the manual page, the copyright and
the changelog.
"""

import glob
import os
import re
import subprocess
import tarfile
import tempfile
import unittest

SOURCE_DIR = os.environ.get(
    "CORVANE_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
PACKAGE_DIR = os.environ.get("CORVANE_PACKAGE_DIR", os.path.join(SOURCE_DIR, "build", "packages"))
AGENT_DIR = "/opt/corvane-agent"
UNIT = "/usr/lib/systemd/system/corvane-agent.service"
# The operator's files, and the agent's own state: never the package's.
OPERATOR_FILES = ("user_cfg.json", "machine_state.json", "id_rsa", "id_rsa.pub")
MAN_PAGE = "/usr/share/man/man8/corvane-agent.8.gz"
DOC_FILES = (MAN_PAGE, "/usr/share/doc/corvane-agent/copyright", "/usr/share/doc/corvane-agent/changelog.gz")
GRUB_TAGS = ("c7", "c8", "c9", "u16", "u18", "u20", "u22", "u24")


def one(pattern):
    found = glob.glob(os.path.join(PACKAGE_DIR, pattern))
    if len(found) != 1:
        raise AssertionError("expected one %s in %s (cmake --build build --target package), found %s"
                             % (pattern, PACKAGE_DIR, found))
    return found[0]


def output_of(*argv):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, text=True).stdout


def deb_files(deb):
    """{path: mode} of the regular files and links, paths absolute."""
    files = {}
    for line in output_of("dpkg-deb", "-c", deb).splitlines():
        perms, _, _, _, _, name = line.split(None, 5)
        if not perms.startswith("d"):
            files[name.split(" -> ")[0].lstrip(".")] = perms
    return files


def rpm_files(rpm):
    files = {}
    for line in output_of("rpm", "-qp", "--qf", "[%{FILEMODES:perms} %{FILENAMES}\n]", rpm).splitlines():
        perms, name = line.split(" ", 1)
        if not perms.startswith("d"):
            files[name] = perms
    return files


def tgz_files(tgz):
    with tarfile.open(tgz) as archive:
        return {"/" + member.name.lstrip("./"): ("-" if member.isfile() else "l") + _perms(member.mode)
                for member in archive.getmembers() if not member.isdir()}


def _perms(mode):
    return "".join(letter if mode & (1 << (8 - i)) else "-" for i, letter in enumerate("rwxrwxrwx"))


def unit_settings(text):
    settings = {}
    for line in text.splitlines():
        if "=" in line and not line.startswith("#"):
            name, value = line.split("=", 1)
            settings[name.strip()] = value.strip()
    return settings


def header_constant(path, name):
    with open(os.path.join(SOURCE_DIR, path)) as handle:
        return int(re.search(r"\b%s\s*=\s*(\d+)" % name, handle.read()).group(1))


class PackageContents(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb, cls.rpm, cls.tgz = one("corvane-agent_*_amd64.deb"), one("corvane-agent-*.x86_64.rpm"), \
            one("corvane-agent-*-x86_64.tar.gz")
        cls.deb_files, cls.rpm_files, cls.tgz_files = deb_files(cls.deb), rpm_files(cls.rpm), tgz_files(cls.tgz)
        cls.unit = subprocess.run(["sh", "-c", 'dpkg-deb --fsys-tarfile "$0" | tar -xOf - ".$1"', cls.deb, UNIT],
                                  check=True, stdout=subprocess.PIPE, text=True).stdout

    def workdir(self, files, prefix):
        return {name[len(prefix):]: mode for name, mode in files.items() if name.startswith(prefix + "/")}

    def test_the_three_carry_one_working_directory_with_its_modes(self):
        deb = self.workdir(self.deb_files, AGENT_DIR)
        self.assertEqual(self.workdir(self.rpm_files, AGENT_DIR), deb)
        tgz = self.workdir(self.tgz_files, "/corvane-agent")
        self.assertEqual(tgz.pop("/corvane-agent.service"), "-rw-r--r--")
        for name in DOC_FILES:
            self.assertEqual(tgz.pop(name.replace("/usr", "", 1)), "-rw-r--r--")
        self.assertEqual(tgz, deb)
        self.assertEqual(sorted(set(self.deb_files) - {AGENT_DIR + name for name in deb}), sorted((UNIT,) + DOC_FILES))
        self.assertEqual(sorted(set(self.rpm_files) - {AGENT_DIR + name for name in deb}), sorted((UNIT,) + DOC_FILES))

        expected = {
            "/corvane-agent": "-rwxr-xr-x",
            "/lib/corvane-agent.bin": "-rwxr-xr-x",
            "/lib/ld-linux-x86-64.so.2": "-rwxr-xr-x",
            "/lib/libc.so.6": "-rw-r--r--",
            "/lib/libcurl.so.4": "-rw-r--r--",
            "/lib/libssl.so.3": "-rw-r--r--",
            "/VERSION": "-rw-r--r--",
            "/get_diskstruct.sh": "-rwxr-xr-x",
            "/update_fstab.sh": "-rwxr-xr-x",
            "/update_target.sh": "-rwxr-xr-x",
            "/install_target_grub.sh": "-rwxr-xr-x",
            "/excludes/default_exclude.txt": "-rw-r--r--",
            "/excludes/custom_exclude.txt": "-rw-r--r--",
            "/user_cfg.json.example": "-rw-r--r--",
        }
        expected.update({"/grub_i386-pc_%s.tgz" % tag: "-rw-r--r--" for tag in GRUB_TAGS})
        self.assertEqual({name: deb.get(name) for name in expected}, expected)
        self.assertEqual([n for n in deb if os.path.basename(n) in OPERATOR_FILES], [])

    def test_the_agent_is_stripped_and_starts_through_the_bundled_loader(self):
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
            sections = output_of("readelf", "-S", "-W", root + AGENT_DIR + "/lib/corvane-agent.bin")
            self.assertNotIn(".symtab", sections)
            self.assertNotIn(".debug_info", sections)
            with open(root + AGENT_DIR + "/corvane-agent") as launcher:
                text = launcher.read()
            self.assertIn('exec "$lib/ld-linux-x86-64.so.2" --library-path "$lib"', text)
            code = [line for line in text.splitlines() if not line.startswith("#")]
            self.assertEqual([line for line in code if "LD_LIBRARY_PATH" in line], [])

    def test_the_manual_page_copyright_and_changelog(self):
        listed = {"deb": [line.split()[-1].lstrip(".") for line in output_of("dpkg-deb", "-c", self.deb).splitlines()],
                  "rpm": output_of("rpm", "-qlp", self.rpm).splitlines()}
        for package, files in listed.items():
            for name in DOC_FILES:
                with self.subTest(package=package, file=name):
                    self.assertIn(name, files)
        with tempfile.TemporaryDirectory() as root:
            subprocess.run(["dpkg-deb", "-x", self.deb, root], check=True)
            shown = subprocess.run(["man", "--warnings", "-l", root + MAN_PAGE], capture_output=True, text=True,
                                   env=dict(os.environ, MANWIDTH="80"))
            self.assertEqual((shown.returncode, shown.stderr), (0, ""))
            self.assertIn("corvane-agent", shown.stdout)
            with open(root + "/usr/share/doc/corvane-agent/copyright") as handle:
                self.assertIn("Upstream-Name: corvane-agent", handle.read())

    def test_the_unit(self):
        unit = unit_settings(self.unit)
        self.assertEqual(unit["ExecStart"], AGENT_DIR + "/corvane-agent")
        self.assertEqual(unit["WorkingDirectory"], AGENT_DIR)
        self.assertEqual(unit["ConditionPathExists"], AGENT_DIR + "/user_cfg.json")
        self.assertEqual(unit["KillMode"], "mixed")
        self.assertEqual(unit["KillSignal"], "SIGTERM")
        self.assertEqual((unit["Restart"], unit["StartLimitInterval"]), ("on-failure", "0"))
        self.assertGreaterEqual(int(unit["RestartSec"]), 60)
        self.assertEqual((unit["StandardInput"], unit["StandardError"]), ("null", "journal"))
        self.assertEqual(unit["Environment"], "HOME=/root")
        # The agent's own stop: the console attempt in flight, then rsync's
        # SIGTERM and, that many seconds later, SIGKILL.
        own_bound = header_constant("src/norvoqel/http/http_exchange.h", "ATTEMPT_DEADLINE_IN_MILLIS") // 1000 + \
            header_constant("src/corvane_agent/rsync/rsync.h", "STOP_WAIT_SECONDS")
        self.assertGreater(int(unit["TimeoutStopSec"]), own_bound)
        self.assertEqual(unit["WantedBy"], "multi-user.target")

    def test_deb_control_and_maintainer_scripts(self):
        self.assertEqual(output_of("dpkg-deb", "-f", self.deb, "Depends").strip(),
                         "bash, rsync, openssh-client, util-linux")
        self.assertEqual(output_of("dpkg-deb", "-f", self.deb, "Architecture").strip(), "amd64")
        info = output_of("dpkg-deb", "-I", self.deb)
        for script in ("postinst", "prerm", "postrm"):
            self.assertRegex(info, r"\*\s+%s\s" % script)  # executable
        self.assertEqual(output_of("dpkg-deb", "-I", self.deb, "conffiles").split(),
                         [AGENT_DIR + "/excludes/custom_exclude.txt"])
        prerm = output_of("dpkg-deb", "-I", self.deb, "prerm")
        self.assertIn('if [ "$1" = remove ]', prerm)
        self.assertIn("disable --now corvane-agent.service", prerm)
        postrm = output_of("dpkg-deb", "-I", self.deb, "postrm")
        purge = postrm[postrm.index('if [ "$1" = purge ]'):]
        purge = purge[:purge.index("fi\n")]
        self.assertIn("rm -f %s/user_cfg.json %s/machine_state.json" % (AGENT_DIR, AGENT_DIR), purge)
        self.assertEqual([line for line in postrm.splitlines() if ".ssh" in line and not line.startswith("#")], [])
        self.assertIn("try-restart corvane-agent.service", output_of("dpkg-deb", "-I", self.deb, "postinst"))

    def test_rpm_requirements_and_scriptlets(self):
        requires = {line.split()[0] for line in output_of("rpm", "-qp", "--requires", self.rpm).splitlines()}
        self.assertEqual({r for r in requires if not r.startswith(("rpmlib(", "/bin/sh"))},
                         {"/usr/bin/ssh", "/usr/bin/scp", "/usr/bin/ssh-keygen", "/usr/bin/rsync", "/usr/bin/lsblk",
                          "/bin/bash"})
        # The bundled libraries are neither required from nor offered to the host.
        provides = output_of("rpm", "-qp", "--provides", self.rpm)
        self.assertNotIn(".so", provides)
        # xz, not zstd: CentOS 7's rpm reads it.
        self.assertIn("rpmlib(PayloadIsXz)", requires)
        self.assertEqual(output_of("rpm", "-qp", "--configfiles", self.rpm).split(),
                         [AGENT_DIR + "/excludes/custom_exclude.txt"])
        scripts = output_of("rpm", "-qp", "--scripts", self.rpm)
        preun = scripts[scripts.index("preuninstall scriptlet"):scripts.index("postuninstall scriptlet")]
        self.assertIn('if [ "$1" -eq 0 ]', preun)
        self.assertIn("disable --now corvane-agent.service", preun)
        postun = scripts[scripts.index("postuninstall scriptlet"):]
        self.assertIn("try-restart corvane-agent.service", postun)
        for name in OPERATOR_FILES:
            self.assertNotIn(name, scripts)


if __name__ == "__main__":
    unittest.main()
