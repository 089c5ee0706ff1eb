"""imagefs export, to a directory and as a packfile list."""

import os
import shutil
from pathlib import Path

from support.harness import (
    EACCES,
    ENOENT,
    ENOSPC,
    PrivateMounts,
    StoreCase,
    display,
    keys_file,
    manifest,
    sha256,
    snapshot,
    write,
)


class Export(StoreCase):
    def setUp(self):
        super().setUp()
        self.put("a", b"shared")
        self.put("b", b"shared")
        self.put("c", b"own")

    def test_a_directory_is_a_store_with_just_the_chosen_manifests(self):
        exported = self.out("imagefs export -a 98 -m b -m a out")
        self.assertEqual(exported, "Exported 2 manifests and 1 blobs\n")
        copied = ["version", "manifests/a.vmf", "manifests/b.vmf", f"blobs/{sha256(b'shared')}"]
        links = {"active/98": "../manifests/b.vmf", "active/99": "../manifests/a.vmf"}
        self.assertEqual(
            snapshot("out"), {name: snapshot(self.store)[name] for name in copied} | links
        )

        self.out("imagefs manifest pin a")
        self.assertEqual(
            self.out("imagefs export --all-manifests out"), "Exported 3 manifests and 2 blobs\n"
        )

    def test_a_packfile_lists_the_same(self):
        self.out("imagefs export --format packfile -a 9 -m a -m b list")
        self.assertEqual(
            Path("list").read_text(),
            "dir /manifests 755 0 0\ndir /blobs 755 0 0\ndir /active 755 0 0\ndir /tmp 755 0 0\n"
            "file /manifests/a.vmf 644 0 0\nfile /manifests/b.vmf 644 0 0\n"
            f"file /blobs/{sha256(b'shared')} 644 0 0\n"
            "slink /active/09 0 0 ../manifests/a.vmf\nslink /active/10 0 0 ../manifests/b.vmf\n",
        )
        self.assertEqual(
            self.out("imagefs export --format packfile /dev/stdout"),
            "dir /manifests 755 0 0\ndir /blobs 755 0 0\ndir /tmp 755 0 0\n"
            "Exported 0 manifests and 0 blobs\n",
        )
        self.assertIn(
            "/active/255 ", self.out("imagefs export --format packfile -a 255 -m a /dev/stdout")
        )

    def test_an_encrypted_manifest_is_encrypted_anew_without_touching_the_disk(self):
        write("velmora.conf", 'keys = "ours"')
        keys_file("ours", ("k", "aes", os.urandom(32)))
        keys_file("theirs", ("k", "aes", os.urandom(32)))
        self.out("vmf install -k ours", write("e.vmf", manifest("top-secret")))
        writes = self.strace("-s", "9999", "-e", "trace=write")
        self.out("imagefs export -k theirs -a 0 -m top-secret -m a out", **writes)
        self.assertNotIn("top-secret", "".join(self.traced_calls()))

        write("velmora.conf", 'keys = "theirs"')
        self.assertCountEqual(os.listdir("out/manifests"), ["e.evmf", "a.evmf"])
        self.assertEqual(
            self.lines("--imagefsdir out imagefs active list"),
            [f"@0  [ ] - {display('top-secret')}", f"@1  [ ] - {display('a')}"],
        )

    def test_refusals_come_before_anything_is_written(self):
        write("velmora.conf", 'keys = "keys"')
        self.out(
            "vmf install -k",
            keys_file("keys", ("k", "aes", bytes(32))),
            write("a.vmf", manifest("twin")),
        )
        shutil.copy(self.store / "manifests/c.vmf", self.store / "manifests/x y.vmf")
        write(self.store / "manifests/z.txt", "")
        # Its text takes more than 4 MiB once encoded. The key is an X25519 key of low order.
        write(self.store / "manifests/large.vmf", manifest("large", notes="x" * 3_300_000))
        x25519 = bytes.fromhex("302a300506032b656e032100")
        keys_file("low", ("low", "ec", x25519 + bytes(32)))
        for words, message in [
            ("-a x --format x", "Failed to parse activation rank"),
            ("--format DIR -m a --all-manifests", "Unrecognized format: DIR"),
            ("-m a --all-manifests", "-m and --all-manifests cannot be combined"),
            (
                "-k missing --format packfile",
                "Manifest encryption is not supported for packfile output format",
            ),
            ("-k missing", "Failed to read keys"),
            ("-m a -m x", "Manifest 'x' not found"),
            ("--all-manifests", "Unrecognized manifest file extension"),
            ("-a 99 -m a -m b", "The export would need rank 100, above the maximum of 99"),
            (
                "-a 255 -m a -m b --format packfile",
                "The export would need rank 256, above the maximum of 255",
            ),
            (
                "-m x?y* --format packfile",
                "Manifest file name 'x y.vmf' holds whitespace, which a packfile list cannot",
            ),
            ("-k keys -m a -m twin", "Both 'a.vmf' and 'a.evmf' would be exported as 'a.evmf'"),
            ("-k keys -m a -m large", "Failed to export manifest"),
            ("-k low -m a", "Failed to export manifest"),
        ]:
            with self.subTest(words):
                self.fails(f"imagefs export {words} out", chain=[message, ...])
                self.assertFalse(os.path.exists("out"))
        self.fails("imagefs export keys", chain=["Destination is not a directory"])

    def test_a_store_that_lacks_a_blob_is_refused_before_anything_is_made(self):
        own = sha256(b"own")
        blob = self.store / "blobs" / own
        unread = self.unreadable(blob)
        os.rename(blob, "kept")
        lacks = f"Manifest 'c.vmf' needs blob {own}, which the store lacks"
        cannot = [f"Manifest 'c.vmf' needs blob {own}, which cannot be read", EACCES]
        for words, chain, options in [
            ("--all-manifests out", [lacks], {}),
            ("--all-manifests out", cannot, unread),
            ("-m c --format packfile out", [lacks], {}),
        ]:
            with self.subTest(words=words, chain=chain[0]):
                blob.unlink(missing_ok=True)
                if options:
                    shutil.copy("kept", blob)
                self.fails(f"imagefs export {words}", chain=chain, **options)
                self.assertFalse(os.path.exists("out"))
        # A list names the blob, which whoever makes the store from it reads.
        shutil.copy("kept", blob)
        self.out("imagefs export -m c --format packfile out", **unread)
        self.fails("imagefs export no/parent", chain=[ENOENT])

    def test_an_export_copies_even_from_the_destination_s_tmp(self):
        self.out("imagefs init out")
        source = Path("out/tmp/source")
        shutil.copytree(self.store, source, symlinks=True)
        before = snapshot(source)
        self.out("imagefs export -m a out", env={"VELMORA_IMAGEFS_DIR": str(source)})
        self.assertEqual(snapshot(source), before)
        self.assertLessEqual(
            {"manifests/a.vmf", f"blobs/{sha256(b'shared')}"}, set(snapshot("out"))
        )

    def test_a_damaged_blob_is_not_passed_on(self):
        write(self.store / "blobs" / sha256(b"own"), "rot")
        damaged = [f"Failed to export blob {sha256(b'own')}", "invalid data"]
        # The store that it made goes with it.
        self.fails("imagefs export -a 0 -m c out", chain=damaged)
        self.assertFalse(os.path.exists("out"))

        write("out/manifests/c.vmf", "the one that boots there")
        self.fails("imagefs export -m c out", chain=damaged)
        self.assertEqual(snapshot("out")["manifests/c.vmf"], b"the one that boots there")


class OntoASmallDisk(PrivateMounts, StoreCase):
    def test_a_store_that_an_export_made_but_could_not_fill_goes_again(self):
        data = b"big" * 100_000
        self.put("a", data)
        os.mkdir("small")
        self.tmpfs("small", "size=200k")
        full = [f"Failed to export blob {sha256(data)}", ENOSPC]
        self.fails("imagefs export --all-manifests small/out", chain=full)
        self.assertEqual(os.listdir("small"), [])
        # One that was there keeps what it got: it may have held a store before.
        self.fails("imagefs export --all-manifests small", chain=full)
        self.assertIn("version", os.listdir("small"))
