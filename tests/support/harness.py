"""Running the real programs, each test in a directory of its own."""

import base64
import contextlib
import ctypes
import hashlib
import itertools
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import uuid
from pathlib import Path
from typing import NamedTuple

BUILD = Path(os.environ["VELMORA_BUILD_DIR"])
ENOENT = "No such file or directory (os error 2)"
EACCES = "Permission denied (os error 13)"
EEXIST = "File exists (os error 17)"
ENOTDIR = "Not a directory (os error 20)"
ENOSPC = "No space left on device (os error 28)"
EXDEV = "Invalid cross-device link (os error 18)"

os.environ["PATH"] += ":/usr/sbin:/sbin"
# A finding must not look like one of the programs' own exit statuses.
os.environ["ASAN_OPTIONS"] = os.environ["UBSAN_OPTIONS"] = "exitcode=99"
os.umask(0o022)


class Output(NamedTuple):
    status: int
    out: str
    err: str

    @property
    def chain(self):
        """The message and the causes of the final error report."""
        report = self.err[self.err.index("Error: ") + len("Error: ") :].rstrip("\n")
        message, _, causes = report.partition("\n\nCaused by:\n")
        return [message] + [re.sub(r"^ +(\d+: )?", "", line) for line in causes.splitlines()]


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def b64(data):
    return base64.b64encode(data).decode()


def tool(*argv, **options):
    """Runs an outside program that has to succeed."""
    done = subprocess.run([str(word) for word in argv], capture_output=True, **options)
    assert done.returncode == 0, f"{argv}: {done.stderr.decode(errors='replace')}"
    return done.stdout


def write(path, content):
    """Text, bytes, or anything else as JSON. Gives the path."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    if not isinstance(content, (str, bytes)):
        content = json.dumps(content)
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    return path


def mode(path):
    return os.stat(path).st_mode & 0o777


def snapshot(root):
    """Every file's content and every link's target below a directory."""
    return {
        str(path.relative_to(root)): os.readlink(path) if path.is_symlink() else path.read_bytes()
        for path in Path(root).rglob("*")
        if path.is_symlink() or not path.is_dir()
    }


def tree(root):
    """The snapshot, and the path of every entry, so that an empty directory counts too."""
    return snapshot(root), sorted(str(path) for path in Path(root).rglob("*"))


def component(data, name="root", **members):
    vitals = {"filesize": str(len(data)), "sha256": sha256(data)}
    return {"name": name, "type": "rootfs", **vitals, **members}


def manifest(name, *components, version="1", **members):
    identity = {"uuid": str(uuid.uuid5(uuid.NAMESPACE_OID, name + version)), "name": name}
    return {**identity, "version": version, "components": list(components), **members}


def display(name, version="1"):
    return f"{manifest(name, version=version)['uuid']}  {name} / {version}"


def keys_file(path, *keys):
    """Each key is (id, type, payload)."""
    return write(path, [{"id": i, "keyType": t, "payload": p.hex()} for i, t, p in keys])


class Case(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.bin = BUILD / "bin"
        self.dir = Path(tempfile.mkdtemp(prefix="velmora-test.")).resolve()
        self.addCleanup(shutil.rmtree, self.dir)
        self.addCleanup(os.chdir, "/")
        os.chdir(self.dir)
        self.store = self.dir / "store"
        # Keep this machine's configuration and keys out of the test.
        write("velmora.conf", "")
        ctypes.CDLL("libkeyutils.so.1").keyctl_join_session_keyring(None)

    def invoke(self, *args, program="velmora", via=(), stdin=b"", env=(), **options):
        """A string in first place is split into words; the other arguments stay whole."""
        words = [*args[0].split(), *args[1:]] if args else []
        done = subprocess.run(
            [*via, self.bin / program, *words],
            input=stdin,
            env={**os.environ, "VELMORA_IMAGEFS_DIR": str(self.store), **dict(env)},
            timeout=300,
            **{"stdout": subprocess.PIPE, "stderr": subprocess.PIPE, **options},
        )
        streams = (done.stdout or b"", done.stderr)
        return Output(done.returncode, *(s.decode(errors="surrogateescape") for s in streams))

    def succeeds(self, *args, **options):
        output = self.invoke(*args, **options)
        self.assertEqual(output.status, 0, f"{args}: {output.err}")
        return output

    def out(self, *args, **options):
        return self.succeeds(*args, **options).out

    def lines(self, *args, **options):
        return self.out(*args, **options).splitlines()

    def fails(self, *args, chain, **options):
        """`chain` is the error's message and its causes; a final ... stands for further ones."""
        output = self.invoke(*args, **options)
        self.assertEqual(output.status, 1, f"{args}: {output}")
        if chain[-1] is ...:
            self.assertEqual(output.chain[: len(chain) - 1], chain[:-1])
        else:
            self.assertEqual(output.chain, chain)
        return output

    def strace(self, *options):
        """Arguments for `invoke` that run the program under strace, which logs to trace.log."""
        return {
            "via": ["strace", "-qq", "-o", self.dir / "trace.log", *options],
            "env": {"ASAN_OPTIONS": "exitcode=99:detect_leaks=0"},  # it cannot work when traced
        }

    def traced_calls(self):
        return (self.dir / "trace.log").read_text().splitlines()

    def unreadable(self, path):
        """Arguments for `invoke` under which a path cannot be opened, not even by root."""
        return self.strace("-P", path, "-e", "inject=openat:error=EACCES")

    def as_user(self, uid):
        """Arguments for `invoke` that run the program as a user who owns nothing here, and who may
        read what the test has made."""
        if os.geteuid() != 0:
            self.skipTest("needs root")
        self.dir.chmod(0o755)
        return {"via": ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups"]}


class StoreCase(Case):
    def setUp(self):
        super().setUp()
        self.new_store()

    def new_store(self):
        shutil.rmtree(self.store, ignore_errors=True)
        self.out("imagefs init", self.store)

    def put(self, name, *datas):
        """Puts NAME.vmf and its blobs into the store, behind the program's back."""
        write(self.store / "manifests" / f"{name}.vmf", manifest(name, *map(component, datas)))
        for data in datas:
            write(self.store / "blobs" / sha256(data), data)

    def link(self, order, directory="active"):
        """Sets up a boot order from words like "00=a", or "01=b!" for a pinned link."""
        links = self.store / directory
        (links / "pin").mkdir(parents=True, exist_ok=True)
        up = "../" * len(Path(directory).parts)
        for word in order.split():
            rank, name = word.rstrip("!").split("=")
            if not (self.store / "manifests" / f"{name}.vmf").exists():
                self.put(name)
            (links / rank).symlink_to(f"{up}manifests/{name}.vmf")
            if word.endswith("!"):
                (links / "pin" / rank).symlink_to(f"../{rank}")

    def order(self, directory="active"):
        """The boot order on the disk, in the same words."""
        links = self.store / directory
        return " ".join(
            f"{link.name}={link.resolve(strict=True).stem}"
            + ("!" if (links / "pin" / link.name).exists() else "")
            for link in sorted(links.glob("[0-9]*"))
        )

    def names(self, area):
        return sorted(p.name for p in (self.store / area).iterdir() if not p.is_dir())

    def assert_blobs(self, *datas):
        self.assertEqual(self.names("blobs"), sorted(map(sha256, datas)))

    def assert_refused(self, *args, chain, **options):
        """Fails, and leaves the store exactly as it was."""
        before = snapshot(self.store)
        output = self.fails(*args, chain=chain, **options)
        self.assertEqual(snapshot(self.store), before)
        return output


LIBC = ctypes.CDLL(None, use_errno=True)


def propagation(point):
    """The propagation of the first mount at that point, as the tags of the mount table, such as
    ["shared:1"]; None if nothing is mounted there."""
    for line in Path("/proc/self/mountinfo").read_text(errors="surrogateescape").splitlines():
        fields = line.split(" ")
        if fields[4] == point:
            return fields[6 : fields.index("-", 6)]
    return None


class PrivateMounts:
    """Mixed into a case that mounts things. Only this process and its children see them."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root")
        clone_newns = 0x20000
        if LIBC.unshare(clone_newns) != 0:
            self.skipTest(f"no mount namespace: {os.strerror(ctypes.get_errno())}")
        if propagation("/") is None:
            self.mount_the_root()
        tool("mount", "--make-rprivate", "/")
        super().setUp()
        # The build may lie under a directory that the test is about to cover.
        self.bind(self.bin, self.dir / "bin", "ro")
        self.bin = self.dir / "bin"

    def mount_the_root(self):
        """In a chroot into a plain directory, the mount that holds the root is out of reach, and
        nothing can make it private. Unless it is shared, puts a copy of the root over it, which
        can be made private, and makes that this process's root for good."""
        probe = tempfile.mkdtemp(prefix="velmora-probe.", dir="/")
        try:
            # A new mount on it is shared just when it is, and is then seen outside for a moment.
            tool("mount", "--no-mtab", "-t", "tmpfs", "tmpfs", probe)
            shared = any(tag.startswith("shared:") for tag in propagation(probe))
            tool("umount", "--no-mtab", probe)
        finally:
            os.rmdir(probe)
        if shared:
            self.skipTest("/ is no mount point, and the mount that holds it is shared")
        tool("mount", "--no-mtab", "--rbind", "/", "/")
        # From the root, ".." is the one step that crosses onto what is mounted over it.
        os.chdir("/..")
        os.chroot(".")

    def mount(self, *args):
        """The last argument is the mount point."""
        tool("mount", "--no-mtab", *args)
        self.addCleanup(tool, "umount", "--no-mtab", "--lazy", os.path.realpath(args[-1]))

    def remount(self, target, options):
        tool("mount", "--no-mtab", "-o", f"remount,{options}", target)

    def bind(self, source, target, options="rw"):
        if Path(source).is_dir():
            Path(target).mkdir(exist_ok=True)
        self.mount("--bind", "-o", options, source, target)

    def tmpfs(self, target, options="rw"):
        self.mount("-t", "tmpfs", "-o", options, "tmpfs", target)

    def disk_image(self, target, kind, *mkfs_options, mib=4):
        """A new file system of that kind, ext4 or ext2, on a loop device. Its lost+found goes, so
        that it starts as empty as a tmpfs."""
        image = self.dir / f"{kind}-{len(list(self.dir.glob('*.img')))}.img"
        with open(image, "wb") as file:
            file.truncate(mib << 20)
        tool(f"mkfs.{kind}", "-q", "-F", *mkfs_options, image)
        self.mount("-o", "loop", image, target)
        os.rmdir(Path(target) / "lost+found")

    def btrfs_image(self, target):
        """A new btrfs on a loop device, as small as one can be: data and metadata share 16 MiB. It
        copies on write, so that even writing over a block takes room for a new one."""
        image = self.dir / f"btrfs-{len(list(self.dir.glob('*.img')))}.img"
        with open(image, "wb") as file:
            file.truncate(16 << 20)
        tool("mkfs.btrfs", "-q", "-f", "--mixed", image)
        self.mount("-o", "loop", image, target)

    def xfs_image(self, target, *mkfs_options):
        """A new XFS on a loop device, as small as mkfs makes one: 300 MiB."""
        image = self.dir / f"xfs-{len(list(self.dir.glob('*.img')))}.img"
        with open(image, "wb") as file:
            file.truncate(300 << 20)
        tool("mkfs.xfs", "-q", "-f", *mkfs_options, image)
        self.mount("-o", "loop", image, target)

    def small_disk(self, target, kind):
        """A small file system with few inodes: a tmpfs, or a real one of that kind. "xfs" is as
        mkfs makes it, which lets files share blocks, and "xfs-noreflink" does not."""
        if kind == "tmpfs":
            self.tmpfs(target, "size=256k,nr_inodes=64")
        elif kind == "btrfs":
            self.btrfs_image(target)
        elif kind == "xfs":
            self.xfs_image(target)
        elif kind == "xfs-noreflink":
            self.xfs_image(target, "-m", "reflink=0")
        else:
            self.disk_image(target, kind, "-N", "64")

    def fill(self, dir, *, blocks=True, inodes=False):
        """Takes all the blocks of the file system, and on request all its inodes, which links and
        directories need. Small writes, so that no block is left over."""
        with contextlib.suppress(OSError), open(Path(dir) / "filler", "wb", buffering=0) as file:
            while blocks:
                file.write(bytes(512))
        # XFS holds back room for blocks that it has yet to place, and then gives some of it back;
        # a reservation takes that too.
        if blocks and tool("stat", "-f", "-c", "%T", dir) == b"xfs\n":
            with contextlib.suppress(OSError), open(Path(dir) / "filler", "ab") as file:
                while True:
                    os.posix_fallocate(file.fileno(), file.tell(), 4096)
                    file.seek(0, os.SEEK_END)
        with contextlib.suppress(OSError):
            for i in itertools.count() if inodes else []:
                write(Path(dir) / f"filler{i}", "")
