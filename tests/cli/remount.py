"""A store that is mounted read-only."""

import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

from support.harness import (
    BUILD,
    EACCES,
    ENOSPC,
    Case,
    PrivateMounts,
    StoreCase,
    sha256,
    tool,
    tree,
    write,
)

SOURCE = Path(__file__).resolve().parents[2]


def mount_line(path):
    return [
        line
        for line in Path("/proc/self/mountinfo").read_text(errors="surrogateescape").splitlines()
        if f" {path} " in line
    ]


class Remount(PrivateMounts, StoreCase):
    def setUp(self):
        super().setUp()
        write("a", "a")
        write("b", "b")
        self.opened, self.closed = (f"re-mounted {self.store} as {state}" for state in ["RW", "RO"])

    def mount_read_only(self):
        self.tmpfs(self.store, "ro,nosuid,nodev,noexec,noatime,nosymfollow,sync")
        self.as_found = mount_line(self.store)
        self.assertEqual(self.lines("imagefs init", self.store), [self.opened, self.closed])

    def test_it_is_opened_once_and_comes_back_with_all_its_flags(self):
        self.mount_read_only()
        lines = self.lines("imagefs blob add a b", **self.strace("-e", "trace=mount"))
        self.assertEqual(lines, [self.opened, sha256(b"a"), sha256(b"b"), self.closed])
        self.assertIn("MS_NOSUID|MS_NODEV|MS_NOEXEC", self.traced_calls()[0])
        self.assertEqual(mount_line(self.store), self.as_found)

    def test_it_comes_back_after_an_error(self):
        self.mount_read_only()
        output = self.fails(
            "imagefs blob add a missing", chain=["Failed to add blob to ImageFS", ...]
        )
        self.assertEqual(output.out.splitlines(), [self.opened, sha256(b"a"), self.closed])
        self.assertEqual(mount_line(self.store), self.as_found)

    def test_a_command_that_changes_nothing_never_remounts(self):
        self.tmpfs(self.store)
        self.out("imagefs init", self.store)
        self.link("00=m")
        self.remount(self.store, "ro")
        for command in [
            "manifest list",
            "manifest activate m",
            "manifest unpin m",
            "gc --prune 1",
            "export -m m out",
        ]:
            self.assertNotIn("re-mount", self.out(f"imagefs {command}"))

    def test_a_remount_that_fails_is_a_failure_in_either_direction(self):
        self.mount_read_only()
        report = f"failed to re-mount {self.store}: EBUSY: Device or resource busy"
        for call, message, lines in [
            (1, "Failed to add blob to ImageFS", [report]),
            (2, "Failed to make ImageFS read-only again", [self.opened, sha256(b"a"), report]),
        ]:
            busy = self.strace("-e", f"inject=mount:error=EBUSY:when={call}")
            chain = [message, "Device or resource busy (os error 16)"]
            self.assertEqual(
                self.fails("imagefs blob add a", chain=chain, **busy).out.splitlines(), lines
            )

    def test_a_read_only_view_does_not_make_the_file_system_behind_it_read_only(self):
        Path("disk").mkdir()
        self.tmpfs("disk")
        self.out("imagefs init disk/store")
        self.bind("disk/store", self.store, "ro,nosuid")
        as_found = mount_line(self.store)
        self.assertEqual(self.lines("imagefs blob add a"), [self.opened, sha256(b"a"), self.closed])
        self.assertEqual(mount_line(self.store), as_found)
        write("disk/still-writable", "")

    def test_a_writable_view_of_a_read_only_file_system_comes_back_writable(self):
        Path("disk").mkdir()
        self.tmpfs("disk")
        self.out("imagefs init disk/store")
        self.bind("disk/store", self.store, "rw,nodev")
        self.remount("disk", "ro")
        as_found = [mount_line(self.dir / "disk"), mount_line(self.store)]
        self.assertIn(" rw,nodev", as_found[1][0])
        self.assertEqual(self.lines("imagefs blob add a"), [self.opened, sha256(b"a"), self.closed])
        self.assertEqual([mount_line(self.dir / "disk"), mount_line(self.store)], as_found)

    def store_mount(self, point, options, register=True):
        """A tmpfs that holds a store, then takes the options."""
        Path(point).mkdir(exist_ok=True)
        if register:
            self.tmpfs(point)
        else:
            tool("mount", "--no-mtab", "-t", "tmpfs", "tmpfs", point)
        self.out("imagefs init", point)
        self.remount(point, options)

    def stack(self, here, way, lower, upper):
        """A store on a mount with the options `upper` over one with `lower`. Gives its path."""
        here.mkdir()
        point = here / "point"
        point.mkdir()
        if way == "mounted over":
            self.tmpfs(point, lower)
            self.store_mount(point, upper)
        elif way == "moved over":
            self.store_mount(here / "new", upper, register=False)
            self.tmpfs(point, lower)
            self.mount("--move", here / "new", point)
        elif way == "hidden under":
            # Propagation puts a mount at the same point, later, in a stack that a mount over a
            # parent directory hides.
            shared, peer = here / "hidden/x", here / "peer"
            shared.parent.mkdir()
            self.tmpfs(shared.parent)
            shared.mkdir()
            self.tmpfs(shared)
            tool("mount", "--no-mtab", "--make-shared", shared)
            (shared / "point").mkdir()
            self.bind(shared, peer)
            self.tmpfs(shared.parent)
            shared.mkdir()
            point = shared / "point"
            self.store_mount(point, upper)
            self.tmpfs(peer / "point", lower)
        else:
            # A mount on the master slides in underneath what its slave already has there.
            (here / "master").mkdir()
            self.tmpfs(here / "master")
            tool("mount", "--no-mtab", "--make-shared", here / "master")
            self.bind(here / "master", here / "slave")
            tool("mount", "--no-mtab", "--make-slave", here / "slave")
            (here / "master/point").mkdir()
            point = here / "slave/point"
            self.store_mount(point, upper)
            self.tmpfs(here / "master/point", lower)
        return point

    def assert_the_top_decides(self, way, lower, upper, tag="", **options):
        """A store on a stack of two mounts is remounted as the one on top has it, with all its
        flags, and comes back as it was found."""
        here = self.dir / f"{way}-{lower}-{upper}{tag}".replace(" ", "-")
        store = self.stack(here, way, lower, f"{upper},nosuid,nodev,noexec,nodiratime")
        as_found = mount_line(store)
        self.assertEqual(len(as_found), 2)
        if upper == "ro":
            remounts = [f"re-mounted {store} as {state}" for state in ["RW", "RO"]]
        else:
            remounts = []
        options.setdefault("env", {})["VELMORA_IMAGEFS_DIR"] = str(store)
        added = self.lines("imagefs blob add a", **options)
        self.assertEqual(added, [*remounts[:1], sha256(b"a"), *remounts[1:]])
        self.assertEqual(mount_line(store), as_found)

    def test_the_mount_on_top_decides_however_it_came_to_be_there(self):
        for way in ["mounted over", "moved over", "slid under", "hidden under"]:
            for lower, upper in [("ro", "rw"), ("rw", "ro")]:
                with self.subTest(way=way, lower=lower, upper=upper):
                    self.assert_the_top_decides(way, lower, upper)

    def test_the_mount_on_top_is_found_where_statx_does_not_name_it(self):
        # A kernel before 5.8, and filters that refuse the call. The descriptor's fdinfo names the
        # mount; where that cannot be read either, the mounts' parents tell the top of one stack.
        for statx, fdinfo in [("hide", ""), ("ENOSYS", ""), ("EPERM", ""), ("EPERM", "ENOENT")]:
            shim = {"STATX_SHIM": statx, "FDINFO_SHIM": fdinfo}
            for way in ["mounted over", "moved over", "slid under", "hidden under"]:
                for lower, upper in [("ro", "rw"), ("rw", "ro")]:
                    with self.subTest(shim=shim, way=way, lower=lower, upper=upper):
                        traced = self.shimmed(shim, "trace=statx,openat,mount")
                        self.assert_the_top_decides(
                            way, lower, upper, f"-{statx}{fdinfo}", **traced
                        )
                        calls = self.traced_calls()
                        self.assertEqual(
                            any(c.startswith("statx(") for c in calls), statx == "hide"
                        )
                        self.assertTrue(any("O_PATH" in call for call in calls))
                        self.assertEqual(any("/proc/self/fdinfo/" in c for c in calls), not fdinfo)
                        if upper == "ro":
                            self.assertIn("MS_NOSUID|MS_NODEV|MS_NOEXEC", calls[-1])
        # A store that is no mount point needs no mount's id at all.
        for statx in ["hide", "ENOSYS", "EPERM"]:
            with self.subTest(statx=statx, store="plain"):
                shim = self.shimmed({"STATX_SHIM": statx, "FDINFO_SHIM": "ENOENT"}, "trace=all")
                self.assertEqual(self.lines("imagefs blob add b", **shim), [sha256(b"b")])
                self.assertFalse(any("O_PATH" in call for call in self.traced_calls()))

    def test_a_mount_hidden_under_a_mount_on_a_parent_is_no_mount_point_there(self):
        # Below the mount that hides it, or beside it, on the mount that both stand on.
        for statx, fdinfo in [("", ""), ("hide", ""), ("EPERM", "ENOENT")]:
            for under in ["below", "beside"]:
                with self.subTest(statx=statx, fdinfo=fdinfo, under=under):
                    here = self.dir / f"hidden-{under}-{statx}{fdinfo}"
                    here.mkdir()
                    self.tmpfs(here)
                    (here / "x").mkdir()
                    if under == "below":
                        self.tmpfs(here / "x")
                    (here / "x/point").mkdir()
                    self.tmpfs(here / "x/point", "ro")
                    self.tmpfs(here / "x")
                    store = here / "x/point"
                    self.out("imagefs init", store)
                    self.assertEqual(len(mount_line(store)), 1)
                    shim = self.shimmed({"STATX_SHIM": statx, "FDINFO_SHIM": fdinfo}, "trace=mount")
                    shim["env"]["VELMORA_IMAGEFS_DIR"] = str(store)
                    self.assertEqual(self.lines("imagefs blob add a", **shim), [sha256(b"a")])
                    self.assertEqual(self.traced_calls(), [])

    def shimmed(self, variables, trace):
        """Arguments for `invoke` that run the program with the shim preloaded, under strace."""
        shim = BUILD / "tests/mount_id_shim.so"
        preload = [f"--env=LD_PRELOAD={shim}", *(f"--env={k}={v}" for k, v in variables.items())]
        traced = self.strace("-e", trace, *preload)
        traced["env"]["ASAN_OPTIONS"] += ":verify_asan_link_order=0"
        return traced

    def test_a_mount_point_is_found_whatever_its_name_holds(self):
        # The mount table writes each of these as an escape, which is also a name of its own.
        for name in ["x y", "x\ty", "x\ny", "x\\y"]:
            with self.subTest(name=name):
                store = self.dir / name
                self.store_mount(store, "ro")
                opened, closed = (f"re-mounted {store} as {state}\n" for state in ["RW", "RO"])
                added = self.out("imagefs blob add a", env={"VELMORA_IMAGEFS_DIR": str(store)})
                self.assertEqual(added, f"{opened}{sha256(b'a')}\n{closed}")
        self.assertTrue(os.path.ismount("x y"))
        plain = self.dir / "x\\040y"
        self.out("imagefs init", plain)
        added = self.lines("imagefs blob add a", env={"VELMORA_IMAGEFS_DIR": str(plain)})
        self.assertEqual(added, [sha256(b"a")])

    def test_a_mount_point_named_in_another_encoding_is_no_obstacle(self):
        stick = os.fsdecode(os.fsencode(self.dir) + b"/cl\xe9")
        os.mkdir(stick)
        self.tmpfs(stick)
        self.assertEqual(self.lines("imagefs init", self.store), [])
        self.assertEqual(self.lines("imagefs blob add a"), [sha256(b"a")])

    def test_a_store_that_is_not_itself_the_mount_point_is_left_alone(self):
        self.mount_read_only()
        chain = ["Failed to add blob to ImageFS", "Read-only file system (os error 30)"]
        self.assertEqual(
            self.fails("imagefs blob add a --imagefsdir store/tmp", chain=chain).out, ""
        )


FLAGS = "cli.remount.Remount.test_it_is_opened_once_and_comes_back_with_all_its_flags"


class InAChroot(PrivateMounts, Case):
    """The tests that mount things, run in a chroot into a plain directory: there / is no mount
    point, and the mount that holds it is out of reach."""

    def make_root(self, holder):
        """A root in a directory of `holder`, of this system and this project."""
        root = Path(holder) / "root"
        root.mkdir()
        for name in ["bin", "lib", "lib64", "sbin"]:
            if os.path.islink(f"/{name}"):
                (root / name).symlink_to(os.readlink(f"/{name}"))
            elif os.path.isdir(f"/{name}"):
                self.bind(f"/{name}", root / name, "ro")
        for name in ["usr", "etc"]:
            self.bind(f"/{name}", root / name, "ro")
        (root / "dev").mkdir()
        self.mount("--rbind", "/dev", root / "dev")
        (root / "proc").mkdir()
        self.mount("-t", "proc", "proc", root / "proc")
        for name in ["tmp", "run", "mnt"]:
            (root / name).mkdir()
        (root / "tmp").chmod(0o1777)
        # The build may lie in the source tree, and is then bound over it.
        for tree in sorted({SOURCE, BUILD}):
            (root / tree.relative_to("/")).mkdir(parents=True, exist_ok=True)
            self.bind(tree, root / tree.relative_to("/"), "ro")
        self.assertFalse(os.path.ismount(root))
        return root

    def run_a_test(self, root, env, test=FLAGS):
        run = [sys.executable, "-B", SOURCE / "tests/run.py", BUILD, test]
        env = {**{name: value for name, value in os.environ.items() if name != "CI"}, **env}
        return subprocess.run(
            ["chroot", root, *run], capture_output=True, text=True, env=env, timeout=300
        )

    def test_a_test_makes_its_mount_namespace_private_there(self):
        root = self.make_root(self.dir)
        # Also one that makes a mount namespace of its own for the command.
        for test in [FLAGS, "cli.signing.WhereProcIsNotMounted"]:
            with self.subTest(test):
                done = self.run_a_test(root, {"CI": "true"}, test)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_it_is_skipped_where_the_mount_that_holds_the_root_is_shared(self):
        (self.dir / "shared").mkdir()
        self.tmpfs(self.dir / "shared")
        tool("mount", "--no-mtab", "--make-shared", self.dir / "shared")
        root = self.make_root(self.dir / "shared")
        outside = Path("/proc/self/mountinfo").read_text()
        done = self.run_a_test(root, {})
        self.assertEqual(done.returncode, 77, done.stderr)
        self.assertIn("/ is no mount point, and the mount that holds it is shared", done.stderr)
        self.assertEqual(Path("/proc/self/mountinfo").read_text(), outside)


class SetAside(PrivateMounts, StoreCase):
    """A store in which a conversion stopped with the old links set aside, on a mount that is
    read-only, on one that can never be written, or on one without room: what only reads finds the
    old links as the order in force and changes nothing, and a change is made only once they are
    back in place."""

    # Where the swap is refused: killed after the rename, or, where the directory cannot be
    # renamed either, while its links are taken out of it.
    STOPS = {
        "renamed": ["inject=rename:signal=KILL:when=2"],
        "copied": ["inject=rename:error=EXDEV", "inject=unlink,unlinkat:signal=KILL:when=3"],
    }
    READING = [
        "active list",
        "manifest list",
        "manifest show c",
        "manifest query name c",
        "manifest list-dependencies c",
        "queue list",
        "image list",
        "blob list",
        "export -m c exported",
    ]

    def stopped_conversion(self, stop):
        """Makes it in a directory of that name, and the store a mount point to be. Keeps what
        `active list` showed before."""
        self.store = self.dir / f"{stop}-store"
        self.new_store()
        self.link("00=a 01=b! 02=c")
        self.put("unused")
        self.listing = self.lines("imagefs active list")
        faults = ["inject=renameat2:error=EINVAL", *self.STOPS[stop]]
        self.invoke(
            "imagefs queue convert main",
            **self.strace(*(option for fault in faults for option in ["-e", fault])),
        )
        self.assertEqual(self.order("active.old"), "00=a 01=b! 02=c")
        # Renamed away, or still being taken apart.
        self.assertEqual(os.path.lexists(self.store / "active"), stop == "copied")
        self.store.rename(stop)
        self.store.mkdir()
        return stop

    def assert_read_as_it_lies(self):
        before = tree(self.store)
        for command in self.READING:
            shutil.rmtree("exported", ignore_errors=True)
            output = self.out(f"imagefs {command}")
            self.assertNotIn("re-mount", output)
            if command == "manifest show c":
                self.assertEqual(json.loads(output)["name"], "c")
        self.assertEqual(self.lines("imagefs active list"), self.listing)
        self.assertEqual(tree(self.store), before)

    def assert_changed_for_good(self, remounts):
        """The first change puts the links back and is then made, and it stays made."""
        self.assertEqual(self.lines("imagefs manifest deactivate c"), remounts)
        for command in ["active list", "gc", "manifest pin a"]:
            self.out(f"imagefs {command}")
            self.assertEqual(self.lines("imagefs active list"), self.listing[:2])
            self.assertEqual(self.order(), "00=a 01=b!")
        self.assertFalse((self.store / "active.old").exists())

    def test_on_a_read_only_mount(self):
        for stop in self.STOPS:
            with self.subTest(stop):
                saved = self.stopped_conversion(stop)
                self.tmpfs(self.store)
                shutil.copytree(saved, self.store, symlinks=True, dirs_exist_ok=True)
                self.remount(self.store, "ro")
                self.assert_read_as_it_lies()
                self.assert_changed_for_good(
                    [f"re-mounted {self.store} as {state}" for state in ["RW", "RO"]]
                )

    def test_on_a_file_system_that_can_never_be_written(self):
        for stop in self.STOPS:
            with self.subTest(stop):
                saved = self.stopped_conversion(stop)
                tool("mksquashfs", saved, f"{saved}.img", "-noappend", "-quiet")
                # As a device has it: the medium itself is read-only, not only the mount.
                self.mount("-t", "squashfs", "-o", "loop,ro", f"{saved}.img", self.store)
                self.assert_read_as_it_lies()
                # It says why the links cannot be put back, and refuses the change for it.
                put_back = ["Failed to put back the links that a conversion set aside", EACCES]
                collect = [
                    "Failed to garbage collect ImageFS",
                    "Failed to garbage collect manifests",
                ]
                for command, chain in [
                    ("manifest deactivate c", ["Failed to deactivate manifest", *put_back]),
                    ("gc", [*collect, *put_back]),
                ]:
                    output = self.fails(f"imagefs {command}", chain=chain)
                    refused = f"failed to re-mount {self.store}: EACCES: Permission denied\n"
                    self.assertEqual(output.out, refused)
                self.assert_read_as_it_lies()

    def test_on_an_overlay_without_a_free_inode(self):
        for stop in self.STOPS:
            with self.subTest(stop):
                saved = self.stopped_conversion(stop)
                layers = self.dir / f"{stop}-layers"
                layers.mkdir()
                self.tmpfs(layers, "size=1m,nr_inodes=64")
                (layers / "upper").mkdir()
                (layers / "work").mkdir()
                # Where the old directory lies in the lower layer, it cannot be renamed back.
                lower = f"lowerdir={saved},upperdir={layers}/upper,workdir={layers}/work"
                self.mount(
                    "-t", "overlay", "-o", f"{lower},redirect_dir=off", "overlay", self.store
                )
                self.fill(layers, blocks=False, inodes=True)
                self.assert_read_as_it_lies()
                put_back = ["Failed to put back the links that a conversion set aside", ENOSPC]
                self.assert_refused(
                    "imagefs manifest deactivate c",
                    chain=["Failed to deactivate manifest", *put_back],
                )
                self.assert_read_as_it_lies()
                for filler in layers.glob("filler*"):
                    filler.unlink()
                self.assert_changed_for_good([])
