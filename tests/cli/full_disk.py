"""A store on a file system that has really run out of space: a tmpfs, and ext4 or XFS on a loop
device."""

import json
import os

from cli import crash
from support.changes import CHANGES, ROOMLESS, ChangeCase
from support.harness import ENOSPC, PrivateMounts, manifest, sha256, snapshot, write


class SmallDisk(PrivateMounts):
    filesystem = "tmpfs"

    def setUp(self):
        super().setUp()
        self.small_disk(self.store, self.filesystem)

    def fill(self, *, inodes, blocks=True):
        super().fill(self.store, blocks=blocks, inodes=inodes)


class FullDisk(SmallDisk, ChangeCase):
    def test_a_change_fails_clearly_and_leaves_the_store_as_it_was(self):
        only_links = ["activate", "convert", "switch"]
        for change in CHANGES.keys() - ROOMLESS:
            for inodes in [True] if change in only_links else [True, False]:
                with self.subTest(change=change, inodes=inodes):
                    self.prepare(change)
                    self.fill(inodes=inodes)
                    output = self.assert_refused(CHANGES[change], chain=[...])
                    self.assertEqual(output.chain[-1], ENOSPC)

    def test_an_install_with_room_for_part_of_it_stores_nothing(self):
        # Inodes for some of the new link, the manifest and its blob, but not for all of them: each
        # refusal leaves the store as it was, until the first install that has room for it all.
        write("in/m.vmf", manifest("m"))
        for change, command, name in [
            ("install", "vmf install -a in/m.vmf", "m"),
            ("install", CHANGES["install"], "new"),
            ("install encrypted", CHANGES["install encrypted"], "new"),
            ("reinstall", CHANGES["reinstall"], "c"),
        ]:
            for free in range(5):
                with self.subTest(command=command, free=free):
                    self.prepare(change)
                    self.fill(inodes=True, blocks=False)
                    for i in range(free):
                        os.unlink(self.store / f"filler{i}")
                    before = snapshot(self.store)
                    output = self.invoke(command)
                    if output.status == 0:
                        self.assertEqual(self.order().split()[:2], [f"00={name}", "01=a"])
                        break
                    self.assertEqual((output.status, output.chain[-1]), (1, ENOSPC))
                    self.assertEqual(snapshot(self.store), before)
            else:
                self.fail(f"{command} found no room")

    def prepare_apps(self, command, *, snapshot_of=None):
        """Two versions of `app`, on a disk without a free block or inode. `snapshot_of` gets hard
        links to every file of a folder of the store, as `cp -al` makes them."""
        self.prepare(command)
        for tag in ["1", "2"]:
            self.out(f"imagefs image create --force app:{tag} old-image")
        os.rmdir(self.store / "tmp")
        if snapshot_of:
            os.mkdir(self.store / "snapshot")
            for name in os.listdir(self.store / snapshot_of):
                os.link(self.store / snapshot_of / name, self.store / "snapshot" / name)
        self.fill(inodes=True)

    def test_making_room_needs_no_room(self):
        for command in [
            "gc --prune 2",
            f"blob remove {sha256(b'unused')}",
            "manifest remove unused",
            "manifest deactivate a",
            "image remove web:1",
            "image remove app:1",
            "image remove app:2",
            "image remove --multiple app",
        ]:
            with self.subTest(command):
                self.prepare_apps(command)
                before = len(snapshot(self.store))
                self.out(f"imagefs {command}")
                self.assertLess(len(snapshot(self.store)), before)

    def test_removing_a_tag_needs_no_room(self):
        for command, tags in [
            ("image tag remove app:1", ["()", "2"]),
            ("image tag remove app:2", ["1", "()"]),
            ("image tag remove app:1 none", ["1", "2"]),
        ]:
            with self.subTest(command):
                self.prepare_apps(command)
                before = snapshot(self.store)
                self.out(f"imagefs {command}")
                listed = [line.split()[-1] for line in self.lines("imagefs image list app")]
                self.assertEqual(listed, tags)
                changed = {
                    name
                    for name, content in snapshot(self.store).items()
                    if before.get(name) != content
                }
                self.assertLessEqual(changed, {"meta/images/app"})

    def test_a_references_file_with_other_names_is_not_changed_in_place(self):
        # Written over in place, the file would change under its other names too.
        for command in ["image remove app:1", "image tag remove app:2"]:
            with self.subTest(command):
                self.prepare_apps(command, snapshot_of="meta/images")
                output = self.assert_refused(f"imagefs {command}", chain=[...])
                self.assertEqual(output.chain[-1], ENOSPC)

    def test_a_tag_that_crosses_a_sector_boundary_stays(self):
        # The first line's tag runs from byte 136 across the end of the first sector, at 512.
        long = "t" * 400
        self.prepare("long tag")
        self.out(f"imagefs image create --force app:{long} old-image")
        self.out("imagefs image create --force app:2 old-image")
        self.fill(inodes=True)
        self.assert_refused(
            f"imagefs image tag remove app:{long}", chain=["Failed to remove image tag", ENOSPC]
        )

    def test_an_existing_store_is_initialised_again_as_it_is(self):
        self.prepare("init")
        self.fill(inodes=True)
        before = snapshot(self.store)
        self.out("imagefs init", self.store)
        self.assertEqual(snapshot(self.store), before)

    def test_signing_or_encrypting_a_file_never_destroys_the_only_copy(self):
        self.prepare("sign")
        # Just short of a page, so that the new text needs room that the old one did not take.
        large = manifest("large", notes="")
        large["notes"] = "x" * (4000 - len(json.dumps(large)))
        for name in ["a", "b"]:
            write(self.store / f"manifests/{name}.vmf", large)
            write(self.store / f"manifests/{name}.evmf", "old")
        # With another name, a file is written in place.
        for name in ["b.vmf", "b.evmf"]:
            os.link(self.store / "manifests" / name, self.store / f"also-{name}")
        self.fill(inodes=False)
        for file in ["a.vmf", "b.vmf"]:
            for words, message in [
                ("sign -k signer.key --cert signer.pem", "Failed to write VMF"),
                ("encrypt -k keys", "Failed to encrypt VMF"),
            ]:
                with self.subTest(file=file, command=words):
                    self.assert_refused(
                        f"vmf {words} store/manifests/{file}", chain=[message, ENOSPC]
                    )

    def test_a_file_whose_new_copy_has_no_inode_is_written_in_place(self):
        self.prepare("sign")
        file = write(self.store / "manifests/m.vmf", manifest("m"))
        before = os.stat(file)
        self.fill(inodes=True, blocks=False)
        self.out(f"vmf sign -k signer.key --cert signer.pem {file}")
        self.assertEqual(os.stat(file).st_ino, before.st_ino)
        self.assertIn("auth", json.loads(file.read_text())["meta"])


class Filled(SmallDisk):
    """Makes the changes that must work on a full disk, on one."""

    changes = sorted(ROOMLESS)

    def prepare(self, change):
        super().prepare(change)
        self.fill(inodes=True)

    def restore(self):
        super().restore()
        self.fill(inodes=True)


class KilledOnAFullDisk(Filled, crash.Killed):
    pass


class PowerCutOnAFullDisk(Filled, crash.PowerCut):
    pass


class FullExt4(FullDisk):
    filesystem = "ext4"


class KilledOnAFullExt4(KilledOnAFullDisk):
    filesystem = "ext4"


class PowerCutOnAFullExt4(PowerCutOnAFullDisk):
    filesystem = "ext4"


class FullXfs(FullDisk):
    filesystem = "xfs"
