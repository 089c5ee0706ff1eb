"""imagefs queue: creating, switching, removing and converting."""

import os
import shutil

from support.harness import EACCES, ENOSPC, PrivateMounts, StoreCase, tool, write

EPERM = "Operation not permitted (os error 1)"


class Queues(StoreCase):
    def active_queue(self):
        return self.out("imagefs queue get-active")

    def test_switching_changes_the_boot_order_in_force(self):
        self.assertEqual((self.out("imagefs queue list"), self.active_queue()), ("", ""))
        self.put("a")
        self.out("imagefs queue create empty")
        self.out("imagefs manifest activate --queue full a")
        write(self.store / "queues/file", "")
        self.assertCountEqual(self.lines("imagefs queue list --queue full"), ["empty", "full"])

        for queue, order in [("full", "00=a"), ("empty", "")]:
            self.out("imagefs queue activate", queue)
            self.assertEqual(os.readlink(self.store / "active"), f"queues/{queue}")
            self.assertEqual((self.active_queue(), self.order()), (f"{queue}\n", order))

        self.out("imagefs queue remove full")
        self.assertEqual(self.lines("imagefs queue list"), ["empty"])
        self.assertEqual(self.names("manifests"), ["a.vmf"])

    def test_refusals(self):
        self.link("00=a")
        self.out("imagefs queue create q")
        self.fails(
            "imagefs queue activate q",
            chain=["Failed to activate queue", "Named queues are not enabled"],
        )
        self.out("imagefs queue convert main")
        write(self.store / "queues/file", "")
        for words, chain in [
            ("create q", ["Failed to create queue", "entity already exists"]),
            ("remove main", ["Failed to remove queue", "Cannot remove active queue"]),
            ("remove x", ["Failed to remove queue", "Queue does not exist"]),
            ("activate x", ["Failed to activate queue", "Named queue does not exist"]),
            ("activate file", ["Failed to activate queue", "Named queue does not exist"]),
            ("convert q", ["Failed to convert to named queues", "Named queue already exists"]),
        ]:
            self.assert_refused(f"imagefs queue {words}", chain=chain)

    def test_a_name_must_be_one_path_component(self):
        self.link("00=a", "queues/q")
        write("p.toml", "components = []")
        commands = [f"queue {verb}" for verb in ["create", "remove", "activate", "convert"]] + [
            f"{command} --queue"
            for command in [
                "active list",
                "active prune 0",
                "active pin a",
                "active unpin a",
            ]
            + ["manifest activate a", "manifest deactivate a", "manifest create -a 0 p.toml"]
        ]
        for command in commands:
            for name in ["", ".", "..", "q/pin", str(self.store)]:
                with self.subTest(command=command, name=name):
                    output = self.assert_refused(f"imagefs {command}", name, chain=[...])
                    self.assertIn("Invalid queue name", output.chain[-1])

    def test_a_queue_name_that_is_not_used_is_not_looked_at(self):
        self.link("00=a", "queues/q")
        write("p.toml", "components = []")
        names = ["", "..", "../x"]
        for name in names:
            with self.subTest(name=name):
                self.assertEqual(self.lines("imagefs queue list --queue", name), ["q"])
                self.out("imagefs manifest create --queue", name, "p.toml")
        self.assertEqual(len(self.names("manifests")), 1 + len(names))
        self.assertEqual((self.order(), self.order("queues/q")), ("", "00=a"))

    def test_the_queue_in_force_is_protected_under_any_name(self):
        self.out("imagefs queue convert", b"\xff")
        self.fails(
            "imagefs queue get-active",
            chain=["Failed to retrieve active queue", "Active name is invalid"],
        )
        (self.store / "queues/alias").symlink_to(os.fsdecode(b"\xff"))
        for active in [b"\xff", "alias"]:
            self.out("imagefs queue activate", active)
            self.assert_refused(
                "imagefs queue remove", b"\xff", chain=["Failed to remove queue", ...]
            )

    def test_a_broken_active_link_is_reported_and_can_be_replaced(self):
        self.out("imagefs queue create q")
        for target, reason in [
            ("./queues/q", "Active symlink does not point to a queue"),
            ("queues/..", "Active symlink is invalid"),
            ("nowhere", "Active symlink does not point to a queue"),
        ]:
            (self.store / "active").unlink(missing_ok=True)
            (self.store / "active").symlink_to(target)
            self.fails(
                "imagefs queue get-active", chain=["Failed to retrieve active queue", reason]
            )
            self.out("imagefs queue activate q")
            self.assertEqual(self.active_queue(), "q\n")

    def limited_file_system(self, *faults):
        return self.strace(
            "-e", "inject=renameat2:error=EINVAL", *(f"--inject={f}" for f in faults)
        )

    def test_a_conversion_stopped_between_its_two_renames_loses_no_link(self):
        self.link("00=a 01=b!")
        self.put("d")
        listing = self.lines("imagefs active list")
        self.invoke(
            "imagefs queue convert main", **self.limited_file_system("rename:signal=KILL:when=2")
        )
        self.assertFalse((self.store / "active").exists())
        # Who may not put them back reads them as the order in force, and may change nothing.
        somebody = self.as_user(64_000)
        self.assertEqual(self.lines("imagefs active list", **somebody), listing)
        self.assertRegex(self.out("imagefs manifest list @1", **somebody), r"^\S+  b / 1\n$")
        put_back = ["Failed to put back the links that a conversion set aside", EACCES]
        self.assert_refused(
            "imagefs gc",
            chain=[
                "Failed to garbage collect ImageFS",
                "Failed to garbage collect manifests",
                *put_back,
            ],
            **somebody,
        )
        # The next command puts the old links back before it reads or changes the boot order.
        self.assertEqual(self.lines("imagefs active list"), listing)
        for command in ["manifest activate --rank 2 d", "queue remove main", "queue convert main"]:
            self.out(f"imagefs {command}")
        self.out("imagefs gc")
        self.assertEqual(self.order(), "00=a 01=b! 02=d")
        self.assertEqual(self.names("manifests"), ["a.vmf", "b.vmf", "d.vmf"])

    def test_old_links_that_cannot_be_put_back_stay_and_keep_their_manifests(self):
        def queue_in_force():
            self.link("00=d", "queues/q")
            (self.store / "active").symlink_to("queues/q")

        # What an earlier release could leave: old links set aside, and a boot order made anew.
        # Neither is the order that they came from, and neither takes them back.
        for kind, make in [("queue", queue_in_force), ("directory", lambda: self.link("00=d"))]:
            with self.subTest(kind):
                self.new_store()
                self.link("00=a 01=b!", "active.old")
                make()
                self.out("imagefs active list")
                self.out("imagefs gc")
                self.assertEqual((self.order(), self.order("active.old")), ("00=d", "00=a 01=b!"))
                self.assertEqual(self.names("manifests"), ["a.vmf", "b.vmf", "d.vmf"])

        # Where the conversion may need the name of the old links, it refuses to delete them.
        lacks = f"'{self.store}/active.old/00' is a link that the boot order in force lacks"
        self.assert_refused(
            "imagefs queue convert main", chain=["Failed to convert to named queues", lacks]
        )

    def test_a_copy_of_old_links_that_may_not_be_deleted_keeps_no_change_from_being_made(self):
        # What a conversion stopped while it deleted the old links leaves: the queue in force, and
        # a copy of what it holds, which its owner may delete and somebody else may not.
        self.link("00=a 01=b!", "queues/main")
        (self.store / "active").symlink_to("queues/main")
        self.link("00=a 01=b!", "active.old")
        self.put("c")
        somebody = self.as_user(64_000)
        for path in [self.store, *self.store.rglob("*")]:
            if not path.is_relative_to(self.store / "active.old"):
                os.chown(path, 64_000, 64_000, follow_symlinks=False)
        for command in ["manifest pin c", "manifest unpin c", "manifest remove c", "gc"]:
            self.out(f"imagefs {command}", **somebody)
        self.assertEqual((self.order(), self.order("active.old")), ("00=a 01=b!", "00=a 01=b!"))
        self.assertEqual(self.names("manifests"), ["a.vmf", "b.vmf"])
        # Whoever may delete it does so.
        self.out("imagefs manifest pin a")
        self.assertFalse(os.path.lexists(self.store / "active.old"))

    def test_a_conversion_refuses_to_lose_what_is_not_ours(self):
        active = self.store / "active"

        def notes():
            write(active / "notes/file", "")
            (active / "notes/07").symlink_to(self.store / "version")

        neither = "neither an active link nor a pin"
        retired, limited = self.store / "active.old", self.limited_file_system()

        def stranger(entry):
            return [f"'{active / entry}' is {neither}"]

        user = 64_000
        somebody = self.as_user(user)

        def unseen_pin():
            for path in [self.store, *self.store.rglob("*")]:
                os.chown(path, user, user, follow_symlinks=False)
            os.makedirs("private", 0o700, exist_ok=True)
            (active / "pin/other").symlink_to(self.dir / "private/x")

        for make, reason, options in [
            (lambda: write(active / "05", ""), stranger("05"), {}),
            (notes, stranger("notes"), {}),
            (lambda: (active / "07").symlink_to(self.store / "version"), stranger("07"), {}),
            (lambda: (active / "1a").symlink_to("../manifests/a.vmf"), stranger("1a"), {}),
            # Named as a new link of ours is, but not one that we would make.
            (lambda: (active / ".new.x").symlink_to("/"), stranger(".new.x"), {}),
            (lambda: (active / ".new.y").symlink_to("../version"), stranger(".new.y"), {}),
            (lambda: os.mkdir(active / ".new.z"), stranger(".new.z"), {}),
            (lambda: write(active / "pin/kept", ""), stranger("pin/kept"), {}),
            # It might be the pin of a link, and would not be copied.
            (unseen_pin, [f"Failed to read metadata for {active}/pin/other", EACCES], somebody),
            # Where the two directories cannot trade places, what an earlier conversion left
            # under the retired name has to go first.
            (lambda: write(retired / "notes", ""), [f"'{retired}/notes' is {neither}"], limited),
            (lambda: write(retired, ""), [f"'{retired}' is {neither}"], limited),
        ]:
            with self.subTest(reason[0]):
                self.new_store()
                self.link("00=a 01=b!")
                make()
                self.assert_refused(
                    "imagefs queue convert main",
                    chain=["Failed to convert to named queues", *reason],
                    **options,
                )
                self.assertFalse((self.store / "queues/main").exists())

        # Ours: a link whose manifest is gone, a pin whose link is, a new link that an activation
        # was killed before it could rename, and an old boot order under the retired name.
        self.new_store()
        self.link("00=a 01=b 02=c")
        (self.store / "manifests/b.vmf").unlink()
        (active / "pin/03").symlink_to("../03")
        (active / ".new.x1Y2z3").symlink_to("../manifests/a.vmf")
        shutil.copytree(active, retired, symlinks=True)
        self.out("imagefs queue convert main", **limited)
        self.assertEqual(self.order(), "00=a 02=c")
        self.assertFalse(retired.exists())

    def test_conversion_carries_links_and_pins_over(self):
        order = "00=a 01=b! 03-old=c"
        overlay = self.limited_file_system("rename:error=EXDEV:when=1")
        # And a container's filter that refuses the call that trades the two, as ENOSYS or EPERM.
        filtered = [self.strace("-e", f"inject=renameat2:error={e}") for e in ["ENOSYS", "EPERM"]]
        for options in [{}, self.limited_file_system(), overlay, *filtered]:
            self.new_store()
            self.link(order)
            self.out("imagefs queue convert main", **options)
            self.assertEqual((self.active_queue(), self.order()), ("main\n", order))
            self.assertEqual(os.listdir(self.store / "tmp"), [])
            self.assertFalse((self.store / "active.old").exists())

        self.out("imagefs queue convert copy")
        self.assertEqual(self.active_queue(), "copy\n")
        self.assertEqual((self.order("queues/copy"), self.order("queues/main")), (order, order))


class WhereActiveLies(PrivateMounts, StoreCase):
    def test_a_conversion_that_could_not_replace_active_changes_nothing(self):
        order = "00=a 01=b!"
        user = 64_000
        somebody = self.as_user(user)
        without_override = {
            "via": ["setpriv", "--inh-caps=-dac_override", "--bounding-set=-dac_override"]
        }

        def mounted(active, *args):
            self.mount(*args, active)
            self.link(order)

        def pins_mounted(active):
            pins = {pin.name: os.readlink(pin) for pin in (active / "pin").iterdir()}
            self.tmpfs(active / "pin")
            for name, target in pins.items():
                (active / "pin" / name).symlink_to(target)

        def owned(paths):
            for path in paths:
                os.chown(path, user, user, follow_symlinks=False)

        def flagged(flag):
            def set_flag(active):
                tool("chattr", f"+{flag}", active)
                self.addCleanup(tool, "chattr", f"-{flag}", active)

            return set_flag

        def outside(active):
            return [
                p for p in [self.store, *self.store.rglob("*")] if active not in [p, *p.parents]
            ]

        def mount_point(active):
            return [f"'{active}' is a mount point, which a link cannot take the place of"]

        def pins_mount_point(active):
            return [f"'{active / 'pin'}' is a mount point, which cannot go with the links"]

        def unchangeable(error):
            return lambda active: [f"Failed to replace {active} with a link", error]

        for kind, make, reason, options in [
            ("a tmpfs", lambda a: mounted(a, "-t", "tmpfs", "tmpfs"), mount_point, {}),
            ("a mount of its own", lambda a: self.bind(a, a), mount_point, {}),
            ("a tmpfs on its pins", pins_mounted, pins_mount_point, {}),
            ("root's", lambda a: owned(outside(a)), unchangeable(EACCES), somebody),
            (
                "another's, to root without the right to override",
                lambda a: owned([a, *a.rglob("*")]),
                unchangeable(EACCES),
                without_override,
            ),
            ("immutable", flagged("i"), unchangeable(EPERM), {}),
            ("append-only", flagged("a"), unchangeable(EPERM), {}),
        ]:
            with self.subTest(kind):
                self.store = self.dir / f"store-{len(list(self.dir.glob('store-*')))}"
                self.new_store()
                self.link(order)
                active = self.store / "active"
                make(active)
                self.assert_refused(
                    "imagefs queue convert main",
                    chain=["Failed to convert to named queues", *reason(active)],
                    **options,
                )

    def test_a_conversion_without_room_for_its_queue_leaves_none_and_can_be_tried_again(self):
        self.link("00=a 01=b!")
        (self.store / "queues").mkdir()
        # Room for the queue and its first link only.
        self.tmpfs(self.store / "queues", "size=64k,nr_inodes=3")
        self.assert_refused(
            "imagefs queue convert main", chain=["Failed to convert to named queues", ENOSPC]
        )
        self.remount(self.store / "queues", "nr_inodes=64")
        self.out("imagefs queue convert main")
        self.assertEqual(self.order("queues/main"), "00=a 01=b!")
