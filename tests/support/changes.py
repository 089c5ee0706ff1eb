"""A store in use, the commands that change it, and what must hold however they end."""

import collections
import json
import re
import shutil

from .harness import StoreCase, component, keys_file, manifest, sha256, snapshot, write
from .pki import Identity

CHANGES = {
    "install": "vmf install -a in/new.vmf",
    "reinstall": "vmf install -a in/c.vmf",
    "install encrypted": "vmf install -a -k keys in/new.vmf",
    "sign": "imagefs manifest sign -k signer.key --cert signer.pem a",
    "activate": "imagefs manifest activate c",
    "deactivate": "imagefs manifest deactivate a",
    "tag": "imagefs image tag add web:1 stable",
    "untag": "imagefs image tag remove web:1",
    "remove version": "imagefs image remove web:1",
    "remove newest version": "imagefs image remove web:beta",
    "remove versions": "imagefs image remove --multiple web:",
    "create image": "imagefs image create web:2 in/image",
    "create manifest": "imagefs manifest create -a 1 in/profile.toml",
    "convert": "imagefs queue convert main",
    "switch": "imagefs queue activate spare",
    "collect": "imagefs gc --prune 2",
}

# The calls that may change the disk, for strace.
CALLS = "/^(open|write|fsync|syncfs|fch|ftruncate|mkdir|rmdir|rename|link|symlink|unlink)"


def changing_calls(calls, store):
    """Each traced call that changes something in the store, as (name, nth call of that name)."""
    counts, steps = collections.Counter(), []
    for call in calls:
        name = call.partition("(")[0]
        counts[name] += 1
        if str(store) in call and (not name.startswith("open") or "O_CREAT" in call):
            steps.append((name, counts[name]))
    return steps


# The manifests that a command is there to take out of the boot order.
DROPPED = {"deactivate": {"a.vmf"}, "collect": {"c.vmf"}}

# What must work on a full disk, since it is how room is made.
ROOMLESS = {
    "collect",
    "deactivate",
    "untag",
    "remove version",
    "remove newest version",
    "remove versions",
}


def taken_from(before, after):
    """Whether the references `after` are those `before`, less some of them and some tags of the
    others."""
    rest = iter(before)

    def among(tags, others):
        others = iter(others)
        return all(tag in others for tag in tags)

    return all(any(ref[:3] == old[:3] and among(ref[3:], old[3:]) for old in rest) for ref in after)


def references(text):
    """The fields of each line of a references file that reads as a reference: a line without
    them, as one that is blank, holds none."""
    fields = [line.split() for line in (text or b"").decode().splitlines()]
    return [
        f for f in fields if len(f) >= 4 and all(re.fullmatch("[0-9a-f]{64}", h) for h in f[:2])
    ]


class ChangeCase(StoreCase):
    def setUp(self):
        super().setUp()
        Identity("signer")
        write("velmora.conf", 'keys = "keys"')
        keys_file("keys", ("k", "aes", bytes(32)))
        data = b"n" * 10_000
        write("in/new.vmf", manifest("new", component(data)))
        write(f"in/{sha256(data)}", data)
        write("in/c.vmf", manifest("c", component(data), version="2"))
        write("in/image", b"i" * 10_000)
        write(
            "in/profile.toml",
            '[[components]]\nname="c"\ntype="t"\nsrc_file="image"\nimage_name="app"',
        )

    def prepare(self, change):
        """Fills the store and keeps a copy of it for `restore`."""
        self.empty_store()
        self.out("imagefs init", self.store)
        for name in ["a", "b", "c", "unused"]:
            self.put(name, name.encode())
        self.link("00=a 01=b 02=c 07=held!")
        if change == "remove versions":
            # Two versions without a tag, which go, ahead of the two with one, which stay.
            for name in ["first", "second"]:
                self.out("imagefs image create web", write(f"{name}-image", name))
        self.out("imagefs image create web:1", write("old-image", "old"))
        self.out("imagefs image create web:beta", write("beta-image", "beta"))
        self.out("imagefs image create orphan", write("orphan", "orphan"))
        (self.store / "meta/images/orphan").unlink()
        if change == "switch":
            self.out("imagefs queue convert spare")
            self.out("imagefs queue convert main")
        shutil.rmtree("saved", ignore_errors=True)
        shutil.copytree(self.store, "saved", symlinks=True)

    def empty_store(self):
        for entry in self.store.iterdir():
            shutil.rmtree(entry) if entry.is_dir() and not entry.is_symlink() else entry.unlink()

    def restore(self):
        self.empty_store()
        shutil.copytree("saved", self.store, symlinks=True, dirs_exist_ok=True)

    def assert_sound(self, change, finished):
        """`finished` is the store as the command leaves it when nothing goes wrong."""
        old, now = snapshot("saved"), snapshot(self.store)
        for name, content in now.items():
            if re.fullmatch(r"blobs/\w+|meta/objects/.*", name):
                self.assertEqual(
                    sha256(content), name.removeprefix("meta/").partition("/")[2].replace("/", "")
                )
            elif name.startswith("manifests/") and name in old:
                self.assertIn(content, [old[name], finished.get(name)], name)
            elif name.startswith("manifests/"):
                json.loads(content)
            elif name.startswith("meta/images/"):
                # New lines hold a time, by way of their meta object's hash.
                forms = [
                    [[blob, *rest] for blob, _, *rest in references(text)]
                    for text in (content, old.get(name), finished.get(name))
                ]
                # Each step of a removal takes whole lines or tags, so it can stop between them.
                found, before, after = forms
                between = taken_from(before, found) and taken_from(found, after)
                self.assertTrue(found in (before, after) or between, name)
                for blob, meta, *_ in references(content):
                    self.assertLessEqual(
                        {f"blobs/{blob}", f"meta/objects/{meta[:2]}/{meta[2:]}"}, set(now)
                    )

        files = {name for name in old if name.startswith(("blobs/", "manifests/", "meta/"))}
        self.assertLessEqual(files & set(finished), set(now))
        linked = {link.resolve(strict=True).name for link in (self.store / "active").glob("[0-9]*")}
        self.assertLessEqual(
            {"a.vmf", "b.vmf", "c.vmf", "held.vmf"} - DROPPED.get(change, set()), linked
        )
        self.assertIn("=held!", self.order())
        self.assertEqual(self.out("imagefs manifest list-dependencies --missing", *linked), "")
