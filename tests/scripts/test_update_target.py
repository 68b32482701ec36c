"""The text and file work of update_target.sh and install_target_grub.sh,
run by sourcing the scripts (which then define their functions and run
nothing) on files in a temporary directory. Mounting, the initramfs and grub
itself are exercised in the VM tests."""

import os
import shutil
import subprocess
import tempfile
import textwrap
import unittest

SOURCE_DIR = os.environ.get("CORVANE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
UPDATE_TARGET = os.path.join(SOURCE_DIR, "scripts", "update_target.sh")
INSTALL_GRUB = os.path.join(SOURCE_DIR, "scripts", "install_target_grub.sh")
NOTE = "# corvane-agent: "


def call(script, snippet, *args, stdin="", env=None):
    """Runs SNIPPET in bash after sourcing SCRIPT; "$@" holds ARGS."""
    return subprocess.run(["bash", "-c", f'source "$1" && shift && {snippet}', "test", script, *args],
                          input=stdin, capture_output=True, text=True, timeout=30, env=env)


class Options(unittest.TestCase):
    SNIPPET = 'parse_options "$@"; echo "family=$family"; parse_map "$map_list"'

    def test_accepted(self):
        cases = [
            (["-i", "-t", "CentOS", "-m", "/mnt/sysdisk:/,/mnt/datadisk1:/data,"],
             "family=CentOS\n/mnt/sysdisk\t/\n/mnt/datadisk1\t/data\n"),
            (["-i", "-m", "/mnt/sysdisk:/,"], "family=\n/mnt/sysdisk\t/\n"),
            # Parents before what is mounted below them, whatever the order.
            (["-i", "-t", "Debian", "-m", "/mnt/datadisk2:/var/log,/mnt/datadisk1:/var,/mnt/sysdisk:/,/mnt/datadisk3:/srv,"],
             "family=Debian\n/mnt/sysdisk\t/\n/mnt/datadisk1\t/var\n/mnt/datadisk3\t/srv\n/mnt/datadisk2\t/var/log\n"),
            # Without the trailing comma, and with a blank in a mount point.
            (["-m", "/mnt/sysdisk:/,/mnt/datadisk1:/srv/my data", "-i"], "family=\n/mnt/sysdisk\t/\n/mnt/datadisk1\t/srv/my data\n"),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                result = call(UPDATE_TARGET, self.SNIPPET, *args)
                self.assertEqual((result.returncode, result.stdout, result.stderr), (0, expected, ""))

    def test_refused(self):
        cases = [
            (["-i", "-x", "-m", "/mnt/sysdisk:/,"], "unknown option -x"),
            (["-t", "Debian", "-m", "/mnt/sysdisk:/,"], "-i is missing"),
            (["-i", "-t", "Debian"], "-m is missing"),
            (["-i", "-m"], "option -m needs a value"),
            (["-i", "-m", "/mnt/sysdisk:/,", "extra"], "unexpected argument 'extra'"),
            (["-i", "-m", ""], "-m: the list is empty"),
            (["-i", "-m", ","], "-m: empty entry in ','"),
            (["-i", "-m", "/mnt/sysdisk:/,,/mnt/datadisk1:/data,"], "-m: empty entry"),
            (["-i", "-m", "/mnt/sysdisk:/,/mnt/datadisk1,"], "-m: '/mnt/datadisk1' is not DESTDIR:SRCMOUNT"),
            (["-i", "-m", "mnt/sysdisk:/,"], "'mnt/sysdisk' in 'mnt/sysdisk:/' is not an absolute path"),
            (["-i", "-m", "/mnt/sysdisk:/,/mnt/datadisk1:data,"], "'data' in '/mnt/datadisk1:data' is not an absolute path"),
            (["-i", "-m", "/mnt/sysdisk:/,/mnt/datadisk1:/data/../etc,"], "is not a normal path"),
            (["-i", "-m", "/mnt/sysdisk:/,/mnt/datadisk1:/data/,"], "'/data/' in '/mnt/datadisk1:/data/' is not a normal path"),
            (["-i", "-m", "/mnt/sysdisk:/,/mnt/datadisk1:/data,/mnt/datadisk2:/data,"], "-m: /data is named twice"),
            (["-i", "-m", "/mnt/datadisk1:/data,"], "-m: no entry for /"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                result = call(UPDATE_TARGET, self.SNIPPET, *args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(message, result.stderr)

    def test_script_fails_before_touching_anything(self):
        with tempfile.TemporaryDirectory() as tmp:
            cases = [
                (["-i", "-t", "Debian", "-q"], 2, "update_target.sh: unknown option -q"),
                (["-i", "-t", "Debian", "-m", f"{tmp}:/,"], 1, f"update_target.sh: error: {tmp} (for /) is not a mount point"),
            ]
            for args, status, message in cases:
                with self.subTest(args=args):
                    result = subprocess.run(["bash", UPDATE_TARGET, *args], capture_output=True, text=True, timeout=30)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(os.listdir(tmp), [])


# util-linux 2.23.2's findmnt (CentOS 7 transits) around the real one: it
# knows no --mountpoint. Each call is logged to $FINDMNT_LOG.
FINDMNT_2_23 = """\
#!/bin/bash
echo "$*" >>"$FINDMNT_LOG"
for arg; do
  case $arg in
    --mountpoint | --mountpoint=*)
      printf "findmnt: unrecognized option '%s'\\n" "${arg%%=*}" >&2
      echo "Try 'findmnt --help' for more information." >&2
      exit 1 ;;
    --version | -V) echo "findmnt from util-linux 2.23.2"; exit 0 ;;
  esac
done
exec /usr/bin/findmnt "$@"
"""


class Transit(unittest.TestCase):
    """What the script needs of the machine it runs on."""

    def tools_dir(self, tmp, leave_out=(), awk=None):
        """A directory holding the tools the script asks for, less LEAVE_OUT;
        with AWK (a script's text) as awk."""
        listed = call(UPDATE_TARGET, 'echo $TRANSIT_TOOLS').stdout.split()
        self.assertIn("findmnt", listed)
        bin_dir = os.path.join(tmp, "bin")
        os.makedirs(bin_dir)
        for tool in listed:
            if tool not in leave_out:
                os.symlink(shutil.which(tool), os.path.join(bin_dir, tool))
        if awk is not None:
            os.unlink(os.path.join(bin_dir, "awk"))
            with open(os.path.join(bin_dir, "awk"), "w") as f:
                f.write(awk)
            os.chmod(os.path.join(bin_dir, "awk"), 0o755)
        return bin_dir

    def test_refused_before_touching_the_copy(self):
        # An awk that cannot read the programs, as a 1996 awk does.
        old_awk = "#!/bin/sh\necho 'awk: syntax error at source line 1' >&2\nexit 2\n"
        cases = [
            (dict(leave_out=("findmnt",)), "findmnt"),
            (dict(leave_out=("findmnt", "lsblk", "tar")), "tar, findmnt, lsblk"),
            (dict(awk=old_awk), "an awk that reads [ \\t] brackets ({bin}/awk does not)"),
        ]
        for kwargs, message in cases:
            with self.subTest(**kwargs), tempfile.TemporaryDirectory() as tmp:
                root = os.path.join(tmp, "sysdisk")
                os.makedirs(os.path.join(root, "etc"))
                with open(os.path.join(root, "etc", "fstab"), "w") as f:
                    f.write(FSTAB)
                open(os.path.join(root, "install_target_grub.sh"), "w").close()
                bin_dir = self.tools_dir(tmp, **kwargs)
                result = subprocess.run(["/bin/bash", UPDATE_TARGET, "-i", "-t", "CentOS", "-m", f"{root}:/,"],
                                        capture_output=True, text=True, timeout=30, env=dict(os.environ, PATH=bin_dir))
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, "update_target.sh: error: this machine lacks what the script needs: "
                                 + message.format(bin=bin_dir) + "\n")
                self.assertEqual(sorted(os.listdir(root)), ["etc", "install_target_grub.sh"])
                with open(os.path.join(root, "etc", "fstab")) as f:
                    self.assertEqual(f.read(), FSTAB)

    def test_every_awk_passes_the_probe(self):
        for program in ("gawk", "mawk", "original-awk", "busybox"):
            if shutil.which(program) is None:
                continue
            with self.subTest(awk=program), tempfile.TemporaryDirectory() as tmp:
                os.symlink(shutil.which(program), os.path.join(tmp, "awk"))
                env = dict(os.environ, PATH=tmp + os.pathsep + os.environ["PATH"])
                self.assertEqual(call(UPDATE_TARGET, "awk_reads_our_expressions", env=env).returncode, 0)

    @unittest.skipUnless(os.geteuid() == 0 and shutil.which("unshare"), "needs root for a mount namespace")
    def test_mounts_with_the_findmnt_of_util_linux_2_23(self):
        """The copy's file systems are put together and its disk found with
        a findmnt that refuses --mountpoint, in a mount namespace of its own."""
        with tempfile.TemporaryDirectory() as tmp:
            bin_dir, root = os.path.join(tmp, "bin"), os.path.join(tmp, "sysdisk")
            data, srv, log = os.path.join(tmp, "datadisk1"), os.path.join(tmp, "datadisk2"), os.path.join(tmp, "log")
            for path in (bin_dir, root, data, srv):
                os.makedirs(path)
            for name, text in (("findmnt", FINDMNT_2_23),
                               ("lsblk", '#!/bin/bash\n[[ $* == "-n -d -o PKNAME root" ]] && echo vda\n')):
                with open(os.path.join(bin_dir, name), "w") as f:
                    f.write(text)
                os.chmod(os.path.join(bin_dir, name), 0o755)
            # / and two data file systems; /srv is at its place in the root
            # already (the mount step binds it there), /data is not.
            snippet = textwrap.dedent("""\
                root=$1 data=$2 srv=$3
                mount -t tmpfs root "$root" && mount -t tmpfs data "$data" && mount -t tmpfs srv "$srv"
                mkdir "$root/srv" && mount --bind "$srv" "$root/srv"
                map=$(parse_map "$root:/,$data:/data,$srv:/srv,")
                assemble_root
                printf '%s\\n' "${mounted_here[@]}"
                [[ $(mountpoint -d "$root/data") == "$(mountpoint -d "$data")" ]] && echo "data bound"
                echo "srv mounts: $(grep -c " ${root//\\//\\/}/srv " /proc/self/mountinfo)"
                echo "disk: $(root_disk)"
                unmount_all""")
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], FINDMNT_LOG=log)
            result = subprocess.run(["unshare", "-m", "--propagation", "private", "bash", "-c",
                                     f'set -euo pipefail; source "$1" && shift && {snippet}', "test", UPDATE_TARGET,
                                     root, data, srv], capture_output=True, text=True, timeout=30, env=env)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            bound = [f"{root}{d}" for d in ("/data", "/dev", "/dev/pts", "/proc", "/sys", "/run")]
            self.assertEqual(result.stdout.splitlines(), bound + ["data bound", "srv mounts: 1", "disk: /dev/vda"])
            with open(log) as f:
                self.assertEqual(f.read().splitlines(), [f"-n -o SOURCE {root}"])


class Family(unittest.TestCase):
    def test_from_os_release(self):
        cases = [
            ('ID="centos"\nVERSION_ID="7"\n', "CentOS"),
            ('ID="rocky"\nID_LIKE="rhel centos fedora"\n', "CentOS"),
            ("ID=almalinux\n", "CentOS"),
            ('ID="openEuler"\n', "CentOS"),
            ("ID=ubuntu\nID_LIKE=debian\n", "Ubuntu"),
            ("ID=linuxmint\nID_LIKE='ubuntu debian'\n", "Ubuntu"),
            ("ID=debian\n", "Debian"),
            ('ID="opensuse-leap"\nID_LIKE="suse opensuse"\n', "opensuse"),
            ('ID="sles"\n', "opensuse"),
            ("ID=arch\n", ""),
        ]
        for text, family in cases:
            with self.subTest(text=text):
                result = call(UPDATE_TARGET, "family_of_os_release", stdin=text)
                self.assertEqual(result.stdout.strip(), family)

    def test_archive_for_release(self):
        cases = [
            ("CentOS", "7", "c7"), ("CentOS", "8.6", "c8"), ("CentOS", "9", "c9"), ("CentOS", "10.0", "u24"),
            ("Ubuntu", "16.04", "u16"), ("Ubuntu", "18.04", "u18"), ("Ubuntu", "20.04", "u20"),
            ("Ubuntu", "21.10", "u20"), ("Ubuntu", "22.04", "u22"), ("Ubuntu", "24.04", "u24"),
            ("Ubuntu", "14.04", "u24"), ("Debian", "12", "u24"), ("opensuse", "15.4", "u24"), ("CentOS", "", "u24"),
        ]
        actual = [call(INSTALL_GRUB, 'archive_tag "$1" "$2"', family, version).stdout.strip()
                  for family, version, _ in cases]
        self.assertEqual(actual, [tag for _, _, tag in cases])


FSTAB = textwrap.dedent("""\
    # /etc/fstab: static file system information.
    #
    # <file system>                           <mount point> <type> <options>         <dump> <pass>
    UUID=0a1b2c3d-old-root                    /             ext4   errors=remount-ro 0      1
    LABEL=boot   /boot/   ext4  defaults  0  2
    /dev/sdb1\t/data\txfs\tdefaults,nofail\t0\t2
    /dev/sdc1 /srv/my\\040files ext4 defaults 0 2
    UUID=old-swap none swap sw 0 0
    /swapfile none swap sw 0 0
    UUID=still-here /spare ext4 defaults 0 2
    PARTUUID=old-part /opt ext4 defaults 0 2
    server:/export /nfs nfs defaults 0 0
    tmpfs /tmp tmpfs defaults 0 0
       
    """)

# The file systems now mounted for the copy, and the device fields that
# name nothing on the destination.
NEW_DEVICES = "/\tnew-root\n/boot\tnew-boot\n/data\tnew-data\n/srv/my files\tnew-srv\n"
GONE = "UUID=old-swap\nPARTUUID=old-part\n/dev/sdb1\n"

EXPECTED_FSTAB = textwrap.dedent("""\
    # /etc/fstab: static file system information.
    #
    # <file system>                           <mount point> <type> <options>         <dump> <pass>
    UUID=new-root                    /             ext4   errors=remount-ro 0      1
    UUID=new-boot   /boot/   ext4  defaults  0  2
    UUID=new-data\t/data\txfs\tdefaults,nofail\t0\t2
    UUID=new-srv /srv/my\\040files ext4 defaults 0 2
    # corvane-agent: device gone after the migration: UUID=old-swap none swap sw 0 0
    /swapfile none swap sw 0 0
    UUID=still-here /spare ext4 defaults 0 2
    # corvane-agent: device gone after the migration: PARTUUID=old-part /opt ext4 defaults 0 2
    server:/export /nfs nfs defaults 0 0
    tmpfs /tmp tmpfs defaults 0 0
       
    """)


class Fstab(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.dir.name, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, mode)
        return path

    def test_rewrite_text(self):
        new = self.write("new", NEW_DEVICES)
        gone = self.write("gone", GONE)
        result = call(UPDATE_TARGET, 'rewrite_fstab_text "$1" "$2"', new, gone, stdin=FSTAB)
        self.assertEqual((result.stdout, result.stderr), (EXPECTED_FSTAB, ""))
        # A second run changes nothing more.
        again = call(UPDATE_TARGET, 'rewrite_fstab_text "$1" "$2"', new, gone, stdin=result.stdout)
        self.assertEqual(again.stdout, EXPECTED_FSTAB)

    def test_device_fields(self):
        result = call(UPDATE_TARGET, "fstab_device_fields", stdin=FSTAB)
        self.assertEqual(result.stdout.split(), sorted([
            "UUID=0a1b2c3d-old-root", "LABEL=boot", "/dev/sdb1", "/dev/sdc1", "UUID=old-swap",
            "UUID=still-here", "PARTUUID=old-part"]))

    def test_update_fstab_with_the_mount_table(self):
        """The whole rewrite, with findmnt and blkid answering from a table:
        the copy's fstab is replaced by rename, with its mode kept."""
        root = os.path.join(self.dir.name, "mnt", "sysdisk")
        fstab = self.write("mnt/sysdisk/etc/fstab", FSTAB, mode=0o640)
        inode = os.stat(fstab).st_ino
        keep = fstab + ".kept"  # holds the old inode, so it is not reused
        os.link(fstab, keep)
        bin_dir = os.path.join(self.dir.name, "bin")
        self.write("bin/findmnt", textwrap.dedent(f"""\
            #!/bin/bash
            printf '%s\\n' '{root} /dev/vdb2' '{root}/boot /dev/vdb1' '{root}/dev udev' \\
              '{root}/data /dev/vdc' '{root}/srv/my\\x20files /dev/vdd1' '{root}/var/www /dev/vdc[/www]'
            """), 0o755)
        self.write("bin/blkid", textwrap.dedent("""\
            #!/bin/bash
            case "$*" in
              "-s UUID -o value /dev/vdb2") echo new-root ;;
              "-s UUID -o value /dev/vdb1") echo new-boot ;;
              "-s UUID -o value /dev/vdc") echo new-data ;;
              "-s UUID -o value /dev/vdd1") echo new-srv ;;
              "-t UUID=still-here -o device") echo /dev/vde ;;
              *) exit 2 ;;
            esac
            """), 0o755)
        work = os.path.join(self.dir.name, "work")
        os.mkdir(work)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        result = call(UPDATE_TARGET, 'root=$1 work=$2 update_fstab', root, work, env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(fstab) as f:
            text = f.read()
        # /dev/sdb1, /dev/sdc1 and LABEL=boot name nothing here either, but
        # their mount points have new devices.
        self.assertEqual(text, EXPECTED_FSTAB)
        self.assertEqual((os.stat(fstab).st_mode & 0o777, os.stat(fstab).st_ino != inode), (0o640, True))
        self.assertEqual(sorted(os.listdir(os.path.dirname(fstab))), ["fstab", "fstab.kept"])


def grubenv_block(*variables):
    """A grub environment block holding VARIABLES, padded to 1024 bytes."""
    body = "# GRUB Environment Block\n" + "".join(v + "\n" for v in variables)
    return body + "#" * (1024 - len(body))


# RHEL 8.9 (BIOS install): kernelopts as grub2-mkconfig writes it, with its
# trailing blank.
GRUBENV_RHEL8 = grubenv_block(
    "saved_entry=9a8b7c6d5e4f4a3b2c1d0e9f8a7b6c5d-4.18.0-513.5.1.el8_9.x86_64",
    "kernelopts=root=/dev/mapper/rhel-root ro crashkernel=auto resume=/dev/mapper/rhel-swap "
    "rd.lvm.lv=rhel/root rd.lvm.lv=rhel/swap rhgb quiet ",
    "boot_success=0")
GRUBENV_RHEL8_REWRITTEN = grubenv_block(
    "saved_entry=9a8b7c6d5e4f4a3b2c1d0e9f8a7b6c5d-4.18.0-513.5.1.el8_9.x86_64",
    "kernelopts=root=UUID=new-root ro crashkernel=auto rhgb quiet ",
    "boot_success=0")

# Ubuntu 22.04's /etc/default/grub (its cloud image's settings are in grub.d).
UBUNTU_GRUB_DEFAULTS = textwrap.dedent("""\
    # If you change this file, run 'update-grub' afterwards to update
    # /boot/grub/grub.cfg.
    GRUB_DEFAULT=0
    GRUB_TIMEOUT_STYLE=hidden
    GRUB_TIMEOUT=0
    GRUB_DISTRIBUTOR=`lsb_release -i -s 2> /dev/null || echo Debian`
    GRUB_CMDLINE_LINUX_DEFAULT="quiet splash"
    GRUB_CMDLINE_LINUX=""
    """)

# Debian 12's /etc/default/grub and the fstab its installer writes.
DEBIAN_GRUB_DEFAULTS = textwrap.dedent("""\
    # If you change this file, run 'update-grub' afterwards to update
    # /boot/grub/grub.cfg.
    # For full documentation of the options in this file, see:
    #   info -f grub -n 'Simple configuration'

    GRUB_DEFAULT=0
    GRUB_TIMEOUT=5
    GRUB_DISTRIBUTOR=`lsb_release -i -s 2> /dev/null || echo Debian`
    GRUB_CMDLINE_LINUX_DEFAULT="quiet"
    GRUB_CMDLINE_LINUX=""

    # Uncomment to disable graphical terminal (grub-pc only)
    #GRUB_TERMINAL=console

    # Uncomment if you don't want GRUB to pass "root=UUID=xxx" parameter to Linux
    #GRUB_DISABLE_LINUX_UUID=true

    # Uncomment to disable generation of recovery mode menu entries
    #GRUB_DISABLE_RECOVERY="true"
    """)

DEBIAN_FSTAB = textwrap.dedent("""\
    # /etc/fstab: static file system information.
    #
    # Use 'blkid' to print the universally unique identifier for a
    # device; this may be used with UUID= as a more robust way to name devices
    # that works even if disks are added or removed. See fstab(5).
    #
    # systemd generates mount units based on this file, see systemd.mount(5).
    # Please run 'systemctl daemon-reload' after making changes here.
    #
    # <file system> <mount point>   <type>  <options>       <dump>  <pass>
    # / was on /dev/vda1 during installation
    UUID=b7c5e0f2-8d3a-4c1e-9f6b-2a4d8e1c7b3f /               ext4    errors=remount-ro 0       1
    # swap was on /dev/vda5 during installation
    UUID=e1d2c3b4-a5f6-4789-8abc-def012345678 none            swap    sw              0       0
    """)

DEBIAN_FSTAB_REWRITTEN = textwrap.dedent(f"""\
    # /etc/fstab: static file system information.
    #
    # Use 'blkid' to print the universally unique identifier for a
    # device; this may be used with UUID= as a more robust way to name devices
    # that works even if disks are added or removed. See fstab(5).
    #
    # systemd generates mount units based on this file, see systemd.mount(5).
    # Please run 'systemctl daemon-reload' after making changes here.
    #
    # <file system> <mount point>   <type>  <options>       <dump>  <pass>
    # / was on /dev/vda1 during installation
    UUID=new-root /               ext4    errors=remount-ro 0       1
    # swap was on /dev/vda5 during installation
    {NOTE}device gone after the migration: UUID=e1d2c3b4-a5f6-4789-8abc-def012345678 none            swap    sw              0       0
    """)

# Debian 12's installer, root on a RAID1 array.
DEBIAN_MDADM_CONF = textwrap.dedent("""\
    # mdadm.conf
    #
    # !NB! Run update-initramfs -u after updating this file.
    # !NB! This will ensure that initramfs has an uptodate copy.
    #
    # Please refer to mdadm.conf(5) for information about this file.
    #

    # by default (built-in), scan all partitions (/proc/partitions) and all
    # containers for MD superblocks. alternatively, specify devices to scan, using
    # wildcards if desired.
    #DEVICE partitions containers

    # automatically tag new arrays as belonging to the local system
    HOMEHOST <system>

    # instruct the monitoring daemon where to send mail alerts
    MAILADDR root

    # definitions of existing MD arrays
    ARRAY /dev/md/0  metadata=1.2 UUID=3b5e1a2c:9d8f7e6a:1b2c3d4e:5f6a7b8c name=debian:0

    # This configuration was auto-generated on Mon, 10 Jun 2024 12:00:00 +0000 by mkconf
    """)


class KernelArgs(unittest.TestCase):
    """Arguments in each place a boot loader reads them; the gone devices
    are those of GONE_ARGS."""

    GONE_ARGS = "/dev/mapper/cl-swap\nUUID=old-swap\n"

    def test_arguments_rewritten(self):
        cases = [
            # kind, text, expected
            ("cmdline", "root=UUID=old-root ro quiet\n", "root=UUID=new ro quiet\n"),
            ("cmdline", "root=PARTUUID=abc rw\nroot=LABEL=x\troot=PARTLABEL=y\n",
             "root=UUID=new rw\nroot=UUID=new\troot=UUID=new\n"),
            ("cmdline", "rd.lvm.lv=cl/root root=/dev/mapper/cl-root rd.lvm.vg=cl  quiet\n",
             "root=UUID=new  quiet\n"),
            ("cmdline", "quiet rd.md.uuid=1:2:3:4 rd.md=1 rd.dm.uuid=x rd.luks.uuid=luks-1 rd.luks.name=1=root\n", "quiet\n"),
            # A resume= to a device still here stays.
            ("cmdline", "resume=UUID=old-swap quiet resume=UUID=kept\n", "quiet resume=UUID=kept\n"),
            # Options of the source's root file system would stop the kernel
            # from mounting the new one.
            ("cmdline", "rootflags=subvol=@,compress=zstd ro rootflags=subvolid=256\n", "ro\n"),
            # Arch Linux's encrypt hook.
            ("cmdline", "cryptdevice=UUID=1:cryptroot root=/dev/mapper/cryptroot rw\n", "root=UUID=new rw\n"),
            ("cmdline", "noresume rd.lvm=0 rd.driver.pre=virtio_blk nfsroot=10.0.0.1:/x\n",
             "noresume rd.lvm=0 rd.driver.pre=virtio_blk nfsroot=10.0.0.1:/x\n"),
            ("grub", 'GRUB_CMDLINE_LINUX="crashkernel=auto rd.lvm.lv=cl/root rd.lvm.lv=cl/swap resume=/dev/mapper/cl-swap rhgb"\n',
             'GRUB_CMDLINE_LINUX="crashkernel=auto rhgb"\n'),
            ("grub", "export GRUB_CMDLINE_LINUX_DEFAULT='rd.lvm.lv=cl/root'\nGRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX rd.md.uuid=1\"\n",
             "export GRUB_CMDLINE_LINUX_DEFAULT=''\nGRUB_CMDLINE_LINUX=\"$GRUB_CMDLINE_LINUX\"\n"),
            # Only the kernel argument settings change; a comment stays.
            ("grub", '# GRUB_CMDLINE_LINUX="rd.lvm.lv=cl/root"\nGRUB_DISTRIBUTOR="root=/dev/sda1"\nGRUB_FORCE_PARTUUID=0a1b-01\n',
             f'# GRUB_CMDLINE_LINUX="rd.lvm.lv=cl/root"\nGRUB_DISTRIBUTOR="root=/dev/sda1"\n{NOTE}pinned to the source root partition: GRUB_FORCE_PARTUUID=0a1b-01\n'),
            ("bls", "title root=/dev/sda1\noptions root=/dev/mapper/cl-root ro resume=/dev/mapper/cl-swap\n",
             "title root=/dev/sda1\noptions root=UUID=new ro\n"),
            ("bls", "options $kernelopts $tuned_params\n", "options $kernelopts $tuned_params\n"),
            ("grubenv", "saved_entry=root=/dev/sda1\nkernelopts=root=/dev/mapper/cl-root ro rd.lvm.lv=cl/root \n",
             "saved_entry=root=/dev/sda1\nkernelopts=root=UUID=new ro \n"),
        ]
        with tempfile.TemporaryDirectory() as tmp:
            gone = os.path.join(tmp, "gone")
            with open(gone, "w") as f:
                f.write(self.GONE_ARGS)
            for kind, text, expected in cases:
                with self.subTest(kind=kind, text=text):
                    result = call(UPDATE_TARGET, 'rewrite_kernel_args_text new "$1" "$2"', gone, kind, stdin=text)
                    self.assertEqual((result.stdout, result.stderr), (expected, ""))
                    again = call(UPDATE_TARGET, 'rewrite_kernel_args_text new "$1" "$2"', gone, kind, stdin=expected)
                    self.assertEqual(again.stdout, expected)

    def test_resume_devices(self):
        text = ('GRUB_CMDLINE_LINUX="resume=/dev/mapper/cl-swap quiet"\n'
                "kernelopts=root=/dev/sda1 resume=UUID=a noresume\nresume=LABEL=s\n")
        with tempfile.NamedTemporaryFile("w") as f:
            f.write(text)
            f.flush()
            result = call(UPDATE_TARGET, 'resume_devices "$1"', f.name)
        self.assertEqual(result.stdout, "/dev/mapper/cl-swap\nLABEL=s\nUUID=a\n")

    def test_grubenv_keeps_its_size(self):
        block, uuid = grubenv_block, "5b0c7e1a-3d2f-4c6b-9a8e-1f2d3c4b5a69"
        cases = [
            (block("saved_entry=x", "kernelopts=root=/dev/mapper/cl-root ro rd.lvm.lv=cl/root quiet"),
             block("saved_entry=x", f"kernelopts=root=UUID={uuid} ro quiet"), 0),
            # A longer root= takes room from the padding, while there is some.
            (block("kernelopts=root=/dev/vda1 ro", "x=" + "y" * 900), block(f"kernelopts=root=UUID={uuid} ro", "x=" + "y" * 900), 0),
            (block("kernelopts=root=/dev/vda1 ro", "x=" + "y" * 950), "", 1),
        ]
        for text, expected, status in cases:
            with self.subTest(text=text[:80]):
                result = call(UPDATE_TARGET, 'rewrite_grubenv_text "$1" /dev/null', uuid, stdin=text)
                self.assertEqual((result.returncode, result.stdout), (status, expected))
                if status == 0:
                    self.assertEqual(len(result.stdout.encode()), 1024)
                else:
                    self.assertIn("outgrows 1024 bytes", result.stderr)


class StackedVolumes(unittest.TestCase):
    def test_gone_devices_commented_out(self):
        gone = NOTE + "device gone after the migration: "
        cases = [
            ("crypttab", "# <name> <device> <key> <options>\nluks-1 UUID=1 none discard\ncryptswap /dev/sda3 /dev/urandom swap\n"
             "data UUID=2 /etc/keys/data.key luks\n",
             f"# <name> <device> <key> <options>\n{gone}luks-1 UUID=1 none discard\n{gone}cryptswap /dev/sda3 /dev/urandom swap\n"
             "data UUID=2 /etc/keys/data.key luks\n"),
            ("mdadm", "DEVICE partitions\nARRAY /dev/md/0 metadata=1.2 UUID=a:b:c:d\n   devices=/dev/sda1,/dev/sdb1\n"
             "ARRAY /dev/md1 UUID=e:f:0:1\n  spares=1\nMAILADDR root\n",
             f"DEVICE partitions\n{gone}ARRAY /dev/md/0 metadata=1.2 UUID=a:b:c:d\n{gone}   devices=/dev/sda1,/dev/sdb1\n"
             "ARRAY /dev/md1 UUID=e:f:0:1\n  spares=1\nMAILADDR root\n"),
        ]
        with tempfile.NamedTemporaryFile("w") as f:
            f.write("UUID=1\n/dev/sda3\n/dev/md/0\n")
            f.flush()
            for kind, text, expected in cases:
                with self.subTest(kind=kind):
                    result = call(UPDATE_TARGET, 'comment_out_gone_text "$1" "$2"', kind, f.name, stdin=text)
                    self.assertEqual((result.stdout, result.stderr), (expected, ""))
                    again = call(UPDATE_TARGET, 'comment_out_gone_text "$1" "$2"', kind, f.name, stdin=expected)
                    self.assertEqual(again.stdout, expected)

    def test_selinux(self):
        cases = [
            ("SELINUX=enforcing\nSELINUXTYPE=targeted\n", True),
            ('SELINUX="permissive"\n', True),
            ("# SELINUX=enforcing\nSELINUX=disabled\n", False),
            ("SELINUX=enforcing\nSELINUX=disabled\n", False),
            ("SELINUXTYPE=targeted\n", False),
        ]
        for text, relabel in cases:
            with self.subTest(text=text):
                result = call(UPDATE_TARGET, "selinux_enabled", stdin=text)
                self.assertEqual(result.returncode == 0, relabel)


# A stand-in for findmnt, blkid and lsblk (by the name it is called by),
# answering from the table in $FAKE_DEVICES: lines "MOUNTPOINT DEVICE UUID
# TYPE" (a swap partition has "-" for mount point), the copy's root in
# $FAKE_ROOT. Every UUID of the table is present.
FAKE_TOOL = """\
#!/bin/bash
table=$FAKE_DEVICES
disk() { local d=${1#/dev/}; echo "${d%%[0-9]*}"; }
case ${0##*/}:$1 in
  findmnt:*) awk -v root="$FAKE_ROOT" '$1 != "-" { print ($1 == "/" ? root : root $1), $2 }' "$table" ;;
  blkid:-s) awk -v dev="${@: -1}" -v col="$2" '$2 == dev { print (col == "UUID" ? $3 : $4); found = 1 } END { exit !found * 2 }' "$table" ;;
  blkid:-t) awk -v field="$2" '"UUID=" $3 == field { found = 1 } END { exit !found * 2 }' "$table" ;;
  lsblk:*) if [[ $* == *PKNAME* ]]; then disk "${@: -1}"; else
      while read -r mount dev uuid type; do
        [[ $(disk "$dev") != "${*: -1}" && /dev/$(disk "$dev") != "${*: -1}" ]] || echo "$type $uuid"
      done <"$table"; fi ;;
  *) exit 99 ;;
esac
"""

GONE_NOTE = NOTE + "device gone after the migration: "

# Each copied system: its files as it ships them, the file systems made for
# it on the destination (mount point, device, UUID, type), the swap
# partitions made for it, and the files that change or are made.
SYSTEMS = [
    dict(
        # RHEL 9.3 installed on LVM (anaconda's defaults), an operator's xfs
        # data file system; on the destination / and /data are ext4.
        name="rhel9-lvm",
        files={
            "etc/fstab": textwrap.dedent("""\
                #
                # /etc/fstab
                # Created by anaconda on Tue Mar 12 10:00:00 2024
                #
                /dev/mapper/rhel-root   /                       xfs     defaults        0 0
                UUID=6c1e2f0a-1d2b-4c3d-9e8f-0a1b2c3d4e5f /boot                   xfs     defaults        0 0
                /dev/mapper/rhel-home   /home                   xfs     defaults        0 0
                /dev/mapper/rhel-swap   none                    swap    defaults        0 0
                UUID=8e0d1c2b-3a4f-4e5d-8c7b-6a5f4e3d2c1b /data xfs inode64,logbsize=256k,noatime,nofail,x-systemd.device-timeout=30 0 0
                """),
            "etc/default/grub": textwrap.dedent("""\
                GRUB_TIMEOUT=5
                GRUB_DISTRIBUTOR="$(sed 's, release .*$,,g' /etc/system-release)"
                GRUB_DEFAULT=saved
                GRUB_DISABLE_SUBMENU=true
                GRUB_TERMINAL_OUTPUT="console"
                GRUB_CMDLINE_LINUX="crashkernel=1G-4G:192M,4G-64G:256M,64G-:512M resume=/dev/mapper/rhel-swap rd.lvm.lv=rhel/root rd.lvm.lv=rhel/swap rhgb quiet"
                GRUB_DISABLE_RECOVERY="true"
                GRUB_ENABLE_BLSCFG=true
                """),
            "boot/loader/entries/2c1b8e7d-5.14.0-362.8.1.el9_3.x86_64.conf": textwrap.dedent("""\
                title Red Hat Enterprise Linux (5.14.0-362.8.1.el9_3.x86_64) 9.3 (Plow)
                version 5.14.0-362.8.1.el9_3.x86_64
                linux /vmlinuz-5.14.0-362.8.1.el9_3.x86_64
                initrd /initramfs-5.14.0-362.8.1.el9_3.x86_64.img $tuned_initrd
                options root=/dev/mapper/rhel-root ro crashkernel=1G-4G:192M,4G-64G:256M,64G-:512M resume=/dev/mapper/rhel-swap rd.lvm.lv=rhel/root rd.lvm.lv=rhel/swap rhgb quiet
                grub_users $grub_users
                grub_arg --unrestricted
                grub_class rhel
                """),
            "etc/kernel/cmdline": "root=/dev/mapper/rhel-root ro crashkernel=1G-4G:192M,4G-64G:256M,64G-:512M "
                                  "resume=/dev/mapper/rhel-swap rd.lvm.lv=rhel/root rd.lvm.lv=rhel/swap rhgb quiet\n",
            "etc/selinux/config": textwrap.dedent("""\
                # This file controls the state of SELinux on the system.
                SELINUX=enforcing
                SELINUXTYPE=targeted
                """),
        },
        mounts=[("/", "/dev/vda2", "new-root", "ext4"), ("/boot", "/dev/vda1", "new-boot", "xfs"),
                ("/home", "/dev/vdb1", "new-home", "xfs"), ("/data", "/dev/vdc1", "new-data", "ext4")],
        swaps=[("/dev/vda3", "new-swap")],
        changed={
            "etc/fstab": textwrap.dedent("""\
                #
                # /etc/fstab
                # Created by anaconda on Tue Mar 12 10:00:00 2024
                #
                UUID=new-root   /                       ext4     defaults        0 0
                UUID=new-boot /boot                   xfs     defaults        0 0
                UUID=new-home   /home                   xfs     defaults        0 0
                UUID=new-swap   none                    swap    defaults        0 0
                UUID=new-data /data ext4 noatime,nofail,x-systemd.device-timeout=30 0 0
                """),
            "etc/default/grub": textwrap.dedent("""\
                GRUB_TIMEOUT=5
                GRUB_DISTRIBUTOR="$(sed 's, release .*$,,g' /etc/system-release)"
                GRUB_DEFAULT=saved
                GRUB_DISABLE_SUBMENU=true
                GRUB_TERMINAL_OUTPUT="console"
                GRUB_CMDLINE_LINUX="crashkernel=1G-4G:192M,4G-64G:256M,64G-:512M rhgb quiet"
                GRUB_DISABLE_RECOVERY="true"
                GRUB_ENABLE_BLSCFG=true
                """),
            "boot/loader/entries/2c1b8e7d-5.14.0-362.8.1.el9_3.x86_64.conf": textwrap.dedent("""\
                title Red Hat Enterprise Linux (5.14.0-362.8.1.el9_3.x86_64) 9.3 (Plow)
                version 5.14.0-362.8.1.el9_3.x86_64
                linux /vmlinuz-5.14.0-362.8.1.el9_3.x86_64
                initrd /initramfs-5.14.0-362.8.1.el9_3.x86_64.img $tuned_initrd
                options root=UUID=new-root ro crashkernel=1G-4G:192M,4G-64G:256M,64G-:512M rhgb quiet
                grub_users $grub_users
                grub_arg --unrestricted
                grub_class rhel
                """),
            "etc/kernel/cmdline": "root=UUID=new-root ro crashkernel=1G-4G:192M,4G-64G:256M,64G-:512M rhgb quiet\n",
            ".autorelabel": "",
        },
    ),
    dict(
        # RHEL 8.9 on LVM: the BLS entries read their arguments from the grub
        # environment block; no swap partition on the destination.
        name="rhel8-grubenv",
        files={
            "etc/fstab": textwrap.dedent("""\
                /dev/mapper/rhel-root   /                       xfs     defaults        0 0
                UUID=1f2e3d4c-5b6a-4798-8a9b-0c1d2e3f4a5b /boot                   xfs     defaults        0 0
                /dev/mapper/rhel-swap   swap                    swap    defaults        0 0
                """),
            "boot/grub2/grubenv": GRUBENV_RHEL8,
            "boot/loader/entries/9a8b7c6d-4.18.0-513.5.1.el8_9.x86_64.conf": textwrap.dedent("""\
                title Red Hat Enterprise Linux (4.18.0-513.5.1.el8_9.x86_64) 8.9 (Ootpa)
                version 4.18.0-513.5.1.el8_9.x86_64
                linux /vmlinuz-4.18.0-513.5.1.el8_9.x86_64
                initrd /initramfs-4.18.0-513.5.1.el8_9.x86_64.img $tuned_initrd
                options $kernelopts $tuned_params
                id rhel-20231108000000-4.18.0-513.5.1.el8_9.x86_64
                grub_users $grub_users
                grub_arg --unrestricted
                grub_class kernel
                """),
            "etc/selinux/config": "SELINUX=permissive\nSELINUXTYPE=targeted\n",
        },
        mounts=[("/", "/dev/vda2", "new-root", "xfs"), ("/boot", "/dev/vda1", "new-boot", "xfs")],
        swaps=[],
        changed={
            "etc/fstab": textwrap.dedent(f"""\
                UUID=new-root   /                       xfs     defaults        0 0
                UUID=new-boot /boot                   xfs     defaults        0 0
                {GONE_NOTE}/dev/mapper/rhel-swap   swap                    swap    defaults        0 0
                """),
            "boot/grub2/grubenv": GRUBENV_RHEL8_REWRITTEN,
            ".autorelabel": "",
        },
    ),
    dict(
        # Ubuntu 22.04 cloud image: root pinned by PARTUUID in grub.d, an
        # EFI system partition (made anew on the destination too).
        name="ubuntu2204-cloud",
        files={
            "etc/fstab": "LABEL=cloudimg-rootfs\t/\t ext4\tdiscard,errors=remount-ro\t0 1\n"
                         "LABEL=UEFI\t/boot/efi\tvfat\tumask=0077\t0 1\n",
            "etc/default/grub": UBUNTU_GRUB_DEFAULTS,
            "etc/default/grub.d/40-force-partuuid.cfg": textwrap.dedent("""\
                # Force the kernel to boot from the root partition by its PARTUUID
                # CLOUD_IMG: This file was created/modified by the Cloud Image build process
                GRUB_FORCE_PARTUUID=5f2d1c3b-01
                """),
            "etc/default/grub.d/50-cloudimg-settings.cfg": textwrap.dedent("""\
                # Cloud Image specific Grub settings for Generic Cloud Images
                # CLOUD_IMG: This file was created/modified by the Cloud Image build process

                # Set the recordfail timeout
                GRUB_RECORDFAIL_TIMEOUT=0

                # Do not wait on grub prompt
                GRUB_TIMEOUT=0

                # Set the default commandline
                GRUB_CMDLINE_LINUX_DEFAULT="console=tty1 console=ttyS0"

                # Set the grub console type
                GRUB_TERMINAL=console
                """),
        },
        mounts=[("/", "/dev/vda1", "new-root", "ext4"), ("/boot/efi", "/dev/vda15", "7A3B-91C2", "vfat")],
        swaps=[],
        changed={
            "etc/fstab": "UUID=new-root\t/\t ext4\tdiscard,errors=remount-ro\t0 1\n"
                         "UUID=7A3B-91C2\t/boot/efi\tvfat\tumask=0077,nofail\t0 1\n",
            "etc/default/grub.d/40-force-partuuid.cfg": textwrap.dedent(f"""\
                # Force the kernel to boot from the root partition by its PARTUUID
                # CLOUD_IMG: This file was created/modified by the Cloud Image build process
                {NOTE}pinned to the source root partition: GRUB_FORCE_PARTUUID=5f2d1c3b-01
                """),
        },
    ),
    dict(
        # openSUSE Leap 15.5 on btrfs with its subvolumes, root flags an
        # operator set; the destination has / (ext4) and /home (xfs) and a
        # swap partition, no EFI system partition.
        name="opensuse155-btrfs",
        files={
            "etc/fstab": textwrap.dedent("""\
                UUID=4b6f2c1e-9d8a-4e3b-a2c1-0f9e8d7c6b5a  /                       btrfs  defaults                      0  0
                UUID=4b6f2c1e-9d8a-4e3b-a2c1-0f9e8d7c6b5a  /var                    btrfs  subvol=/@/var                 0  0
                UUID=4b6f2c1e-9d8a-4e3b-a2c1-0f9e8d7c6b5a  /usr/local              btrfs  subvol=/@/usr/local           0  0
                UUID=4b6f2c1e-9d8a-4e3b-a2c1-0f9e8d7c6b5a  /home                   btrfs  subvol=/@/home,compress=zstd  0  0
                UUID=4b6f2c1e-9d8a-4e3b-a2c1-0f9e8d7c6b5a  /boot/grub2/i386-pc     btrfs  subvol=/@/boot/grub2/i386-pc  0  0
                UUID=4b6f2c1e-9d8a-4e3b-a2c1-0f9e8d7c6b5a  /.snapshots             btrfs  subvol=/@/.snapshots          0  0
                UUID=0c9d8e7f-6a5b-4c3d-2e1f-0a9b8c7d6e5f  swap                    swap   defaults                      0  0
                UUID=1A2B-3C4D                             /boot/efi               vfat   utf8                          0  2
                """),
            "etc/default/grub": textwrap.dedent("""\
                # If you change this file, run 'grub2-mkconfig -o /boot/grub2/grub.cfg' afterwards to update
                GRUB_DISTRIBUTOR=
                GRUB_DEFAULT=saved
                GRUB_TIMEOUT=8
                GRUB_CMDLINE_LINUX_DEFAULT="splash=silent resume=/dev/disk/by-uuid/0c9d8e7f-6a5b-4c3d-2e1f-0a9b8c7d6e5f mitigations=auto quiet security=apparmor"
                GRUB_CMDLINE_LINUX="rootflags=subvol=@,noatime"
                GRUB_TERMINAL="gfxterm"
                """),
        },
        mounts=[("/", "/dev/vda2", "new-root", "ext4"), ("/home", "/dev/vdb1", "new-home", "xfs")],
        swaps=[("/dev/vda3", "new-swap")],
        changed={
            "etc/fstab": textwrap.dedent(f"""\
                UUID=new-root  /                       ext4  defaults                      0  0
                {NOTE}subvolume of the source root, copied with /: UUID=4b6f2c1e-9d8a-4e3b-a2c1-0f9e8d7c6b5a  /var                    btrfs  subvol=/@/var                 0  0
                {NOTE}subvolume of the source root, copied with /: UUID=4b6f2c1e-9d8a-4e3b-a2c1-0f9e8d7c6b5a  /usr/local              btrfs  subvol=/@/usr/local           0  0
                UUID=new-home  /home                   xfs  defaults  0  0
                {NOTE}subvolume of the source root, copied with /: UUID=4b6f2c1e-9d8a-4e3b-a2c1-0f9e8d7c6b5a  /boot/grub2/i386-pc     btrfs  subvol=/@/boot/grub2/i386-pc  0  0
                {NOTE}subvolume of the source root, copied with /: UUID=4b6f2c1e-9d8a-4e3b-a2c1-0f9e8d7c6b5a  /.snapshots             btrfs  subvol=/@/.snapshots          0  0
                UUID=new-swap  swap                    swap   defaults                      0  0
                {GONE_NOTE}UUID=1A2B-3C4D                             /boot/efi               vfat   utf8                          0  2
                """),
            "etc/default/grub": textwrap.dedent("""\
                # If you change this file, run 'grub2-mkconfig -o /boot/grub2/grub.cfg' afterwards to update
                GRUB_DISTRIBUTOR=
                GRUB_DEFAULT=saved
                GRUB_TIMEOUT=8
                GRUB_CMDLINE_LINUX_DEFAULT="splash=silent mitigations=auto quiet security=apparmor"
                GRUB_CMDLINE_LINUX=""
                GRUB_TERMINAL="gfxterm"
                """),
        },
    ),
    dict(
        # Debian 12 with its root on a RAID1 array (the installer's
        # mdadm.conf); the array is one partition on the destination.
        name="debian12-raid1",
        files={
            "etc/fstab": "# / was on /dev/md0 during installation\n"
                         "UUID=9f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a /               ext4    errors=remount-ro 0       1\n",
            "etc/mdadm/mdadm.conf": DEBIAN_MDADM_CONF,
            "etc/default/grub": DEBIAN_GRUB_DEFAULTS,
        },
        mounts=[("/", "/dev/vda1", "new-root", "ext4")],
        swaps=[],
        changed={
            "etc/fstab": "# / was on /dev/md0 during installation\n"
                         "UUID=new-root /               ext4    errors=remount-ro 0       1\n",
            "etc/mdadm/mdadm.conf": DEBIAN_MDADM_CONF.replace(
                "\nARRAY /dev/md/0  metadata", "\n" + GONE_NOTE + "ARRAY /dev/md/0  metadata"),
        },
    ),
    dict(
        # RHEL 9.3 with its root in LUKS (anaconda's "encrypt my data").
        name="rhel9-luks",
        files={
            "etc/fstab": textwrap.dedent("""\
                /dev/mapper/luks-2d9c8b7a-6f5e-4d3c-b2a1-0e9f8d7c6b5a /                       xfs     defaults,x-systemd.device-timeout=0 0 0
                UUID=3e4f5a6b-7c8d-4e9f-a0b1-c2d3e4f5a6b7 /boot                   xfs     defaults        0 0
                """),
            "etc/crypttab": "luks-2d9c8b7a-6f5e-4d3c-b2a1-0e9f8d7c6b5a UUID=2d9c8b7a-6f5e-4d3c-b2a1-0e9f8d7c6b5a none discard\n",
            "etc/default/grub": 'GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX="crashkernel=1G-4G:192M,4G-64G:256M,64G-:512M '
                                'rd.luks.uuid=luks-2d9c8b7a-6f5e-4d3c-b2a1-0e9f8d7c6b5a rhgb quiet"\nGRUB_ENABLE_BLSCFG=true\n',
            "etc/selinux/config": "SELINUX=disabled\n",
        },
        mounts=[("/", "/dev/vda2", "new-root", "xfs"), ("/boot", "/dev/vda1", "new-boot", "xfs")],
        swaps=[],
        changed={
            "etc/fstab": textwrap.dedent("""\
                UUID=new-root /                       xfs     defaults,x-systemd.device-timeout=0 0 0
                UUID=new-boot /boot                   xfs     defaults        0 0
                """),
            "etc/crypttab": f"{GONE_NOTE}luks-2d9c8b7a-6f5e-4d3c-b2a1-0e9f8d7c6b5a UUID=2d9c8b7a-6f5e-4d3c-b2a1-0e9f8d7c6b5a none discard\n",
            "etc/default/grub": 'GRUB_TIMEOUT=5\nGRUB_CMDLINE_LINUX="crashkernel=1G-4G:192M,4G-64G:256M,64G-:512M '
                                'rhgb quiet"\nGRUB_ENABLE_BLSCFG=true\n',
        },
    ),
    dict(
        # Debian 12 as its installer leaves it (one ext4 root, swap); the
        # destination makes no swap: only UUIDs change, the gone swap is
        # commented out, the grub defaults stay as they are.
        name="debian12-plain",
        files={
            "etc/fstab": DEBIAN_FSTAB,
            "etc/default/grub": DEBIAN_GRUB_DEFAULTS,
        },
        mounts=[("/", "/dev/vda1", "new-root", "ext4")],
        swaps=[],
        changed={
            "etc/fstab": DEBIAN_FSTAB_REWRITTEN,
        },
    ),
]


class CopiedSystems(unittest.TestCase):
    """The boot files of whole copied systems, rewritten with findmnt, blkid
    and lsblk answering from each system's table."""

    def test_boot_files(self):
        for system in SYSTEMS:
            with self.subTest(system=system["name"]):
                self.check(system)

    def check(self, system):
        with tempfile.TemporaryDirectory() as tmp:
            root = os.path.join(tmp, "mnt", "sysdisk")
            for name, text in system["files"].items():
                os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
                with open(os.path.join(root, name), "w") as f:
                    f.write(text)
            bin_dir, work = os.path.join(tmp, "bin"), os.path.join(tmp, "work")
            os.makedirs(bin_dir)
            os.makedirs(work)
            for tool in ("findmnt", "blkid", "lsblk"):
                with open(os.path.join(bin_dir, tool), "w") as f:
                    f.write(FAKE_TOOL)
                os.chmod(os.path.join(bin_dir, tool), 0o755)
            table = os.path.join(tmp, "devices")
            with open(table, "w") as f:
                for row in system["mounts"] + [("-", device, uuid, "swap") for device, uuid in system["swaps"]]:
                    f.write(" ".join(row) + "\n")
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"], FAKE_DEVICES=table, FAKE_ROOT=root)
            snippet = 'root=$1 work=$2; update_fstab; update_kernel_args; update_stacked_volumes; request_relabel'
            expected = dict(system["files"], **system["changed"])
            # A second run changes nothing more.
            for run in ("first", "second"):
                result = call(UPDATE_TARGET, snippet, root, work, env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.tree(root), expected, run)

    @staticmethod
    def tree(root):
        files = {}
        for dirpath, _, names in os.walk(root):
            for name in names:
                path = os.path.join(dirpath, name)
                with open(path) as f:
                    files[os.path.relpath(path, root)] = f.read()
        return files


RHEL9_GRUB_DEFAULTS = textwrap.dedent("""\
    GRUB_TIMEOUT=5
    GRUB_DEFAULT=saved
    GRUB_CMDLINE_LINUX="crashkernel=1G-4G:192M,4G-64G:256M,64G-:512M rhgb quiet"
    GRUB_DISABLE_RECOVERY="true"
    GRUB_ENABLE_BLSCFG=true""")  # and no line end after the last line


class GrubConfig(unittest.TestCase):
    """The regeneration of grub.cfg, with mount, umount and chroot logging
    what they are asked instead of doing it."""

    def test_blscfg_off_for_the_archive_grub(self):
        without = RHEL9_GRUB_DEFAULTS + ("\n# Set for this regeneration only: the installed grub has no blscfg.\n"
                                         "GRUB_ENABLE_BLSCFG=false\n")
        cases = [
            # family, defaults, modules from the archive, defaults grub-mkconfig reads (None: the copy's own)
            ("CentOS", RHEL9_GRUB_DEFAULTS, "yes", without),
            ("CentOS", RHEL9_GRUB_DEFAULTS, "no", None),
            ("CentOS", "GRUB_ENABLE_BLSCFG=\"true\"\n", "yes",
             "GRUB_ENABLE_BLSCFG=\"true\"\n# Set for this regeneration only: the installed grub has no blscfg.\n"
             "GRUB_ENABLE_BLSCFG=false\n"),
            ("CentOS", "GRUB_ENABLE_BLSCFG=true\nGRUB_ENABLE_BLSCFG=false\n", "yes", None),
            ("CentOS", "#GRUB_ENABLE_BLSCFG=true\n", "yes", None),
            ("Debian", DEBIAN_GRUB_DEFAULTS, "yes", None),
        ]
        for family, defaults, archive, read in cases:
            with self.subTest(family=family, defaults=defaults[-40:], archive=archive):
                self.assertEqual(self.regenerate(family, defaults, archive), (defaults, read))

    def regenerate(self, family, defaults, archive):
        """Returns the copy's defaults after the run and the text bound over
        them while grub-mkconfig ran (None when nothing was)."""
        with tempfile.TemporaryDirectory() as tmp:
            root, bin_dir, work = (os.path.join(tmp, name) for name in ("sysdisk", "bin", "work"))
            for directory in ("etc/default", "usr/sbin", "boot/grub2", "boot/grub"):
                os.makedirs(os.path.join(root, directory))
            os.makedirs(bin_dir)
            os.makedirs(work)
            with open(os.path.join(root, "etc/default/grub"), "w") as f:
                f.write(defaults)
            tool = os.path.join(root, "usr/sbin", "grub2-mkconfig" if family == "CentOS" else "grub-mkconfig")
            log = os.path.join(tmp, "log")
            fakes = {
                "mount": f'echo "mount $*" >>{log}; cp "$2" {tmp}/bound',
                "umount": f'echo "umount $*" >>{log}',
                "chroot": f'echo "chroot" >>{log}; echo menuentry >"$1${{@: -1}}"',
                tool: "exit 1",
            }
            for name, body in fakes.items():
                path = os.path.join(bin_dir, name) if "/" not in name else name
                with open(path, "w") as f:
                    f.write("#!/bin/bash\n" + body + "\n")
                os.chmod(path, 0o755)
            env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
            installed_in = "grub2" if family == "CentOS" else "grub"
            snippet = (f'root=$1 work=$2 family=$3 archive_modules=$4 installed_in={installed_in} bound_defaults=; '
                       'trap unbind_defaults EXIT; write_config')
            result = call(INSTALL_GRUB, snippet, root, work, family, archive, env=env)
            self.assertEqual(result.returncode, 0, result.stderr)
            with open(log) as f:
                calls = f.read()
            with open(os.path.join(root, "etc/default/grub")) as f:
                after = f.read()
            if calls == "chroot\n":
                return after, None
            target = os.path.join(root, "etc/default/grub")
            self.assertEqual(calls, f"mount --bind {work}/grub-defaults {target}\nchroot\numount {target}\n")
            with open(os.path.join(tmp, "bound")) as f:
                return after, f.read()


NETPLAN = textwrap.dedent("""\
    network:
      version: 2
      ethernets:
        eth0:
          match:
            macaddress: fa:16:3e:00:00:01
          set-name: eth0
          dhcp4: true
        eth1:
          match:
            driver: virtio_net
            macaddress: "fa:16:3e:00:00:02"
          set-name: eth1
          addresses: [10.0.0.5/24]
        bond0:
          interfaces: [eth0]
    """)

NETPLAN_UNPINNED = textwrap.dedent(f"""\
    network:
      version: 2
      ethernets:
        eth0:
    {NOTE}pinned to the source hardware:       match:
    {NOTE}pinned to the source hardware:         macaddress: fa:16:3e:00:00:01
    {NOTE}pinned to the source hardware:       set-name: eth0
          dhcp4: true
        eth1:
          match:
            driver: virtio_net
    {NOTE}pinned to the source hardware:         macaddress: "fa:16:3e:00:00:02"
          set-name: eth1
          addresses: [10.0.0.5/24]
        bond0:
          interfaces: [eth0]
    """)


class Network(unittest.TestCase):
    def test_pinned_lines_commented_out(self):
        pinned = NOTE + "pinned to the source hardware: "
        cases = [
            ("ifcfg", 'DEVICE=eth0\nHWADDR="52:54:00:12:34:56"\nMACADDR=52:54:00:12:34:57\nBOOTPROTO=dhcp\n# HWADDR=old\n',
             f'DEVICE=eth0\n{pinned}HWADDR="52:54:00:12:34:56"\n{pinned}MACADDR=52:54:00:12:34:57\nBOOTPROTO=dhcp\n# HWADDR=old\n'),
            ("nm", "[ethernet]\nmac-address=52:54:00:12:34:56\nmtu=1500\n",
             f"[ethernet]\n{pinned}mac-address=52:54:00:12:34:56\nmtu=1500\n"),
            ("udev", '# generated\nSUBSYSTEM=="net", ATTR{address}=="52:54:00:12:34:56", NAME="eth0"\nSUBSYSTEM=="block", RUN+="x"\n',
             f'# generated\n{pinned}SUBSYSTEM=="net", ATTR{{address}}=="52:54:00:12:34:56", NAME="eth0"\nSUBSYSTEM=="block", RUN+="x"\n'),
            ("netplan", NETPLAN, NETPLAN_UNPINNED),
        ]
        for kind, text, expected in cases:
            with self.subTest(kind=kind):
                result = call(UPDATE_TARGET, 'unpin_network_text "$1"', kind, stdin=text)
                self.assertEqual((result.stdout, result.stderr), (expected, ""))
                again = call(UPDATE_TARGET, 'unpin_network_text "$1"', kind, stdin=result.stdout)
                self.assertEqual(again.stdout, expected)

    def test_tree(self):
        """Files of a copied system: only the pinned ones change; systemd
        files matching an address are set aside; modes are kept."""
        files = {
            "etc/sysconfig/network-scripts/ifcfg-eth0": ("DEVICE=eth0\nHWADDR=52:54:00:12:34:56\n", 0o644),
            "etc/sysconfig/network-scripts/ifcfg-lo": ("DEVICE=lo\n", 0o644),
            "etc/NetworkManager/system-connections/eth0.nmconnection": ("[ethernet]\nmac-address=52:54:00:12:34:56\n", 0o600),
            "etc/systemd/network/10-eth0.link": ("[Match]\nMACAddress=52:54:00:12:34:56\n[Link]\nName=eth0\n", 0o644),
            "etc/systemd/network/20-dhcp.network": ("[Match]\nName=e*\n[Network]\nDHCP=yes\n", 0o644),
        }
        with tempfile.TemporaryDirectory() as root:
            for name, (text, mode) in files.items():
                path = os.path.join(root, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, mode)
            result = call(UPDATE_TARGET, 'root=$1 unpin_network', root)
            self.assertEqual((result.returncode, result.stderr), (0, ""))
            after = {}
            for dirpath, _, names in os.walk(root):
                for name in names:
                    path = os.path.join(dirpath, name)
                    with open(path) as f:
                        after[os.path.relpath(path, root)] = (f.read(), os.stat(path).st_mode & 0o777)
        pinned = NOTE + "pinned to the source hardware: "
        self.assertEqual(after, {
            "etc/sysconfig/network-scripts/ifcfg-eth0": (f"DEVICE=eth0\n{pinned}HWADDR=52:54:00:12:34:56\n", 0o644),
            "etc/sysconfig/network-scripts/ifcfg-lo": ("DEVICE=lo\n", 0o644),
            "etc/NetworkManager/system-connections/eth0.nmconnection":
                (f"[ethernet]\n{pinned}mac-address=52:54:00:12:34:56\n", 0o600),
            "etc/systemd/network/10-eth0.link.corvane-source-hardware":
                ("[Match]\nMACAddress=52:54:00:12:34:56\n[Link]\nName=eth0\n", 0o644),
            "etc/systemd/network/20-dhcp.network": ("[Match]\nName=e*\n[Network]\nDHCP=yes\n", 0o644),
        })


class Drivers(unittest.TestCase):
    def test_loadable_modules(self):
        with tempfile.TemporaryDirectory() as tree:
            with open(os.path.join(tree, "modules.dep"), "w") as f:
                f.write("kernel/drivers/block/virtio_blk.ko.xz: kernel/drivers/virtio/virtio.ko.xz\n"
                        "kernel/drivers/scsi/virtio_scsi.ko:\n"
                        "kernel/drivers/nvme/host/nvme-core.ko.zst:\n")
            result = call(UPDATE_TARGET, 'loadable_modules "$1" virtio_blk virtio_scsi virtio_pci nvme', tree)
            self.assertEqual((result.returncode, result.stdout), (0, "virtio_blk\nvirtio_scsi\n"))

    def test_initramfs_rebuilt_by_the_copys_own_tool(self):
        """Each family's copy rebuilds its initramfs with the tool it has,
        under the image name its boot loader entries load; a Debian copy on
        dracut (no update-initramfs) takes the dracut path."""
        version = "5.10.0-26-amd64"
        drivers = 'add_drivers+=" virtio_blk virtio_scsi "\n'
        cases = [
            ("Debian", ["usr/sbin/update-initramfs"], "update-initramfs -u -k all\n",
             {"etc/initramfs-tools/modules": "# old\nvirtio_blk\nvirtio_scsi\n"}),
            ("Debian", ["usr/bin/dracut"], f"dracut -f --add-drivers virtio_blk virtio_scsi /boot/initrd.img-{version} {version}\n",
             {"etc/dracut.conf.d/90-corvane-agent-disks.conf": drivers}),
            ("CentOS", ["usr/bin/dracut"], f"dracut -f --add-drivers virtio_blk virtio_scsi /boot/initramfs-{version}.img {version}\n",
             {"etc/dracut.conf.d/90-corvane-agent-disks.conf": drivers}),
            ("opensuse", ["usr/bin/dracut"], f"dracut -f --add-drivers virtio_blk virtio_scsi /boot/initrd-{version} {version}\n",
             {"etc/dracut.conf.d/90-corvane-agent-disks.conf": drivers}),
        ]
        for family, tools, commands, files in cases:
            with self.subTest(family=family, tools=tools), tempfile.TemporaryDirectory() as tree:
                root, work = os.path.join(tree, "root"), os.path.join(tree, "work")
                os.makedirs(work)
                modules = os.path.join(root, "lib", "modules", version)
                os.makedirs(modules)
                with open(os.path.join(modules, "modules.dep"), "w") as f:
                    f.write("kernel/drivers/block/virtio_blk.ko.xz:\nkernel/drivers/scsi/virtio_scsi.ko.xz:\n")
                os.makedirs(os.path.join(root, "boot"))
                open(os.path.join(root, "boot", f"vmlinuz-{version}"), "w").close()
                os.makedirs(os.path.join(root, "etc", "initramfs-tools"))
                with open(os.path.join(root, "etc", "initramfs-tools", "modules"), "w") as f:
                    f.write("# old\n")
                for tool in tools:
                    path = os.path.join(root, tool)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    with open(path, "w") as f:
                        f.write("#!/bin/sh\n")
                    os.chmod(path, 0o755)
                result = call(UPDATE_TARGET, 'in_copy() { shift; echo "$*"; }; root=$1 work=$2 family=$3; '
                              'update_initramfs', root, work, family)
                self.assertEqual((result.returncode, result.stdout), (0, commands), result.stderr)
                for name, text in files.items():
                    with open(os.path.join(root, name)) as f:
                        self.assertEqual(f.read(), text, name)

    def test_initramfs_without_a_tool(self):
        with tempfile.TemporaryDirectory() as tree:
            modules = os.path.join(tree, "lib", "modules", "6.1.0-13-amd64")
            os.makedirs(modules)
            open(os.path.join(modules, "modules.dep"), "w").close()
            result = call(UPDATE_TARGET, 'root=$1 work=$1 family=Debian; update_initramfs', tree)
            self.assertNotEqual(result.returncode, 0)
            self.assertIn("neither update-initramfs nor dracut", result.stderr)


if __name__ == "__main__":
    unittest.main()
