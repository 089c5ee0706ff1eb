"""The power cut at moments inside the commands that change a store or a user's file, and just after
they return, on the file systems that a device has. Runs in the guest, which is thrown away."""

import collections
import contextlib
import json
import os
import signal
import unittest

from cli.crash import Interruption
from support.changes import CHANGES
from support.harness import manifest, snapshot, tool, write

# Each with what it makes by default. XFS will have no less than 300 MiB.
FILE_SYSTEMS = {
    "btrfs": ["mkfs.btrfs", "-q"],
    "ext4": ["mkfs.ext4", "-q"],
    "xfs": ["mkfs.xfs", "-q"],
}
SECTORS = 320 << 11

# The steps of a command at which the power goes, besides the moment after it has returned: those
# after which what was done before has to be on the disk.
AIMED = 3
SYNCS_AND_MOVES = ("fsync", "syncfs", "rename", "renameat2", "unlink", "unlinkat", "linkat")


def dmsetup(*args):
    # The guest has no udev to wait for.
    return tool("dmsetup", "--noudevsync", *args)


def aimed(steps):
    """Up to AIMED steps, spread over the command."""
    chosen = [step for step in steps if step[0] in SYNCS_AND_MOVES]
    return [chosen[i * len(chosen) // AIMED] for i in range(min(AIMED, len(chosen)))]


@unittest.skipUnless(os.path.exists("/dev/exchange"), "needs the guest")
class PowerCut(Interruption):
    fault = "signal=KILL"
    # For the record of what was tried.
    cuts = collections.Counter()

    @classmethod
    def tearDownClass(cls):
        print(
            "power cuts:", ", ".join(f"{n} on {kind}" for kind, n in cls.cuts.items()), flush=True
        )

    def setUp(self):
        super().setUp()
        with open(self.dir / "disk.img", "wb") as image:
            image.truncate(SECTORS * 512)
        self.loop = tool("losetup", "--find", "--show", self.dir / "disk.img").decode().strip()
        self.addCleanup(tool, "losetup", "--detach", self.loop)
        dmsetup("create", "disk", "--table", self.table("linear"))
        self.addCleanup(dmsetup, "remove", "disk")
        minor = dmsetup("info", "--columns", "--noheadings", "-o", "minor", "disk")
        self.device = f"/dev/dm-{minor.decode().strip()}"
        self.disk = self.dir / "disk"
        self.disk.mkdir()
        self.store = self.disk / "store"

    def table(self, target):
        if target == "linear":
            return f"0 {SECTORS} linear {self.loop} 0"
        # Down from the start and never up again: each write is dropped, and reported done.
        return f"0 {SECTORS} flakey {self.loop} 0 0 1 1 drop_writes"

    def switch(self, target):
        # Without freezing the file system, which would write out all that it holds.
        dmsetup("suspend", "--nolockfs", "disk")
        dmsetup("load", "disk", "--table", self.table(target))
        dmsetup("resume", "disk")

    @contextlib.contextmanager
    def file_system(self, kind):
        self.kind = kind
        tool(*FILE_SYSTEMS[kind], self.device)
        tool("mount", self.device, self.disk)
        self.store.mkdir()
        try:
            yield
        finally:
            tool("umount", self.disk)
            # Nothing that another one reads may come from this one.
            tool("wipefs", "--all", "--quiet", self.device)

    def cut_power(self):
        """What was written before is on the disk, and nothing written since."""
        self.cuts[self.kind] += 1
        self.switch("flakey")
        tool("umount", self.disk)
        self.switch("linear")
        tool("mount", self.device, self.disk)

    def check_ending(self, call, output):
        self.assertEqual(output.status, -signal.SIGKILL)

    def test_the_store_keeps_what_was_finished(self):
        for kind in FILE_SYSTEMS:
            with self.subTest(kind=kind), self.file_system(kind):
                for change in CHANGES:
                    self.prepare(change)
                    os.sync()
                    steps = self.steps(CHANGES[change])
                    finished, outcome = snapshot(self.store), self.outcome(change)
                    for step in [*aimed(steps), None]:
                        with self.subTest(change=change, step=step):
                            self.restore()
                            os.sync()
                            if step:
                                self.interrupt(change, *step)
                            else:
                                self.out(CHANGES[change])
                            self.cut_power()
                            self.assert_sound(change, finished)
                            if step:
                                self.finish(change)
                            self.assert_kept(change, outcome)

    def assert_kept(self, change, outcome):
        order, blobs, images = self.outcome(change)
        self.assertEqual((order, blobs, images), outcome)

    def test_a_boot_order_keeps_its_last_change(self):
        for kind in FILE_SYSTEMS:
            with self.subTest(kind=kind), self.file_system(kind):
                for queue in [False, True]:
                    with self.subTest(queue=queue):
                        self.empty_store()
                        self.out("imagefs init", self.store)
                        if queue:
                            self.out("imagefs queue convert main")
                        os.sync()
                        for name in ["one", "two", "three"]:
                            self.out("vmf install -a", write(f"{name}.vmf", manifest(name)))
                        self.out("imagefs gc --prune 2")
                        order = self.order()
                        self.cut_power()
                        self.assertEqual(self.order(), order)
                        self.assertEqual(self.names("manifests"), ["three.vmf", "two.vmf"])

    def test_a_users_file_is_the_old_one_or_the_new_one(self):
        sign = "vmf sign -k signer.key --cert signer.pem"
        for kind in FILE_SYSTEMS:
            with self.subTest(kind=kind), self.file_system(kind):
                file = self.disk / "u/f.vmf"
                old = json.dumps(manifest("user", version="1", notes="x" * 100_000))
                write(file, old)
                os.sync()
                self.out(sign, file, **self.strace("-y", "-e", "trace=fsync,/^rename,linkat"))
                counts, steps = collections.Counter(), []
                for name in [line.partition("(")[0] for line in self.traced_calls() if "(" in line]:
                    counts[name] += 1
                    steps.append((name, counts[name]))
                for step in [*steps, None]:
                    with self.subTest(step=step):
                        write(file, old)
                        os.sync()
                        if step:
                            call, nth = step
                            killed = self.strace("-e", f"inject={call}:signal=KILL:when={nth}")
                            self.assertEqual(
                                self.invoke(sign, file, **killed).status, -signal.SIGKILL
                            )
                        else:
                            self.out(sign, file)
                        self.cut_power()
                        text = file.read_text()
                        if not (step and text == old):
                            self.assertIn("auth", json.loads(text).get("meta", {}))
