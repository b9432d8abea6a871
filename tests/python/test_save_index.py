"""save_index against open(path, "wb"): one table of targets, each set up
twice, the index saved to one copy and written with open(path, "wb") to the
other, as root and as nobody. Both must succeed or both be refused, and leave
the same file: owner, group, mode, access ACL, bytes and the names beside it.

Each run happens in a fresh interpreter (this file run as a script): it sets
up its copy as root, in a mount namespace of its own where the case mounts
something, and forks the child that saves or writes, as root or as nobody;
the parent then looks at what the child left, and loads it."""
import collections
import ctypes
import errno
import hashlib
import json
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

NOBODY = 65534
OTHER_UID = 12345
ROOT = os.geteuid() == 0

# The binary form of a POSIX ACL in the "system.posix_acl_*" attributes:
# version 2, then (tag, permissions, qualifier) entries sorted by tag and
# qualifier; the qualifier of the owner, group, mask and other entries is -1.
ACCESS_ACL, DEFAULT_ACL = "system.posix_acl_access", "system.posix_acl_default"
ACL_TAGS = {"user": (0x01, 0x02), "group": (0x04, 0x08), "mask": (0x10, None), "other": (0x20, None)}
ACL_NAMES = {0x01: "user", 0x02: "user", 0x04: "group", 0x08: "group", 0x10: "mask", 0x20: "other"}
NO_QUALIFIER = 0xFFFFFFFF


def acl_bytes(text):
    entries = []
    for item in text.split(","):
        kind, who, perms = item.split(":")
        plain, named = ACL_TAGS[kind]
        bits = sum(b for c, b in zip(perms, (4, 2, 1)) if c != "-")
        entries.append((named, int(who), bits) if who else (plain, NO_QUALIFIER, bits))
    return struct.pack("<I", 2) + b"".join(struct.pack("<HHI", tag, bits, who) for tag, who, bits in sorted(entries))


def acl_text(raw):
    if raw is None:
        return None
    items = []
    for tag, bits, who in struct.iter_unpack("<HHI", raw[4:]):
        perms = "".join(c if bits & b else "-" for c, b in zip("rwx", (4, 2, 1)))
        items.append(f"{ACL_NAMES[tag]}:{'' if who == NO_QUALIFIER else who}:{perms}")
    return ",".join(items)


def access_acl(target):
    """The access ACL of a path or descriptor, as text; None where it has none."""
    try:
        return acl_text(os.getxattr(target, ACCESS_ACL))
    except OSError as e:
        if e.errno in (errno.ENODATA, errno.ENOTSUP):
            return None
        raise


# Kernel interfaces that Python does not wrap.
_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p]
MS_RDONLY, MS_REMOUNT, MS_NOSYMFOLLOW, MS_BIND, MS_REC, MS_PRIVATE = 1, 32, 256, 4096, 16384, 1 << 18
FS_IOC_GETFLAGS, FS_IOC_SETFLAGS, FS_APPEND_FL = 0x80086601, 0x40086602, 0x20


def mount(source, target, fstype, flags, data=None):
    enc = lambda s: None if s is None else os.fsencode(s)
    if _libc.mount(enc(source), enc(target), enc(fstype), flags, enc(data)) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e), target)


def set_append_only(path, on):
    import fcntl
    fd = os.open(path, os.O_RDONLY)
    try:
        buf = bytearray(8)
        fcntl.ioctl(fd, FS_IOC_GETFLAGS, buf)
        flags = struct.unpack_from("i", buf)[0]
        struct.pack_into("i", buf, 0, flags | FS_APPEND_FL if on else flags & ~FS_APPEND_FL)
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, buf)
    finally:
        os.close(fd)


def set_fs_ids(uid, gid):
    """Makes what this thread creates (a pipe) uid's and gid's."""
    _libc.setfsgid(gid)
    _libc.setfsuid(uid)


def sha(data):
    return hashlib.sha256(data).hexdigest()


OLD = b"an earlier file"


def build_index():
    """The index every run saves: over 64 kB, so that a pipe or a FIFO fills
    and the save waits for room in it."""
    import numpy as np
    import _taskel_lorvane as tl
    c = tl.Config()
    c.dim, c.stage1_dim, c.stage2_dim = 32, 8, 12
    idx = tl.LorvaneL2(c)
    idx.build_numpy(np.random.default_rng(5).integers(0, 256, size=(3000, 32), dtype=np.uint8))
    return idx, c


# A case's set-up, run as root in the run's own directory: the path to save
# to, the file to look at afterwards (None: the path's), the directories whose
# names are compared, the kernel settings it runs under and how the child
# reaches the target ("path"; "fifo": a reader opens the FIFO 0.2 s into the
# save; "stdout": stdout is a pipe; "deleted": path names a deleted file the
# child holds open).
Setup = collections.namedtuple("Setup", "path final dirs sysctl kind cleanup", defaults=(None, (), {}, "path", None))


def old_file(path, mode, uid=0, gid=0, acl=None):
    with open(path, "wb") as f:
        f.write(OLD)
    os.chown(path, uid, gid)
    os.chmod(path, mode)
    if acl:
        os.setxattr(path, ACCESS_ACL, acl_bytes(acl))
    return path


def directory(path, mode, gid=0, default_acl=None):
    os.mkdir(path)
    os.chown(path, 0, gid)
    os.chmod(path, mode)
    if default_acl:
        os.setxattr(path, DEFAULT_ACL, acl_bytes(default_acl))
    return path


def new_path(w):
    d = directory(f"{w}/d", 0o777)
    return Setup(f"{d}/new.tlv", dirs=[d])


def setgid_directory(w):
    d = directory(f"{w}/d", 0o2777, gid=OTHER_UID)
    return Setup(f"{d}/new.tlv", dirs=[d])


def regular(mode, dir_mode=0o755, uid=0, gid=0, sticky_sysctl=None):
    def setup(w):
        d = directory(f"{w}/d", dir_mode)
        return Setup(old_file(f"{d}/f.tlv", mode, uid, gid), dirs=[d], sysctl=sticky_sysctl or {})
    return setup


def hard_link(w):
    d = directory(f"{w}/d", 0o777)
    f = old_file(f"{d}/f.tlv", 0o666)
    os.link(f, f"{d}/other.tlv")
    return Setup(f, dirs=[d])


def symlink_chain(w):
    # Relative, then absolute, to a file in another directory.
    d, sub = directory(f"{w}/d", 0o755), directory(f"{w}/sub", 0o777)
    target = old_file(f"{sub}/target.tlv", 0o666)
    os.symlink("../sub/target.tlv", f"{d}/first")
    os.symlink(f"{d}/first", f"{d}/second")
    return Setup(f"{d}/second", final=target, dirs=[d, sub])


def dangling_symlink(w):
    d, sub = directory(f"{w}/d", 0o755), directory(f"{w}/sub", 0o777)
    os.symlink("../sub/later.tlv", f"{d}/link")
    return Setup(f"{d}/link", final=f"{sub}/later.tlv", dirs=[d, sub])


def planted_symlink(w):
    # nobody's link in a sticky world-writable directory to a root-only file.
    sticky = directory(f"{w}/sticky", 0o1777)
    secret = old_file(f"{w}/secret.tlv", 0o600)
    os.symlink(secret, f"{sticky}/plant")
    os.lchown(f"{sticky}/plant", NOBODY, NOBODY)
    return Setup(f"{sticky}/plant", final=secret, dirs=[sticky, w], sysctl={"protected_symlinks": "1"})


def nosymfollow_mount(w):
    m = directory(f"{w}/mnt", 0o755)
    mount("tmpfs", m, "tmpfs", MS_NOSYMFOLLOW, "mode=0777")
    target = old_file(f"{m}/target.tlv", 0o666)
    os.symlink("target.tlv", f"{m}/link")
    return Setup(f"{m}/link", final=target, dirs=[m])


def fifo(owner=0, sticky_sysctl=None):
    def setup(w):
        d = directory(f"{w}/d", 0o1777 if sticky_sysctl else 0o755)
        os.mkfifo(f"{d}/fifo", 0o666)
        os.chown(f"{d}/fifo", owner, owner)
        os.chmod(f"{d}/fifo", 0o666)
        return Setup(f"{d}/fifo", dirs=[d], sysctl=sticky_sysctl or {}, kind="fifo")
    return setup


def stdout_pipe(w):
    return Setup("/dev/stdout", kind="stdout")


def deleted_file(w):
    d = directory(f"{w}/d", 0o777)
    return Setup(f"{d}/gone.tlv", dirs=[d], kind="deleted")


def default_acl_new(w):
    d = directory(f"{w}/d", 0o777, default_acl="user::rw-,user:65534:rw-,group::r--,mask::rw-,other::---")
    return Setup(f"{d}/new.tlv", dirs=[d])


def access_acl_file(w):
    # A denial for a user of the file's group, write for a named user.
    d = directory(f"{w}/d", 0o777)
    f = old_file(f"{d}/f.tlv", 0o660, gid=OTHER_UID,
                 acl=f"user::rw-,user:{OTHER_UID}:---,user:{NOBODY}:rw-,group::rw-,mask::rw-,other::---")
    return Setup(f, dirs=[d])


def default_acl_over_plain_file(w):
    # The default ACL comes after the file, which then has none of its own.
    d = directory(f"{w}/d", 0o755)
    f = old_file(f"{d}/f.tlv", 0o640)
    os.setxattr(d, DEFAULT_ACL, acl_bytes(f"user::rwx,user:{OTHER_UID}:r--,group::r-x,mask::r-x,other::---"))
    return Setup(f, dirs=[d])


def read_only_directory(w):
    # A writable file bind-mounted into a read-only directory: the directory
    # takes no new file (EROFS), the file itself is written.
    d = directory(f"{w}/ro", 0o777)
    source = old_file(f"{w}/source.tlv", 0o666)
    old_file(f"{d}/f.tlv", 0o666)
    mount(d, d, None, MS_BIND)
    mount(None, d, None, MS_BIND | MS_REMOUNT | MS_RDONLY)
    mount(source, f"{d}/f.tlv", None, MS_BIND)
    return Setup(f"{d}/f.tlv", dirs=[d, w])


def append_only(w):
    d = directory(f"{w}/d", 0o777)
    f = old_file(f"{d}/f.tlv", 0o666)
    set_append_only(f, True)
    return Setup(f, dirs=[d], cleanup=lambda: set_append_only(f, False))


def long_path(existing):
    # 4,095 characters, the longest path the kernel takes.
    def setup(w):
        p = f"{w}/long"
        while len(p) + 222 < 4095:
            p += "/" + "d" * 200
        os.makedirs(p)
        os.chmod(p, 0o777)
        path = p + "/" + "f" * (4094 - len(p))
        assert len(path) == 4095
        if existing:
            old_file(path, 0o644)
        return Setup(path, dirs=[p])
    return setup


def a_directory(w):
    return Setup(directory(f"{w}/d", 0o777), dirs=[w])


def missing_directory(w):
    return Setup(f"{w}/missing/new.tlv", dirs=[w])


def character_device(w):
    return Setup("/dev/null")


# name: (set-up, whether it succeeds as root, and as nobody, and what else
# the set-up needs: "mount", a mount namespace).
CASES = {
    "new path": (new_path, True, True, ()),
    "new path, setgid directory": (setgid_directory, True, True, ()),
    "regular 0640 file": (regular(0o640), True, False, ()),
    "0444 file, 0777 directory": (regular(0o444, 0o777), True, False, ()),
    "root's 0646 file, 0777 directory": (regular(0o646, 0o777), True, True, ()),
    "hard-linked file": (hard_link, True, True, ()),
    "symbolic link chain": (symlink_chain, True, True, ()),
    "dangling symbolic link": (dangling_symlink, True, True, ()),
    "link planted in a sticky directory, protected_symlinks": (planted_symlink, False, False, ()),
    "link on a nosymfollow mount": (nosymfollow_mount, False, False, ("mount",)),
    "FIFO": (fifo(), True, True, ()),
    "another user's FIFO in a sticky directory, protected_fifos": (
        fifo(OTHER_UID, {"protected_fifos": "1"}), False, False, ()),
    "/dev/stdout, a pipe": (stdout_pipe, True, True, ()),
    "/proc/self/fd/N of a deleted file": (deleted_file, True, True, ()),
    "character device": (character_device, True, True, ()),
    "new path, directory default ACL": (default_acl_new, True, True, ()),
    "file with an access ACL": (access_acl_file, True, True, ()),
    "0640 file, directory default ACL naming another user": (default_acl_over_plain_file, True, False, ()),
    "nobody's 0640 file of group root": (regular(0o640, 0o777, NOBODY, 0), True, True, ()),
    "nobody's setuid file": (regular(0o4755, 0o777, NOBODY, NOBODY), True, True, ()),
    "root's 0666 file, sticky directory": (regular(0o666, 0o1777), True, True, ()),
    "another user's file in a sticky directory, protected_regular": (
        regular(0o666, 0o1777, OTHER_UID, OTHER_UID, {"protected_regular": "1"}), False, False, ()),
    "read-only directory, file bind-mounted into it": (read_only_directory, True, True, ("mount",)),
    "append-only file": (append_only, False, False, ()),
    "long path, new file": (long_path(False), True, True, ()),
    "long path, existing file": (long_path(True), True, False, ()),
    "a directory": (a_directory, False, False, ()),
    "missing directory": (missing_directory, False, False, ()),
}


def describe(path):
    """What a file is afterwards, as far as the comparison goes."""
    try:
        st = os.stat(path)
    except OSError as e:
        return {"missing": errno.errorcode[e.errno]}
    out = {"type": stat.S_IFMT(st.st_mode), "uid": st.st_uid, "gid": st.st_gid, "mode": oct(st.st_mode & 0o7777),
           "acl": access_acl(path)}
    if stat.S_ISREG(st.st_mode):
        with open(path, "rb") as f:
            out["sha"] = sha(f.read())
    return out


def names(d, work):
    """The entries of d: the type of each, where a link leads (within the
    run's directory work) and which of them are one file."""
    out = {}
    for n in sorted(os.listdir(d)):
        st = os.lstat(f"{d}/{n}")
        out[n] = os.readlink(f"{d}/{n}").replace(work, "~") if stat.S_ISLNK(st.st_mode) else stat.S_IFMT(st.st_mode)
        if stat.S_ISREG(st.st_mode) and st.st_nlink > 1:
            with open(f"{d}/{n}", "rb") as f:
                out[n] = ("links", st.st_nlink, sha(f.read()))
    return out


def act(variant, path, data, idx):
    if variant == "save":
        return idx.save_index(path)
    try:
        with open(path, "wb") as f:
            f.write(data)
        return True
    except OSError:
        return False


def child(variant, user, s, data, result_fd):
    """Saves or writes as user; reports on result_fd."""
    os.umask(0o022)
    idx, _ = build_index()
    if user == "nobody":
        os.setgroups([])
        os.setgid(NOBODY)
        os.setuid(NOBODY)
    report = {}
    path = s.path
    if s.kind == "deleted":
        held = os.open(s.path, os.O_RDWR | os.O_CREAT, 0o666)
        os.unlink(s.path)
        path = f"/proc/self/fd/{held}"
    got = []
    reader = None
    if s.kind == "fifo":
        def read_fifo():
            time.sleep(0.2)
            with open(s.path, "rb") as f:
                got.append(f.read())
        reader = threading.Thread(target=read_fifo)
        reader.start()
    report["ok"] = act(variant, path, data, idx)
    while reader and reader.is_alive():
        try:  # lets a reader through that no writer reached
            os.close(os.open(s.path, os.O_WRONLY | os.O_NONBLOCK))
        except OSError:
            pass
        reader.join(0.05)
    if reader:
        report["read"] = sha(got[0])
    if s.kind == "deleted":
        report["held"] = describe(f"/proc/self/fd/{held}")
    os.write(result_fd, json.dumps(report).encode())


def run(case, variant, user, work, reference):
    """One run, printed as JSON."""
    setup, _, _, needs = CASES[case]
    if "mount" in needs:
        try:
            os.unshare(os.CLONE_NEWNS)
            mount(None, "/", None, MS_REC | MS_PRIVATE)
        except OSError as e:
            print(json.dumps({"skip": f"no mount namespace: {e}"}))
            return
    with open(reference, "rb") as f:
        data = f.read()
    s = setup(work)
    earlier = {}
    try:
        for key, value in s.sysctl.items():
            with open(f"/proc/sys/fs/{key}") as f:
                earlier[key] = f.read()
            with open(f"/proc/sys/fs/{key}", "w") as f:
                f.write(value)
        out_r = out_w = None
        if s.kind == "stdout":
            # The pipe is the user's, as a shell's pipe would be.
            set_fs_ids(NOBODY if user == "nobody" else 0, NOBODY if user == "nobody" else 0)
            out_r, out_w = os.pipe()
            set_fs_ids(0, 0)
        result_r, result_w = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(result_r)
                if out_w is not None:
                    os.dup2(out_w, 1)
                    os.close(out_w)
                    os.close(out_r)
                child(variant, user, s, data, result_w)
                os._exit(0)
            except BaseException:
                import traceback
                traceback.print_exc()
                os._exit(1)
        os.close(result_w)
        piped = []
        if out_w is not None:
            os.close(out_w)
            drain = threading.Thread(target=lambda: piped.append(os.fdopen(out_r, "rb").read()))
            drain.start()
        with os.fdopen(result_r, "rb") as f:
            report = f.read()
        _, status = os.waitpid(pid, 0)
        if out_w is not None:
            drain.join()
    finally:
        for key, value in earlier.items():
            with open(f"/proc/sys/fs/{key}", "w") as f:
                f.write(value)
    if status != 0:
        print(json.dumps({"error": f"child ended with status {status}"}))
        return
    report = json.loads(report)
    if piped:
        report["read"] = sha(piped[0])
    final = s.final or s.path
    if s.kind not in ("stdout", "deleted"):
        report["file"] = describe(final)
    report["names"] = {os.path.relpath(d, work): names(d, work) for d in s.dirs}
    if variant == "save" and report["ok"] and report.get("file", {}).get("type") == stat.S_IFREG:
        import _taskel_lorvane as tl
        _, c = build_index()
        report["loads"] = tl.LorvaneL2(c).load_index(final)
    if s.cleanup:
        s.cleanup()
    print(json.dumps(report))


if __name__ == "__main__":
    run(*sys.argv[1:])
    sys.exit(0)


import pytest  # noqa: E402  (the runs above need none of the test machinery)

# Every set-up gives files to other users, and most run under kernel settings
# or mounts that only root may change.
pytestmark = pytest.mark.skipif(not ROOT, reason="needs root")
ROWS = [(case, user) for case in CASES for user in ("root", "nobody")]


@pytest.fixture(scope="module")
def world():
    """A directory every user may pass through, and the reference file."""
    import _taskel_lorvane  # noqa: F401  (the runs find the module where this process did)
    base = tempfile.mkdtemp(prefix="tl-save-", dir="/tmp")
    os.chmod(base, 0o755)
    idx, _ = build_index()
    reference = f"{base}/reference.tlv"
    assert idx.save_index(reference)
    os.chmod(reference, 0o644)
    yield base, reference
    shutil.rmtree(base, ignore_errors=True)


def run_case(world, case, variant, user):
    import _taskel_lorvane as tl
    base, reference = world
    work = f"{base}/{len(os.listdir(base)):04d}-{variant}"
    os.mkdir(work)
    os.chmod(work, 0o755)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(tl.__file__), os.environ.get("PYTHONPATH", "")]))
    p = subprocess.run([sys.executable, os.path.abspath(__file__), case, variant, user, work, reference], env=env,
                       capture_output=True, text=True, timeout=120)
    assert p.returncode == 0 and p.stdout, p.stderr
    got = json.loads(p.stdout.strip().splitlines()[-1])
    assert "error" not in got, (got, p.stderr)
    return got


@pytest.mark.parametrize("case,user", ROWS, ids=[f"{c}-{u}" for c, u in ROWS])
def test_save_index_succeeds_fails_and_leaves_the_file_as_open_does(world, case, user):
    _, as_root, as_nobody, _ = CASES[case]
    saved, opened = (run_case(world, case, v, user) for v in ("save", "open"))
    if "skip" in saved or "skip" in opened:
        pytest.skip(saved.get("skip") or opened.get("skip"))
    with open(world[1], "rb") as f:
        want = sha(f.read())
    loads = saved.pop("loads", None)
    assert saved == opened
    assert saved["ok"] is (as_root if user == "root" else as_nobody)
    if not saved["ok"]:
        return
    if "read" in saved:
        assert saved["read"] == want
    if "held" in saved:
        assert saved["held"]["sha"] == want
    if saved.get("file", {}).get("type") == stat.S_IFREG:
        assert saved["file"]["sha"] == want
        assert loads is True
