"""A conversion to named queues where `active/` cannot trade places with a link, killed at each of
its calls: what the device boots never changes, and no link is lost."""

import itertools
import os
import shutil

from support.changes import CALLS, changing_calls
from support.harness import PrivateMounts, StoreCase

ORDER = "00=a 01=b! 02=c"
CONVERT = "imagefs queue convert main"
# What putting the old links back may do to the disk.
KILLED = "mkdir,mkdirat,rmdir,symlink,symlinkat,unlink,unlinkat,rename,renameat,renameat2"


class StoppedConversion(PrivateMounts, StoreCase):
    def setUp(self):
        super().setUp()
        self.link(ORDER)
        self.listing = self.lines("imagefs active list")
        shutil.copytree(self.store, "saved", symlinks=True)

    def boots_first(self):
        """The manifest of the lowest rank link of `active`, or of the queue that it leads to."""
        links = sorted(link for link in (self.store / "active").glob("[0-9]*") if link.exists())
        return links[0].resolve().stem if links else None

    def check_every_call(self, fresh_store, options):
        """`fresh_store` puts the saved store in place; `options` make the file system refuse."""
        fresh_store()
        self.out(CONVERT, **self.strace("-y", "-e", f"trace={CALLS}", *options))
        calls = self.traced_calls()
        self.assert_converted()
        somebody = self.as_user(64_000)
        steps = changing_calls(calls, self.store)
        for call, nth in steps:
            with self.subTest(call=call, nth=nth):
                fresh_store()
                kill = f"inject={call}:signal=KILL:when={nth}"
                self.invoke(CONVERT, **self.strace("-e", kill, *options))
                # Nothing has read the store since: this is what the device finds.
                self.assert_boots_as_before()
                # Who may not put the old links back reads them where they are.
                self.assertEqual(self.lines("imagefs active list", **somebody), self.listing)
                self.put_back_through_kills()
                self.assertEqual(self.lines("imagefs active list"), self.listing)

                if not (self.store / "active").is_symlink():
                    self.invoke("imagefs queue remove main")
                    self.out(CONVERT, **self.strace(*options))
                self.assert_converted()
        return calls

    def assert_boots_as_before(self):
        """Between the last link and the link that replaces it, `active/` holds no link, or is
        gone, and the old links are all under their other name."""
        if self.boots_first():
            self.assertEqual(self.boots_first(), "a")
        else:
            self.assertEqual(self.order("active.old"), ORDER)

    def put_back_through_kills(self):
        """The next command puts the old links back. Killed at each of its changes in turn, and
        started again, it never leaves the device without them."""
        for nth in itertools.count(1):
            kill = f"inject={KILLED}:signal=KILL:when={nth}"
            if self.invoke("imagefs active list", **self.strace("-e", kill)).status == 0:
                return
            self.assert_boots_as_before()

    def assert_converted(self):
        self.assertEqual(os.readlink(self.store / "active"), "queues/main")
        self.assertEqual(self.order(), ORDER)
        self.assertFalse(os.path.lexists(self.store / "active.old"))
        self.out("imagefs gc")
        self.assertEqual(self.names("manifests"), ["a.vmf", "b.vmf", "c.vmf"])

    def test_where_only_the_swap_is_refused(self):
        def fresh_store():
            shutil.rmtree(self.store)
            shutil.copytree("saved", self.store, symlinks=True)

        calls = self.check_every_call(fresh_store, ["-e", "inject=renameat2:error=EINVAL"])
        self.assertTrue(any(call.startswith("rename(") for call in calls))

    def test_on_an_overlay_whose_lower_layer_holds_the_store(self):
        layers = self.dir / "layers"
        layers.mkdir()
        self.tmpfs(layers)

        def fresh_store():
            upper, work = (layers / f"{kind}{len(os.listdir(layers))}" for kind in "uw")
            upper.mkdir()
            work.mkdir()
            lower = f"lowerdir={self.dir / 'saved'},upperdir={upper},workdir={work}"
            # Mounted over the last one, which goes at the end of the test.
            self.mount("-t", "overlay", "-o", f"{lower},redirect_dir=off", "overlay", self.store)

        calls = self.check_every_call(fresh_store, [])
        # The overlay itself refused to move the directory, in either way.
        refused = [call.partition("(")[0] for call in calls if "= -1 EXDEV" in call]
        self.assertEqual(refused, ["renameat2", "rename"])
