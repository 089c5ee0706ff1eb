"""The boot order. Every test runs on active/, on a queue by name, and on the active queue."""

import itertools
import os
import shutil

from support.harness import (
    BUILD,
    EACCES,
    EEXIST,
    PrivateMounts,
    StoreCase,
    display,
    manifest,
    tool,
    write,
)

EPERM = "Operation not permitted (os error 1)"
EROFS = "Read-only file system (os error 30)"

PINNED = "The active is pinned"


class Plain(StoreCase):
    directory = "active"
    selector = []

    def start(self, order):
        for area in ["active", "queues"]:
            if not (self.store / area).is_symlink():
                shutil.rmtree(self.store / area, ignore_errors=True)
        self.put("new")
        self.link(order, self.directory)
        # Removed behind the program's back, so that its links lead nowhere.
        (self.store / "manifests/gone.vmf").unlink(missing_ok=True)

    def check(self, rows):
        for before, command, after in rows:
            with self.subTest(before=before, command=command):
                self.start(before)
                self.out(f"imagefs {command}", *self.selector)
                self.assertEqual(self.order(self.directory), after)

    def check_refused(self, rows):
        for before, command, chain in rows:
            with self.subTest(before=before, command=command):
                self.start(before)
                self.assert_refused(f"imagefs {command}", *self.selector, chain=chain)

    def test_activation_shifts_only_the_unbroken_run(self):
        self.check(
            [
                ("", "manifest activate new", "00=new"),
                ("00=a 01=b 02=c 04=d", "manifest activate new", "00=new 01=a 02=b 03=c 04=d"),
                ("00=a 01=b 02=c 04=d", "manifest activate c", "00=c 01=a 02=b 04=d"),
                ("00=a 01=b 02=c", "manifest activate --rank 1 a", "01=a 02=b 03=c"),
                ("00=a! 01=b", "manifest activate --rank 1 new", "00=a! 01=new 02=b"),
                ("00=a! 01=b", "manifest activate a", "00=a! 01=b"),
                ("07-old=a", "manifest activate --rank 7 new", "07=new 08-old=a"),
                ("00=a 01=b 02=a", "manifest activate a", "00=a 01=b"),
                ("98=a", "manifest activate --rank 98 new", "98=new 99=a"),
            ]
        )

    def test_a_refused_activation_changes_nothing(self):
        failed = "Failed to activate manifest"

        def shifting(rank):
            return [
                failed,
                "Failed to increment actives",
                f"Failed to re-rank active {rank} to {rank + 1}",
            ]

        taken = "An active with the specified rank already exists"
        too_high = "Active rank 100 is above the maximum of 99"
        self.check_refused(
            [
                ("00=a 01=b! 02=c", "manifest activate new", [*shifting(1), PINNED]),
                ("00=a 05=b!", "manifest activate b", [failed, PINNED]),
                ("00=a 00-x=b", "manifest activate new", [*shifting(0), taken]),
                ("98=a 99=b", "manifest activate --rank 98 new", [*shifting(99), too_high]),
                ("", "manifest activate --rank 100 new", [failed, too_high]),
                ("", "manifest activate --rank 256 new", ["Failed to parse rank argument", ...]),
            ]
        )

    def test_deactivation_closes_the_gaps_around_pins(self):
        self.check(
            [
                ("00=a 01=b 03=c", "manifest deactivate b", "00=a 01=c"),
                (
                    "00=x 01=a 03=b! 05=c 09-old=d",
                    "manifest deactivate x",
                    "00=a 03=b! 04=c 05-old=d",
                ),
                ("00=a 01=b 02=a", "manifest deactivate a", "00=b"),
            ]
        )
        failed = "Failed to deactivate manifest"
        self.check_refused(
            [
                ("01=a!", "manifest deactivate a", [failed, PINNED]),
                ("01=a", "manifest deactivate new", [failed, "Manifest new.vmf is not active"]),
            ]
        )

    def test_pruning_keeps_the_first_and_the_pinned_where_they_are(self):
        self.check(
            [
                ("01=a 02=b 03=c 05=d! 06=e", "active prune +2", "01=a 02=b 05=d!"),
                ("00=a 01=b!", "active prune 0", "01=b!"),
                ("00=a", "active prune 255", "00=a"),
            ]
        )
        unparsed = "Failed to parse min-active argument"
        self.check_refused(
            [("00=a", "active prune -1", [unparsed, "invalid digit found in string"])]
        )

    def test_pins(self):
        self.check(
            [
                ("00=a 01-x=b", "active pin b", "00=a 01-x=b!"),
                ("00=a! 01=b!", "active unpin a", "00=a 01=b!"),
                ("00=a", "active unpin a", "00=a"),
            ]
        )
        self.check_refused(
            [
                ("00=a!", "active pin a", ["Failed to pin active", EEXIST]),
                ("00=a", "active pin new", ["Manifest is not active"]),
            ]
        )

    def test_a_pin_that_cannot_be_examined_hides_no_other(self):
        user = 64_000
        somebody = self.as_user(user)
        self.start("00=a! 01=b")
        for path in [self.store, *self.store.rglob("*")]:
            os.chown(path, user, user, follow_symlinks=False)
        os.mkdir("private", 0o700)
        (self.store / self.directory / "pin/other").symlink_to(self.dir / "private/x")

        self.assertEqual(
            self.lines("imagefs active list", *self.selector, **somebody),
            [f"@0  [P] - {display('a')}", f"@1  [ ] - {display('b')}"],
        )
        shifting = ["Failed to increment actives", "Failed to re-rank active 0 to 1"]
        self.assert_refused(
            "imagefs manifest activate new",
            *self.selector,
            chain=["Failed to activate manifest", *shifting, PINNED],
            **somebody,
        )
        self.out("imagefs manifest deactivate b", *self.selector, **somebody)
        self.assertEqual(self.order(self.directory), "00=a!")

    def test_what_is_not_ours_is_never_replaced(self):
        named = self.store / (self.directory if self.selector else "active")

        def renaming(source, target):
            return [f"Failed to rename {named}/{source} to {named}/{target}", EEXIST]

        strangers = {
            "file": lambda path: write(path, "a file"),
            "directory": os.mkdir,
            "link elsewhere": lambda path: path.symlink_to(self.store / "version"),
        }
        shifting = ["Failed to increment actives", "Failed to re-rank active 2 to 3"]
        for before, taken, command, chain in [
            (
                "00=a 01=b 02=c",
                "03",
                "activate new",
                ["Failed to activate manifest", *shifting, *renaming("02", "03")],
            ),
            (
                "01=a 03=b",
                "00",
                "deactivate a",
                ["Failed to deactivate manifest", *renaming("03", "00")],
            ),
        ]:
            for kind, make in strangers.items():
                with self.subTest(command=command, kind=kind):
                    self.start(before)
                    make(self.store / self.directory / taken)
                    self.assert_refused(f"imagefs manifest {command}", *self.selector, chain=chain)

    def test_a_link_whose_manifest_is_gone_gives_way(self):
        self.check(
            [
                ("00=gone", "manifest activate new", "00=new"),
                ("00=a 01=gone", "manifest activate new", "00=new 01=a"),
            ]
        )

    def test_only_valid_links_are_listed_or_touched(self):
        self.start("12=b 00=a! 123=a 1a=a")
        links = self.store / self.directory
        write(links / "03", "a file")
        (links / "04").symlink_to(self.store / "manifests/a.vmf")
        (links / "05").symlink_to("dangling")
        (links / "06").symlink_to(os.path.relpath(self.store / "version", links))
        self.assertEqual(
            self.lines("imagefs active list", *self.selector),
            [f"@0  [P] - {display('a')}", f"@12 [ ] - {display('b')}"],
        )
        chain = ["Failed to activate manifest", EEXIST]
        self.assert_refused("imagefs manifest activate --rank 3 new", *self.selector, chain=chain)

        self.out("imagefs active prune 0", *self.selector)
        self.assertEqual(self.names(self.directory), ["00", "03", "04", "05", "06", "123", "1a"])
        confirmation = self.out("imagefs manifest activate --rank 9 new", *self.selector)
        self.assertEqual(confirmation, f"Manifest '{display('new')}' set to rank 9\n")
        self.assertEqual(
            os.readlink(links / "09"), os.path.relpath(self.store / "manifests/new.vmf", links)
        )


class UnderAFilter(StoreCase):
    def test_a_filter_that_refuses_the_newer_access_check_changes_nothing(self):
        # Before Linux 5.8 the call is missing; some container runtimes refused it with EPERM.
        for error in ["ENOSYS", "EPERM"]:
            refused = self.strace("-f", "-e", f"inject=faccessat2:error={error}")
            for command, after in [
                ("manifest activate new", "00=new 01=a 02=b"),
                ("manifest deactivate a", "00=b"),
            ]:
                with self.subTest(error=error, command=command):
                    shutil.rmtree(self.store / "active", ignore_errors=True)
                    self.put("new")
                    self.link("00=a 01=b")
                    self.out(f"imagefs {command}", **refused)
                    self.assertEqual(self.order(), after)


class NamedQueue(Plain):
    directory = "queues/q"
    selector = ["--queue", "q"]


class ActiveQueue(Plain):
    directory = "queues/q"

    def setUp(self):
        super().setUp()
        (self.store / "active").symlink_to("queues/q")


class WhereTheLinksLie(PrivateMounts, StoreCase):
    """A boot order on a file system of its own, or in a directory that may not be changed."""

    def setUp(self):
        super().setUp()
        write("m.vmf", manifest("m"))
        write("img", "image")
        write(
            "p.toml", '[[components]]\nname = "c"\ntype = "t"\nsrc_file = "img"\nimage_name = "i"'
        )

    def another_store(self):
        """Each in a directory of its own, since a mount inside one cannot be removed with it."""
        self.store = self.dir / f"store-{len(list(self.dir.glob('store-*')))}"
        self.new_store()

    def test_a_boot_order_on_a_file_system_of_its_own_is_changed_in_place(self):
        for mount_point, directory, selector, in_force in [
            ("active", "active", [], False),
            ("queues", "queues/q", [], True),
            ("queues", "queues/q", ["--queue", "q"], False),
        ]:
            with self.subTest(mount_point=mount_point, selector=selector):
                self.another_store()
                (self.store / mount_point).mkdir()
                self.tmpfs(self.store / mount_point)
                if in_force:
                    (self.store / "active").symlink_to("queues/q")
                self.link("00=a 01=b 03=d", directory)
                self.put("c")
                self.put("new")
                self.out("imagefs manifest activate c", *selector)
                self.out("imagefs manifest activate --rank 3 new", *selector)
                self.out("imagefs manifest deactivate a", *selector)
                self.assertEqual(self.order(directory), "00=c 01=b 02=new 03=d")
                self.assertEqual(self.names(directory), ["00", "01", "02", "03"])

    def test_a_boot_order_that_cannot_be_changed_refuses_before_anything_is_stored(self):
        def renaming(error):
            active = self.store / "active"
            return [
                "Failed to activate manifest",
                "Failed to increment actives",
                "Failed to re-rank active 0 to 1",
                f"Failed to rename {active}/00 to {active}/01",
                error,
            ]

        user = 64_000
        somebody = self.as_user(user)
        install, create = "vmf install -a m.vmf", "imagefs manifest create -a 0 --queue qz p.toml"
        for command, locked, chain in [
            (install, "active", lambda: renaming(EACCES)),
            (create, "queues", lambda: ["Failed to activate manifest", EACCES]),
        ]:
            with self.subTest(command):
                self.another_store()
                self.link("00=a")
                (self.store / "queues").mkdir()
                for path in [self.store, *self.store.rglob("*")]:
                    if path != self.store / locked:
                        os.chown(path, user, user, follow_symlinks=False)
                self.assert_refused(command, chain=chain(), **somebody)
                os.chown(self.store / locked, user, user)
                self.out(command, **somebody)

        # A sticky one keeps each link for its owner and the directory's.
        self.another_store()
        self.link("00=a")
        for path in [self.store, *self.store.rglob("*")]:
            if path not in (self.store / "active", self.store / "active/00"):
                os.chown(path, user, user, follow_symlinks=False)
        (self.store / "active").chmod(0o1777)
        self.assert_refused(install, chain=renaming(EPERM), **somebody)
        os.chown(self.store / "active/00", user, user, follow_symlinks=False)
        self.out(install, **somebody)

        # Nor can root change a mount that is read-only. But a store that is mounted read-only
        # is opened for writing, and the boot order with it.
        self.another_store()
        (self.store / "active").mkdir()
        self.tmpfs(self.store / "active")
        self.link("00=a")
        self.remount(self.store / "active", "ro")
        self.assert_refused(install, chain=renaming(EROFS))
        # Nor a read-only mount of its own, of the same file system, in a store that is. Where
        # statx is refused and /proc shows no descriptor's mount, the mount table tells them apart.
        without_ids = {
            "LD_PRELOAD": str(BUILD / "tests/mount_id_shim.so"),
            "STATX_SHIM": "EPERM",
            "FDINFO_SHIM": "ENOENT",
            "ASAN_OPTIONS": f"{os.environ['ASAN_OPTIONS']}:verify_asan_link_order=0",
        }
        for ids, env in [("told", {}), ("hidden", without_ids)]:
            with self.subTest(mount_ids=ids):
                self.another_store()
                self.link("00=a")
                self.bind(self.store, self.store, "ro")
                self.bind(self.store / "active", self.store / "active", "ro")
                self.assert_refused(install, chain=renaming(EROFS), env=env)
                self.another_store()
                self.link("00=a")
                self.bind(self.store, self.store, "ro")
                self.out(install, env=env)
                self.assertEqual(self.order(), "00=m 01=a")

    def test_a_boot_order_that_only_takes_new_links_gets_them_where_nothing_moves(self):
        # An append-only directory takes new entries, but renames and removes none. A queue is
        # reached through the link `active`, and its own directory's flags are the ones that count.
        def append_only(order, held):
            self.another_store()
            (self.store / "active").mkdir()
            self.link(order)
            self.put("d")
            if held != "active":
                self.out("imagefs queue convert main")
            (self.store / "manifests/gone.vmf").unlink(missing_ok=True)
            tool("chattr", "+a", self.store / held)
            self.addCleanup(tool, "chattr", "-a", self.store / held)
            return self.store / held

        for held in ["active", "queues/main"]:
            for order, command, after in [
                ("", "vmf install -a m.vmf", "00=m"),
                ("00=a", "imagefs manifest activate --rank 5 d", "00=a 05=d"),
            ]:
                with self.subTest(held=held, command=command):
                    links = append_only(order, held)
                    self.out(command)
                    self.assertEqual(self.order(), after)
                    self.assertEqual(list(links.glob(".new.*")), [])

        # Where the flags cannot be asked for, statx tells them.
        unasked = self.strace("-e", "inject=ioctl:error=ENOTTY")
        activation, removal = "Failed to activate manifest", "Failed to remove {0}/00"
        shifting = [activation, "Failed to increment actives", "Failed to re-rank active 0 to 1"]
        for order, command, chain in [
            ("00=a", "vmf install -a m.vmf", [*shifting, "Failed to rename {0}/00 to {0}/01"]),
            ("00=a", "imagefs manifest activate --rank 5 a", [activation, removal]),
            ("05=gone", "imagefs manifest activate --rank 5 d", [activation]),
            ("00=a", "imagefs manifest deactivate a", ["Failed to deactivate manifest", removal]),
        ]:
            for held, (flags, options) in itertools.product(
                ["active", "queues/main"], [("asked", {}), ("from statx", unasked)]
            ):
                with self.subTest(order=order, command=command, held=held, flags=flags):
                    append_only(order, held)
                    causes = [cause.format(self.store / "active") for cause in chain]
                    self.assert_refused(command, chain=[*causes, EPERM], **options)
