#!/usr/bin/env python3
"""Fidelity corpus: a tree with one of each kind of file, and a strict compare.

  corpus.py make DIR        fill DIR (an existing, empty directory) with the corpus
  corpus.py mutate DIR      change DIR the way a live server does between two
                            passes: break hard links, make new ones, grow, shrink,
                            rewrite flagged files, change ACLs and attributes
  corpus.py snapshot DIR    print a listing of every attribute of DIR's tree (JSON)
  corpus.py compare A B     compare two trees or two snapshot files (or one of
                            each); prints every difference, exits 1 on any

A snapshot holds, per path: type, mode, owner, size, modification time, device
numbers, symlink target, the link group (the other names of the same inode
inside the tree, and the link count), allocated bytes, a digest of the content
that does not depend on where the holes are, every extended attribute (ACLs,
file capabilities, user.*, trusted.*, security.*) and the inode flags that
lsattr shows. Taking the snapshot on each side and comparing the files lets a
remote tree (a booted copy) be compared with its source.

Run as root: devices, trusted.* attributes, capabilities and inode flags need it.
Needs acl, attr, libcap2-bin and e2fsprogs (setfacl, setfattr, setcap, chattr).
"""

import errno
import fcntl
import hashlib
import json
import os
import socket
import stat
import struct
import subprocess
import sys

GIB = 1024**3
# Inode flags compared (lsattr letters). Flags that only describe how a file
# system stores the inode (extents, indexed directory, inline data) are left out.
FLAG_LETTERS = {
    0x00000001: "s", 0x00000002: "u", 0x00000004: "c", 0x00000008: "S",
    0x00000010: "i", 0x00000020: "a", 0x00000040: "d", 0x00000080: "A",
    0x00004000: "j", 0x00008000: "t", 0x00010000: "D", 0x00020000: "T",
    0x00800000: "C",
}
FS_IOC_GETFLAGS = 0x80086601
CHUNK = 64 * 1024
ALLOC_SLACK = 256 * 1024  # a copy may allocate this much more than its source


def run(*args):
    subprocess.run(list(args), check=True)


def write(path, data, mode=0o644):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def make_sparse(path, size, pieces):
    """A file of apparent size `size` whose only data are `pieces` {offset: bytes}."""
    with open(path, "wb") as f:
        for off, data in sorted(pieces.items()):
            f.seek(off)
            f.write(data)
        f.truncate(size)


def make(root, big_hole=100 * GIB, lastlog_size=546 * 10**9):
    os.makedirs(root, exist_ok=True)
    j = lambda *p: os.path.join(root, *p)
    for d in ("links/a", "links/b/deep", "sparse", "acl/shared", "xattr", "flags",
              "special", "names", "var/log"):
        os.makedirs(j(d), exist_ok=True)

    # Hard links: a group of 11 names across three directories, a pair that a
    # later pass breaks, and a group of three on the same directory.
    write(j("links/a/eleven"), b"one inode, eleven names\n" * 100)
    for i in range(1, 6):
        os.link(j("links/a/eleven"), j("links/a", f"eleven.{i}"))
        os.link(j("links/a/eleven"), j("links/b/deep", f"eleven.{i}"))
    write(j("links/a/pair"), b"pair content, first version\n" * 1000)
    os.link(j("links/a/pair"), j("links/b/pair"))
    write(j("links/b/triple"), os.urandom(200 * 1024))
    os.link(j("links/b/triple"), j("links/b/triple.1"))
    os.link(j("links/b/triple"), j("links/b/triple.2"))
    write(j("links/a/single"), b"alone for now\n")
    write(j("links/b/other"), b"another file\n" * 50)

    # Sparse files: a 100 GB hole between two pieces of data, a disk image with
    # a hole in the middle, and lastlog/faillog indexed by a directory-service UID.
    make_sparse(j("sparse/hole-100g"), big_hole + 8192,
                {0: b"head" * 1024, big_hole: b"tail" * 2048})
    make_sparse(j("sparse/vm.img"), 64 * 1024**2,
                {0: os.urandom(512 * 1024), 63 * 1024**2: os.urandom(1024**2)})
    uid = 1_869_600_000
    make_sparse(j("var/log/lastlog"), lastlog_size,
                {0: struct.pack("<i32s256s", 1_700_000_000, b"pts/0", b"10.0.0.9"),
                 lastlog_size - 292: struct.pack("<i32s256s", 1_700_000_100, b"pts/1",
                                                 b"admin.example")})
    os.chown(j("var/log/lastlog"), 0, 43)
    os.chmod(j("var/log/lastlog"), 0o664)
    make_sparse(j("var/log/faillog"), uid * 32 // 1000 * 1000 + 32,
                {0: b"\x01" * 32})
    os.chmod(j("var/log/faillog"), 0o600)
    write(j("sparse/zeros-inside"), b"x" * 4096 + bytes(1024 * 1024) + b"y" * 4096)

    # ACLs: a mask narrower than the named entries, default ACLs on directories.
    write(j("acl/report"), b"acl file\n", 0o640)
    run("setfacl", "-m", "u:1001:rw-,g:1002:rwx,m::r--", j("acl/report"))
    run("setfacl", "-m", "u:1003:rwx,d:u:1003:rwx,d:g:1002:r-x,d:m::rwx", j("acl/shared"))
    write(j("acl/shared/inherited"), b"inherits the default ACL\n")
    os.chmod(j("acl/shared"), 0o2770)

    # Extended attributes and file capabilities.
    write(j("xattr/object"), b"object data\n")
    run("setfattr", "-n", "user.s3.etag", "-v", "0x9b2cf535f27731c974343645a3985328",
        j("xattr/object"))
    run("setfattr", "-n", "user.DOSATTRIB", "-v", "0sAAAEAAQAAAAgAAAA", j("xattr/object"))
    run("setfattr", "-n", "trusted.overlay.opaque", "-v", "y", j("xattr/object"))
    os.makedirs(j("xattr/dir"), exist_ok=True)
    run("setfattr", "-n", "user.comment", "-v", "a directory", j("xattr/dir"))
    write(j("xattr/pinger"), b"#!/bin/sh\necho ping\n", 0o755)
    run("setcap", "cap_net_raw+ep", j("xattr/pinger"))
    write(j("xattr/newuidmap"), b"#!/bin/sh\n", 0o755)
    run("setcap", "cap_setuid=ep", j("xattr/newuidmap"))
    write(j("xattr/setuid"), b"#!/bin/sh\n", 0o4755)

    # Inode flags: a pinned resolv.conf and an append-only log.
    write(j("flags/resolv.conf"), b"nameserver 10.0.0.53\n")
    run("chattr", "+i", j("flags/resolv.conf"))
    write(j("flags/audit.log"), b"line 1\n")
    run("chattr", "+a", j("flags/audit.log"))
    write(j("flags/nodump"), b"no dump\n")
    run("chattr", "+d", j("flags/nodump"))

    # Devices, FIFOs, sockets, symlinks.
    os.mknod(j("special/null"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    os.mknod(j("special/loop9"), 0o660 | stat.S_IFBLK, os.makedev(7, 9))
    os.mkfifo(j("special/fifo"), 0o620)
    cwd = os.getcwd()
    try:
        os.chdir(j("special"))
        s = socket.socket(socket.AF_UNIX)
        s.bind("socket")
        s.close()
    finally:
        os.chdir(cwd)
    os.symlink("../links/a/eleven", j("special/link"))
    os.symlink("/nonexistent/target", j("special/dangling"))

    # Names: the longest a name may be, non-UTF-8 bytes, spaces and a newline,
    # a deep path, a big file.
    names = os.fsencode(j("names"))
    write(os.path.join(names, b"L" * 255), b"long name\n")
    write(os.path.join(names, b"latin1-\xe9t\xe9"), b"non-UTF-8 name\n")
    write(os.path.join(names, b"\xff\xfe raw"), b"raw bytes\n")
    write(os.path.join(names, b"with space\nand newline"), b"odd\n")
    deep = os.path.join(names, *([b"d" * 200] * 20))
    os.makedirs(deep)
    write(os.path.join(deep, b"leaf"), b"deep\n")
    write(j("names/owned"), b"owned by numeric ids\n", 0o600)
    os.chown(j("names/owned"), 1234, 5678)
    os.utime(j("names/owned"), ns=(1_600_000_000_123_456_789, 1_500_000_000_987_654_321))


def mutate(root):
    j = lambda *p: os.path.join(root, *p)

    def replace(path, data, mode=0o644):
        tmp = path + ".new"
        write(tmp, data, mode)
        os.rename(tmp, path)

    # Break links: a package upgrade replaces one name of the pair, and one of
    # the eleven, with new inodes.
    replace(j("links/a/pair"), b"pair content, SECOND version\n" * 1000)
    replace(j("links/b/deep/eleven.3"), b"split off\n")
    # Make links: a standalone file gains a name elsewhere, and a file is
    # replaced by a link to another.
    os.link(j("links/a/single"), j("links/b/single-too"))
    os.unlink(j("links/b/other"))
    os.link(j("links/b/triple"), j("links/b/other"))
    # Content, size and holes.
    with open(j("links/b/triple"), "r+b") as f:
        f.seek(4096)
        f.write(b"changed through every name")
    with open(j("sparse/vm.img"), "r+b") as f:
        f.seek(32 * 1024**2)
        f.write(os.urandom(64 * 1024))
    # Flagged files change too: the immutable one is rewritten, the append-only grows.
    run("chattr", "-i", j("flags/resolv.conf"))
    write(j("flags/resolv.conf"), b"nameserver 10.0.0.54\n")
    run("chattr", "+i", j("flags/resolv.conf"))
    with open(j("flags/audit.log"), "ab") as f:
        f.write(b"line 2\n")
    # Attributes and ACLs.
    run("setfacl", "-m", "u:1001:r--", j("acl/report"))
    run("setfattr", "-n", "user.s3.etag", "-v", "changed", j("xattr/object"))
    run("setfattr", "-x", "user.DOSATTRIB", j("xattr/object"))
    # Vanished and new files.
    os.unlink(j("special/fifo"))
    write(j("names/new file"), b"arrived between passes\n")


def flags_of(path):
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
    except OSError:
        return None
    try:
        buf = fcntl.ioctl(fd, FS_IOC_GETFLAGS, b"\0" * 8)
        value = struct.unpack("<l", buf[:4])[0] & 0xFFFFFFFF
        return "".join(l for bit, l in sorted(FLAG_LETTERS.items()) if value & bit)
    except OSError:
        return None
    finally:
        os.close(fd)


def content_digest(path, size):
    """sha256 over (offset, chunk) of every chunk that is not all zero: equal for
    equal contents whatever is stored as holes. Reads only the data extents."""
    h = hashlib.sha256()
    zero = bytes(CHUNK)
    with open(path, "rb") as f:
        fd = f.fileno()
        off = 0
        while off < size:
            try:
                start = os.lseek(fd, off, os.SEEK_DATA)
            except OSError as e:
                if e.errno == errno.ENXIO:
                    break
                raise
            end = os.lseek(fd, start, os.SEEK_HOLE)
            pos = start - start % CHUNK
            while pos < end:
                f.seek(pos)
                chunk = f.read(CHUNK)
                if not chunk:
                    break
                if chunk != zero[: len(chunk)]:
                    h.update(struct.pack("<Q", pos) + chunk)
                pos += len(chunk)
            off = max(end, pos)
    h.update(struct.pack("<Q", size))
    return h.hexdigest()


def acl_text(value):
    tags = {1: "user::", 2: "user:", 4: "group::", 8: "group:", 16: "mask::", 32: "other::"}
    out = []
    for i in range(4, len(value), 8):
        tag, perm, ident = struct.unpack("<HHI", value[i:i + 8])
        who = tags.get(tag, f"tag{tag}:")
        if tag in (2, 8):
            who += f"{ident}:"
        out.append(who + "".join(c if perm & b else "-" for c, b in (("r", 4), ("w", 2), ("x", 1))))
    return ",".join(out)


def xattrs_of(path):
    out = {}
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError:
        return out
    for name in sorted(names):
        try:
            value = os.getxattr(path, name, follow_symlinks=False)
        except OSError:
            continue
        if name in ("system.posix_acl_access", "system.posix_acl_default"):
            out[name] = acl_text(value)
        else:
            out[name] = value.hex()
    return out


def snapshot(root):
    root = os.path.abspath(root)
    entries = {}
    inodes = {}
    pending = [root]
    while pending:
        path = pending.pop()
        st = os.lstat(path)
        rel = os.path.relpath(path, root)
        entries[rel] = describe(path, st)
        if stat.S_ISDIR(st.st_mode):
            with os.scandir(path) as it:
                pending.extend(e.path for e in it)
        elif st.st_nlink > 1:
            inodes.setdefault((st.st_dev, st.st_ino), []).append(rel)
    for names in inodes.values():
        for rel in names:
            entries[rel]["link_group"] = sorted(n for n in names if n != rel)
    return entries


def describe(path, st):
    kinds = [(stat.S_ISREG, "file"), (stat.S_ISDIR, "dir"), (stat.S_ISLNK, "symlink"),
             (stat.S_ISCHR, "char"), (stat.S_ISBLK, "block"), (stat.S_ISFIFO, "fifo"),
             (stat.S_ISSOCK, "socket")]
    kind = next(k for f, k in kinds if f(st.st_mode))
    e = {"type": kind, "mode": oct(stat.S_IMODE(st.st_mode)), "uid": st.st_uid,
         "gid": st.st_gid, "mtime_ns": st.st_mtime_ns, "xattrs": xattrs_of(path)}
    if kind == "file":
        e.update(size=st.st_size, nlink=st.st_nlink, allocated=st.st_blocks * 512,
                 digest=content_digest(path, st.st_size), link_group=[])
    elif kind == "symlink":
        e["target"] = os.fsdecode(os.readlink(path))
    elif kind in ("char", "block"):
        e["rdev"] = [os.major(st.st_rdev), os.minor(st.st_rdev)]
    if kind in ("file", "dir"):
        e["flags"] = flags_of(path)
    return e


def load(arg):
    if os.path.isdir(arg):
        return snapshot(arg)
    with open(arg, encoding="utf-8", errors="surrogateescape") as f:
        return json.load(f)


def compare(a, b):
    diffs = []
    for rel in sorted(set(a) | set(b)):
        shown = rel.encode("utf-8", "surrogateescape").decode("utf-8", "backslashreplace")
        if rel not in b:
            diffs.append(f"{shown}: missing on the destination")
            continue
        if rel not in a:
            diffs.append(f"{shown}: only on the destination")
            continue
        x, y = a[rel], b[rel]
        for key in sorted(set(x) | set(y)):
            if key == "allocated":
                if y.get(key, 0) > x.get(key, 0) + ALLOC_SLACK:
                    diffs.append(f"{shown}: allocated {x.get(key)} bytes on the source, "
                                 f"{y.get(key)} on the destination")
                continue
            if x.get(key) != y.get(key):
                diffs.append(f"{shown}: {key} {x.get(key)!r} != {y.get(key)!r}")
    return diffs


def main(argv):
    if len(argv) >= 2 and argv[1] == "make" and len(argv) == 3:
        make(argv[2])
    elif len(argv) == 3 and argv[1] == "mutate":
        mutate(argv[2])
    elif len(argv) == 3 and argv[1] == "snapshot":
        json.dump(snapshot(argv[2]), sys.stdout, indent=0, sort_keys=True)
        sys.stdout.write("\n")
    elif len(argv) == 4 and argv[1] == "compare":
        diffs = compare(load(argv[2]), load(argv[3]))
        for d in diffs:
            print(d)
        return 1 if diffs else 0
    else:
        sys.stderr.write(__doc__)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
