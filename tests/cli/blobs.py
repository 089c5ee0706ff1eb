"""imagefs blob."""

import os

from support.harness import EEXIST, ENOENT, StoreCase, sha256, write

A, B = sha256(b"a"), sha256(b"b")
NOT_ADDED = "Failed to add blob to ImageFS"


class Blobs(StoreCase):
    def setUp(self):
        super().setUp()
        write("a", "a")
        write("-", "b")

    def test_adding_from_files_and_from_standard_input(self):
        self.assertEqual(self.lines("imagefs blob add a - a"), [A, B, A])
        large = os.urandom(300_000)
        self.assertEqual(
            self.lines("imagefs blob add - --hash", sha256(large), stdin=large), [sha256(large)]
        )
        self.assert_blobs(b"a", b"b", large)
        self.assertEqual(
            self.fails("imagefs blob add a missing", chain=[NOT_ADDED, ENOENT]).out, f"{A}\n"
        )

    def test_a_blob_is_copied_and_hashed_in_one_pass(self):
        self.out(
            "imagefs blob add",
            write("big", bytes(300_000)),
            **self.strace("-y", "-e", "trace=read"),
        )
        ours = [call for call in self.traced_calls() if f"<{self.dir}/" in call]
        self.assertEqual(sum(int(call.split()[-1]) for call in ours), 300_000)

    def test_a_copy_that_is_killed_leaves_nothing_to_take_up_the_disk(self):
        self.invoke("imagefs blob add a", **self.strace("-e", "inject=fsync:signal=KILL"))
        self.assertEqual((self.names("blobs"), self.names("tmp")), ([], []))

        no_unnamed_files = self.strace(
            "-P", self.store / "tmp", "-e", "inject=openat:error=EOPNOTSUPP"
        )
        self.out("imagefs blob add a", **no_unnamed_files)
        self.assertEqual((self.names("blobs"), self.names("tmp")), ([A], []))

    def test_a_refused_blob_leaves_nothing_and_takes_nothing(self):
        staged = write(self.store / "tmp/staged", "a")
        for words, chain in [
            (f"{B} a", [NOT_ADDED, "invalid data"]),
            (f"{B} -", [NOT_ADDED, "invalid data"]),
            (f"{B} {staged}", [NOT_ADDED, "invalid data"]),
            (f"{A} a a", ["Cannot add multiple blobs with --hash option"]),
            (f"{A[2:]} a", ["Failed to parse hash value", "Invalid string length"]),
        ]:
            self.assert_refused(f"imagefs blob add --hash {words}", chain=chain)
        self.out("imagefs blob add", staged)
        self.assertEqual((self.names("blobs"), self.names("tmp")), ([A], []))

    def test_partial_hashes(self):
        self.out("imagefs blob add a -")
        self.out("imagefs blob pin", A)
        write(self.store / "blobs/notes.txt", "")
        self.assertCountEqual(self.lines("imagefs blob list"), [A, B])
        self.assertEqual(self.lines("imagefs blob list", A[:2].upper()), [A])
        self.assertEqual(
            self.lines("imagefs blob path", B[:4], A + "00"),
            [f"{self.store}/blobs/{B}", f"{self.store}/blobs/{A}"],
        )
        for command, text, chain in [
            ("path", "", ["Multiple blobs match partial hash ''"]),
            ("path", "FF", ["No blob found for partial hash 'FF'"]),
            ("remove", "FF", ["No blob found matching hash 'FF'"]),
            ("pin", "abc", ["Failed to parse hash", "Odd number of digits"]),
            ("list", "0g", ["Failed to parse hash", "Invalid character 'g' at position 1"]),
        ]:
            self.fails(f"imagefs blob {command}", text, chain=chain)

    def test_undoing_a_pin_passes_over_links_that_cannot_be_followed(self):
        user = 64_000
        somebody = self.as_user(user)
        self.out("imagefs blob add a")
        self.put("m")
        for command in [f"blob pin {A}", "manifest pin m"]:
            self.out(f"imagefs {command}")
        os.mkdir("private", 0o700)
        for pins in ["blobs/pin", "manifests/pin"]:
            (self.store / pins / "other").symlink_to(self.dir / "private/x")
        for path in [self.store, *self.store.rglob("*")]:
            os.chown(path, user, user, follow_symlinks=False)

        for command in [f"blob unpin {A}", "manifest unpin m"]:
            self.out(f"imagefs {command}", **somebody)
        self.assertEqual(os.listdir(self.store / "blobs/pin"), ["other"])
        self.assertEqual(os.listdir(self.store / "manifests/pin"), ["other"])

    def test_a_pin_holds_against_collection_but_not_against_removal(self):
        self.out("imagefs blob add a -")
        for command in [f"unpin {A}", f"pin {A}", f"pin {B}", f"unpin {B}", "gc"]:
            self.assertEqual(self.out(f"imagefs blob {command}"), "")
        self.assert_blobs(b"a")
        self.assertEqual(os.readlink(self.store / "blobs/pin" / A), f"../{A}")
        self.fails("imagefs blob pin", A, chain=["Failed to pin blob", EEXIST])
        self.assertEqual(self.out("imagefs blob remove", A[:8]), f"Removed blob {A}\n")
        self.assert_blobs()
