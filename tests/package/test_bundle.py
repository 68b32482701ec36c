"""The self-contained agent of the .deb runs where none of its libraries are.

Two roots, each entered with chroot in a mount namespace of its own (with
the kernel's /proc, /sys and /dev bound in, nothing else of this machine):

- a bare root: the package's files unpacked, bash with its own libraries
  as /bin/sh, busybox's utilities (statically linked), a stand-in for
  `hostname -I` and a few files of /etc (hosts, nsswitch.conf, passwd,
  os-release of CentOS 7, the console's CA where RHEL keeps its bundle). No
  library but the bundle's and the shell's, no rsync, no lsblk;
- Debian 11 (bullseye, debootstrap's minbase with rsync and openssh-client),
  where the package is installed with dpkg and later removed and purged.

In each, the agent registers with the console simulator on loopback
(https://localhost:PORT: the name from /etc/hosts, the certificate verified),
sends heartbeats and ends with status 0 on SIGTERM, having mapped no library
from outside the bundle; `--check` probes the console and reads the clock.
Needs root (chroot, mounts); skipped otherwise.
"""

import glob
import json
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ.get(
    "CORVANE_SOURCE_DIR", os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..")))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "console_sim"))

from sim_harness import AK, SK, RunningSimulator  # noqa: E402

PACKAGE_DIR = os.environ.get("CORVANE_PACKAGE_DIR", os.path.join(SOURCE_DIR, "build", "packages"))
AGENT_DIR = "/opt/corvane-agent"
BUSYBOX = "/bin/busybox"
ROOT_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def the_deb():
    debs = glob.glob(os.path.join(PACKAGE_DIR, "corvane-agent_*_amd64.deb"))
    if len(debs) != 1:
        raise AssertionError("expected one .deb in %s (cmake --build build --target package), found %s"
                             % (PACKAGE_DIR, debs))
    return debs[0]


def in_root(root, command, **kwargs):
    """Runs the shell text `command` chrooted into `root`, in a private mount
    namespace with /proc, /sys and /dev bound in; returns the Popen."""
    mounts = ("mount -t proc proc {r}/proc && mount --bind /sys {r}/sys && mount --bind /dev {r}/dev && "
              "exec chroot {r} /usr/bin/env -i HOME=/root PATH={path} /bin/sh -c \"$0\"").format(
                  r=root, path=ROOT_PATH)
    return subprocess.Popen(["unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c", mounts,
                             command], **kwargs)


def run_in_root(root, command, timeout=120):
    process = in_root(root, command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                      text=True)
    output, errors = process.communicate(timeout=timeout)
    return process.returncode, output, errors


def agent_pid(chroot_pid):
    """The agent's pid: the chroot's process, or the first process under it that runs the loader."""
    deadline = time.time() + 10
    while time.time() < deadline:
        for pid in [chroot_pid] + descendants(chroot_pid):
            try:
                with open("/proc/%d/cmdline" % pid, "rb") as handle:
                    if b"corvane-agent.bin" in handle.read():
                        return pid
            except OSError:
                pass
        time.sleep(0.1)
    raise AssertionError("the agent did not start")


def descendants(pid):
    found = []
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as handle:
            children = handle.read().split()
    except OSError:
        return []
    for child in children:
        found += [int(child)] + descendants(int(child))
    return found


def mapped_files(pid):
    files = set()
    with open("/proc/%d/maps" % pid) as handle:
        for line in handle:
            fields = line.split(None, 5)
            if len(fields) == 6 and fields[5].startswith("/"):
                files.add(fields[5].strip())
    return files


@unittest.skipUnless(os.geteuid() == 0, "needs root (chroot, mount namespaces)")
class BundleInRoots(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = the_deb()
        cls.ca_dir = tempfile.TemporaryDirectory(prefix="bundle-ca-")
        subprocess.run([os.path.join(SOURCE_DIR, "tools", "console_sim", "make_test_ca.sh"), cls.ca_dir.name],
                       check=True, stdout=subprocess.DEVNULL)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(os.path.join(cls.ca_dir.name, "server.pem"),
                                os.path.join(cls.ca_dir.name, "server.key"))
        cls.tls = context

    @classmethod
    def tearDownClass(cls):
        cls.ca_dir.cleanup()

    def setUp(self):
        self.sim = RunningSimulator({"ak": AK, "sk": SK}, tls_context=self.tls)
        self.addCleanup(self.sim.close)
        self.root = tempfile.mkdtemp(prefix="bundle-root-")
        self.addCleanup(shutil.rmtree, self.root, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.root, name.lstrip("/"))

    def write(self, name, text, mode=0o644):
        os.makedirs(os.path.dirname(self.path(name)), exist_ok=True)
        with open(self.path(name), "w") as handle:
            handle.write(text)
        os.chmod(self.path(name), mode)

    def configure(self):
        self.write(AGENT_DIR + "/user_cfg.json",
                   json.dumps({"host": "https://localhost:%d" % self.sim.port, "ak": AK, "sk": SK}), 0o600)
        os.makedirs(self.path("/root/.ssh"), mode=0o700, exist_ok=True)
        for name in ("proc", "sys", "dev", "tmp"):
            os.makedirs(self.path(name), exist_ok=True)

    def run_agent(self):
        """Registration and three heartbeats, then SIGTERM: the agent ends with 0."""
        log_path = os.path.join(self.root, "agent.log")
        with open(log_path, "w") as log_file:
            agent = in_root(self.root, "cd %s && exec ./corvane-agent </dev/null" % AGENT_DIR,
                            stdout=subprocess.DEVNULL, stderr=log_file)

        def log_text():
            with open(log_path) as handle:
                return handle.read()

        try:
            deadline = time.time() + 60
            while time.time() < deadline and sum(r["operation"] == "heartbeat" for r in self.sim.records()) < 4:
                self.assertIsNone(agent.poll(), "the agent ended early: " + log_text())
                time.sleep(0.2)
            pid = agent_pid(agent.pid)
            maps = mapped_files(pid)
            os.kill(pid, signal.SIGTERM)
            agent.wait(timeout=30)
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()
        log = log_text()
        self.assertEqual(agent.returncode, 0, log)
        operations = [r["operation"] for r in self.sim.records()]
        self.assertEqual(operations[0], "register", log)
        self.assertGreaterEqual(operations.count("heartbeat"), 4, log)
        self.assertEqual([v for r in self.sim.records() for v in r["violations"]], [])
        outside = sorted(f for f in maps if not f.startswith(self.root + AGENT_DIR + "/lib/"))
        self.assertEqual(outside, [], "files mapped from outside the bundle")
        self.assertIn(self.root + AGENT_DIR + "/lib/libc.so.6", maps)
        return log

    def check(self):
        status, output, errors = run_in_root(self.root, "cd %s && ./corvane-agent --check" % AGENT_DIR)
        self.assertIn("OK      console: https://localhost:%d answered (HTTP 404) over verified TLS"
                      % self.sim.port, output, errors)
        self.assertIn("OK      clock: this machine's clock", output)
        return status, output

    def test_bare_root_with_a_shell(self):
        subprocess.run(["dpkg-deb", "-x", self.deb, self.root], check=True)
        # The shell: bash with its own libraries, and busybox's utilities.
        # (busybox's own sh runs its applets before any program in PATH, and
        # its hostname knows no -I.)
        subprocess.run([os.path.join(SOURCE_DIR, "tools", "copy-shared-libs.sh"),
                        self.path("/lib/x86_64-linux-gnu"), "/bin/bash"], check=True)
        shell_libraries = sorted(os.listdir(self.path("/lib/x86_64-linux-gnu")))
        os.makedirs(self.path("/lib64"))
        os.symlink("../lib/x86_64-linux-gnu/ld-linux-x86-64.so.2", self.path("/lib64/ld-linux-x86-64.so.2"))
        os.makedirs(self.path("/bin"))
        shutil.copy("/bin/bash", self.path("/bin/bash"))
        os.symlink("bash", self.path("/bin/sh"))
        shutil.copy(BUSYBOX, self.path("/bin/busybox"))
        for applet in ("env", "readlink", "cat", "cut", "sort"):
            os.symlink("busybox", self.path("/bin/" + applet))
        os.makedirs(self.path("/usr/bin"))
        os.symlink("/bin/busybox", self.path("/usr/bin/env"))
        # The registration's address.
        self.write("/bin/hostname", "#!/bin/sh\necho 127.0.0.1\n", 0o755)
        # The start reads the versions of ssh and rsync; they answer as
        # OpenSSH 9.2 and rsync 3.2.7 do (the copy is not started here).
        self.write("/usr/bin/ssh", "#!/bin/sh\necho 'OpenSSH_9.2p1, OpenSSL 3.0.11 19 Sep 2023' >&2\n", 0o755)
        self.write("/usr/bin/rsync", "#!/bin/sh\necho 'rsync  version 3.2.7  protocol version 31'\n", 0o755)
        self.write("/etc/hosts", "127.0.0.1 localhost\n")
        self.write("/etc/nsswitch.conf", "passwd: files\ngroup: files\nhosts: files dns\n")
        self.write("/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n")
        self.write("/etc/group", "root:x:0:\n")
        self.write("/etc/os-release", 'NAME="CentOS Linux"\nVERSION="7 (Core)"\nID="centos"\nVERSION_ID="7"\n')
        with open(os.path.join(self.ca_dir.name, "ca.pem")) as ca:
            self.write("/etc/pki/tls/certs/ca-bundle.crt", ca.read())
        self.configure()
        libraries = [os.path.join(d, f) for d, _, files in os.walk(self.root) for f in files
                     if ".so" in f and not os.path.islink(os.path.join(d, f))]
        self.assertEqual(sorted(os.path.basename(f) for f in libraries
                                if not f.startswith(self.path(AGENT_DIR + "/lib/"))), shell_libraries)

        log = self.run_agent()
        self.assertIn("TLS trusts the CA bundle /etc/pki/tls/certs/ca-bundle.crt", log)
        self.assertTrue(os.path.exists(self.path("/root/.ssh/id_rsa.pub")))

        status, output = self.check()
        self.assertIn("OK      trust store: the console's certificate is verified with "
                      "/etc/pki/tls/certs/ca-bundle.crt", output)
        self.assertIn("FAIL    scp: not found in PATH", output)
        self.assertEqual(status, 1, output)

    def test_debian_11_installs_runs_and_removes_the_package(self):
        archive = subprocess.run([os.path.join(SOURCE_DIR, "tools", "package", "bullseye-root.sh")], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout.strip()
        subprocess.run(["tar", "--numeric-owner", "-C", self.root, "-xf", archive], check=True)
        with open(self.path("/etc/hosts"), "w") as handle:
            handle.write("127.0.0.1 localhost\n")
        with open(os.path.join(self.ca_dir.name, "ca.pem")) as ca, \
                open(self.path("/etc/ssl/certs/ca-certificates.crt"), "a") as bundle:
            bundle.write(ca.read())
        shutil.copy(self.deb, self.path("/tmp/corvane-agent.deb"))
        status, output, errors = run_in_root(self.root, "dpkg -i /tmp/corvane-agent.deb")
        self.assertEqual(status, 0, output + errors)
        self.configure()

        self.run_agent()
        status, output = self.check()
        self.assertNotIn("FAIL", output)
        self.assertEqual(status, 0, output)

        kept = [AGENT_DIR + "/user_cfg.json", AGENT_DIR + "/machine_state.json",
                "/root/.ssh/id_rsa", "/root/.ssh/id_rsa.pub"]
        self.write(AGENT_DIR + "/machine_state.json", "{}\n")
        status, output, errors = run_in_root(self.root, "dpkg -r corvane-agent")
        self.assertEqual(status, 0, output + errors)
        self.assertEqual([f for f in kept if not os.path.exists(self.path(f))], [])
        self.assertFalse(os.path.exists(self.path(AGENT_DIR + "/lib")))
        status, output, errors = run_in_root(self.root, "dpkg -P corvane-agent")
        self.assertEqual(status, 0, output + errors)
        self.assertFalse(os.path.exists(self.path(AGENT_DIR)))
        self.assertTrue(os.path.exists(self.path("/root/.ssh/id_rsa")))


if __name__ == "__main__":
    unittest.main()
