"""Garbage collection: exactly what nothing needs goes, and in doubt nothing does."""

import collections
import os
import re

from support.harness import StoreCase, sha256, write

FAILED = "Failed to garbage collect ImageFS"
BLOBS_FAILED = [FAILED, "Failed to garbage collect blobs"]


class Collection(StoreCase):
    def test_what_stays_and_what_goes(self):
        for name in ["first", "second", "pinned", "queued", "masked", "unused"]:
            self.put(name, name.encode())
        self.link("00=first 01=second", "queues/main")
        self.link("00=queued", "queues/fallback")
        self.out("imagefs queue activate main")
        self.out("imagefs manifest pin pinned")
        self.out("imagefs manifest mask masked")
        self.out("imagefs blob pin", self.out("imagefs blob add -", stdin=b"held").strip())
        self.out("imagefs image create kept", write("image", "image"))
        [meta] = (self.store / "meta/objects").glob("*/*")
        self.out("imagefs image create dropped", write("dropped", "dropped"))
        os.remove(self.store / "meta/images/dropped")
        write(self.store / "blobs/sub/notes.txt", "")
        strays = [
            write(self.store / "meta/objects" / name, "") for name in ["notes.txt", sha256(b"")]
        ]

        self.assertEqual(self.succeeds("imagefs gc --prune 1"), (0, "", ""))
        self.assertEqual(self.names("manifests"), ["first.vmf", "pinned.vmf", "queued.vmf"])
        self.assert_blobs(b"first", b"pinned", b"queued", b"held", b"image")
        self.assertEqual(self.names("blobs/sub"), [])
        objects = [path for path in (self.store / "meta/objects").rglob("*") if path.is_file()]
        self.assertCountEqual(objects, [meta, *strays])

    def test_a_manifest_that_does_not_load_keeps_every_blob(self):
        self.out("imagefs blob add -", stdin=b"maybe needed")
        for file, cause in [
            ("m.evmf", "Failed to decrypt EVMF"),
            ("m.vmf", "Failed to parse manifest"),
        ]:
            write(self.store / "manifests" / file, "{}")
            self.out("imagefs manifest activate", file)
            chain = [f"Failed to load manifest '{file}'", cause, ...]
            self.assert_refused("imagefs gc", chain=BLOBS_FAILED + chain)
            self.assert_refused(
                "imagefs blob gc", chain=["Failed to garbage-collect blobs", *chain]
            )
            self.out("imagefs manifest deactivate", file)
            self.out("imagefs manifest gc")

        write(self.store / "manifests/notes.txt", "not a manifest by its name")
        self.out("imagefs blob gc")
        self.assert_blobs()

    def test_whatever_cannot_be_read_stops_the_collection_that_depends_on_it(self):
        self.link("00=a")
        self.link("00=b", "queues/q")
        self.put("c")
        self.out("imagefs manifest pin c")
        self.out("imagefs image create web", write("image", "image"))
        self.out("imagefs blob pin", self.out("imagefs blob add -", stdin=b"held").strip())

        manifests_failed = [FAILED, "Failed to garbage collect manifests"]
        for path, command, chain in [
            ("active", "gc", manifests_failed),
            ("queues", "gc", manifests_failed),
            ("queues/q", "gc", manifests_failed),
            ("manifests/pin", "gc", manifests_failed),
            ("meta/images/web", "gc", [FAILED, "Failed to garbage collect meta objects"]),
            ("meta/images/web", "blob gc", ["Failed to garbage-collect blobs"]),
            ("blobs/pin", "gc", [*BLOBS_FAILED, f"Failed to read dir {self.store}/blobs/pin"]),
        ]:
            with self.subTest(path):
                blind = self.unreadable(self.store / path)
                self.assert_refused(f"imagefs {command}", chain=[*chain, ...], **blind)

    def test_nothing_is_collected_while_the_manifest_that_booted_is_unknown(self):
        self.put("loose", b"loose")
        blind = self.unreadable("/proc/cmdline")
        unknown = ["Failed to read kernel command line", "Permission denied (os error 13)"]
        for command, chain in [
            ("gc", [FAILED, "Failed to garbage collect manifests", *unknown]),
            ("manifest gc", ["Failed to garbage-collect manifests", *unknown]),
        ]:
            self.assert_refused(f"imagefs {command}", chain=chain, **blind)

    def test_a_blob_that_cannot_be_removed_does_not_keep_the_others(self):
        self.put("m", b"a", b"b", b"c")
        stuck = self.strace(
            "-P", self.store / "blobs" / sha256(b"b"), "-e", "inject=/^unlink:error=EIO"
        )
        self.fails("imagefs gc", chain=[*BLOBS_FAILED, "Input/output error (os error 5)"], **stuck)
        self.assert_blobs(b"b")

    def test_nothing_is_read_again_for_each_blob_or_manifest(self):
        for i in range(20):
            self.put(f"m{i}", f"{i}".encode())
        self.link("00=m0 01=m1")
        self.link("00=m2", "queues/q")
        self.out("imagefs manifest pin m3")
        self.out("imagefs blob pin", sha256(b"4"))
        self.out("imagefs gc", **self.strace("-e", "trace=openat"))
        self.assert_blobs(b"0", b"1", b"2", b"3", b"4")

        opened = collections.Counter(
            re.findall(f'"{self.store}/(.*?)"', "".join(self.traced_calls()))
        )
        del opened["manifests"]  # listed by two collections, and synced
        opened["blobs"] -= 1  # synced, once, after the removals
        self.assertEqual(set(opened.values()), {1}, opened)
