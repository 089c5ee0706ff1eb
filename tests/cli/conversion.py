"""A conversion to named queues where `active/` cannot trade places with a link, killed at each of
its calls: what the device boots never changes, no link is lost, and the old links come back only
into the boot order that the stopped conversion left."""

import functools
import itertools
import os
import re
import shutil
import signal

from support.changes import CALLS, changing_calls
from support.harness import PrivateMounts, StoreCase, tree, write

ORDER = "00=a 01=b! 02=c"
CONVERT = "imagefs queue convert main"
# The first change once the old links may be back, and the boot order that it leaves.
DEACTIVATE = "imagefs manifest deactivate c"
CHANGED = "00=a 01=b!"
# What putting the old links back may do to the disk.
KILLED = "mkdir,mkdirat,rmdir,symlink,symlinkat,unlink,unlinkat,rename,renameat,renameat2"


class BootOrder:
    def listed(self, **options):
        """The boot order as `active list` tells it, in the words of `order`."""
        words = []
        for line in self.lines("imagefs active list", **options):
            rank, pin, name = re.fullmatch(r"@(\d+) *\[(.)\] - \S+  (\S+) / \S+", line).groups()
            words.append(f"{int(rank):02}={name}" + ("!" if pin == "P" else ""))
        return " ".join(words)


class StoppedConversion(PrivateMounts, BootOrder, StoreCase):
    def setUp(self):
        super().setUp()
        self.link(ORDER)
        shutil.copytree(self.store, "saved", symlinks=True)

    def boot_dir(self):
        """Where a boot flow that reads the store itself looks for the boot order."""
        active, marked = self.store / "active", (self.store / "active.old/.in-force").is_dir()
        if not os.path.lexists(active) or (marked and active.is_dir() and not active.is_symlink()):
            return "active.old"
        return "active"

    def boots_first(self):
        """The manifest of the lowest rank link there, or in the queue that `active` leads to."""
        links = sorted(link for link in (self.store / self.boot_dir()).glob("[0-9]*"))
        links = [link for link in links if link.exists()]
        return links[0].resolve().stem if links else None

    def check_every_call(self, fresh_store, options):
        """`fresh_store` puts the saved store in place; `options` make the file system refuse."""
        fresh_store()
        self.out(CONVERT, **self.strace("-y", "-e", f"trace={CALLS}", *options))
        calls = self.traced_calls()
        self.assert_converted(ORDER)
        somebody = self.as_user(64_000)
        steps = changing_calls(calls, self.store)
        for call, nth in steps:
            with self.subTest(call=call, nth=nth):
                fresh_store()
                kill = f"inject={call}:signal=KILL:when={nth}"
                self.invoke(CONVERT, **self.strace("-e", kill, *options))
                self.recover_and_change(somebody, options)
        return calls

    def recover_and_change(self, somebody, options):
        # Nothing has read the store since: this is what the device finds.
        self.assert_boots_as_before()
        # Reading takes the old links for the order in force, and changes nothing.
        before = tree(self.store)
        for reader in [somebody, {}]:
            self.assertEqual(self.listed(**reader), ORDER)
        self.assertEqual(tree(self.store), before)
        self.put_back_through_kills()
        for _ in range(2):
            self.assertEqual((self.listed(), self.order()), (CHANGED, CHANGED))
            self.out("imagefs gc")

        if not (self.store / "active").is_symlink():
            self.invoke("imagefs queue remove main")
            self.out(CONVERT, **self.strace(*options))
        self.assert_converted(CHANGED)

    def assert_boots_as_before(self):
        """Until the link to the queue is in place, the device boots from `active/` while it holds
        the first link, and then from the old links, all of them under their other name."""
        self.assertEqual(self.boots_first(), "a")
        # The mark stands only beside all of them, whatever the order in which a directory lists
        # its entries: a boot flow could not tell what is left of them from the order.
        if self.boot_dir() == "active.old" or (self.store / "active.old/.in-force").is_dir():
            self.assertEqual(self.order("active.old"), ORDER)

    def put_back_through_kills(self):
        """The first command that may change the store puts the old links back, and then makes its
        change. Killed at each of its steps in turn, and started again, it never leaves the device
        without them, and it makes its change once."""
        for nth in itertools.count(1):
            kill = f"inject={KILLED}:signal=KILL:when={nth}"
            output = self.invoke(DEACTIVATE, **self.strace("-e", kill))
            if output.status == 0:
                return
            self.assertEqual(output.status, -signal.SIGKILL, output.err)
            self.assert_boots_as_before()

    def assert_converted(self, order):
        self.assertEqual(os.readlink(self.store / "active"), "queues/main")
        self.assertEqual(self.order(), order)
        self.assertFalse(os.path.lexists(self.store / "active.old"))
        self.out("imagefs gc")
        wanted = {word.rstrip("!").partition("=")[2] for word in order.split()}
        self.assertEqual(self.names("manifests"), sorted(f"{name}.vmf" for name in wanted))

    def test_where_only_the_swap_is_refused(self):
        def fresh_store():
            shutil.rmtree(self.store)
            shutil.copytree("saved", self.store, symlinks=True)

        calls = self.check_every_call(fresh_store, ["-e", "inject=renameat2:error=EINVAL"])
        self.assertTrue(any(call.startswith("rename(") for call in calls))

    def overlay(self, lower, upper_fs="tmpfs"):
        """Mounts a new one on the store, over the last one, which goes at the end of the test. The
        upper layer lies on a file system of that kind, which decides the order of a listing."""
        layers = self.dir / f"layers-{upper_fs}"
        if not layers.exists():
            layers.mkdir()
            self.tmpfs(layers) if upper_fs == "tmpfs" else self.btrfs_image(layers)
        upper, work = (layers / f"{kind}{len(os.listdir(layers))}" for kind in "uw")
        upper.mkdir()
        work.mkdir()
        options = f"lowerdir={lower},upperdir={upper},workdir={work},redirect_dir=off"
        self.mount("-t", "overlay", "-o", options, "overlay", self.store)

    def test_on_an_overlay_whose_lower_layer_holds_the_store(self):
        # A btrfs lists a directory in the order in which its entries were made, the mark last.
        for upper_fs in ["tmpfs", "btrfs"]:
            with self.subTest(upper_fs):
                overlay = functools.partial(self.overlay, self.dir / "saved", upper_fs)
                calls = self.check_every_call(overlay, [])
                # The overlay itself refused to move the directory, in either way.
                refused = [call.partition("(")[0] for call in calls if "= -1 EXDEV" in call]
                self.assertEqual(refused, ["renameat2", "rename"])

    def test_where_the_lower_layer_of_an_overlay_holds_a_stopped_conversion(self):
        # Stopped between its two renames, and then taken as the base of an overlay, in which the
        # old directory cannot be renamed back.
        faults = ["-e", "inject=renameat2:error=EINVAL", "-e", "inject=rename:signal=KILL:when=2"]
        self.invoke(CONVERT, **self.strace(*faults))
        self.assertFalse(os.path.lexists(self.store / "active"))
        shutil.copytree(self.store, "stopped", symlinks=True)
        self.overlay(self.dir / "stopped")
        self.recover_and_change(self.as_user(64_000), [])


class MarkedOrder(BootOrder, StoreCase):
    """A conversion stopped on an overlay while it took `active/` apart, with the mark beside the
    links that it set aside, and then something else changed by hand or by an export."""

    def stop(self, order=ORDER):
        """Killed once the last link but two has gone, after the pin, if there is one."""
        self.link(order)
        faults = ["inject=renameat2:error=EINVAL", "inject=rename:error=EXDEV"]
        kill = f"inject=unlink,unlinkat:signal=KILL:when={2 + order.count('!')}"
        self.invoke(CONVERT, **self.strace(*(f"--{f}" for f in [*faults, kill])))
        self.assertTrue((self.store / "active.old/.in-force").is_dir())
        self.assertEqual((self.order(), self.order("active.old")), ("00=a 01=b", order))

    def test_what_was_added_beside_the_set_aside_links_keeps_them_set_aside(self):
        active = self.store / "active"

        def pin(link, name):
            (active / "pin").mkdir(exist_ok=True)
            (active / "pin" / name).symlink_to(f"../{link}")

        for name, change, stranger in [
            ("00", lambda path: (path.unlink(), path.symlink_to("../manifests/d.vmf")), "00"),
            ("05", lambda path: path.symlink_to("../manifests/d.vmf"), "05"),
            ("02", lambda path: write(path, ""), "02"),
            ("pin/mine", lambda path: pin("00", "mine"), "pin"),
        ]:
            with self.subTest(name):
                self.new_store()
                self.put("d")
                self.stop()
                change(active / name)
                by_hand = self.order()
                # The set-aside links are what a boot flow takes, and they neither come back
                # beside what is there now nor undo it.
                self.assertEqual(self.listed(), ORDER)
                stranger = f"'{active / stranger}' is not one of them"
                put_back = ["Failed to put back the links that a conversion set aside", stranger]
                for command, failed in [
                    ("manifest deactivate c", "Failed to deactivate manifest"),
                    ("manifest pin d", "Failed to pin manifest"),
                ]:
                    self.assert_refused(f"imagefs {command}", chain=[failed, *put_back])
                self.assertEqual(self.listed(), ORDER)
                # Once the mark goes, what is in active/ is the order, and stays as it is.
                (self.store / "active.old/.in-force").rmdir()
                self.out("imagefs manifest pin d")
                self.assertEqual(self.order(), by_hand)
                self.assertEqual(self.order("active.old"), ORDER)

    def test_a_pin_of_another_name_that_is_left_counts_by_its_link(self):
        self.link("00=a 01=b 02=c")
        (self.store / "active/pin/mine").symlink_to("../01")
        faults = ["inject=renameat2:error=EINVAL", "inject=rename:error=EXDEV"]
        kill = "inject=unlink,unlinkat:signal=KILL:when=1"
        self.invoke(CONVERT, **self.strace(*(f"--{f}" for f in [*faults, kill])))
        self.assertTrue(os.path.lexists(self.store / "active/pin/mine"))
        self.assertTrue((self.store / "active.old/.in-force").is_dir())
        self.out("imagefs manifest deactivate c")
        self.assertEqual(self.listed(), "00=a 01=b!")
        self.assertFalse(os.path.lexists(self.store / "active.old"))

    def test_an_export_into_the_store_activates_in_the_order_in_force(self):
        self.stop("00=a 01=b 02=c")
        source = self.store
        self.store = self.dir / "source"
        self.new_store()
        self.put("d")
        self.out("imagefs export -a 0 -m d", source)
        self.store = source
        self.assertEqual(self.order(), "00=d 01=a 02=b 03=c")
        self.assertFalse(os.path.lexists(self.store / "active.old"))
        self.out("imagefs active pin a")
        self.assertEqual(self.listed(), "00=d 01=a! 02=b 03=c")


class OldLinks(BootOrder, StoreCase):
    """Old links under the retired name that no stopped conversion left as the order in force: they
    hold more than that order, or the order in force was made anew. Nothing of them comes back."""

    def test_a_change_of_the_boot_order_stays_made(self):
        active, retired = self.store / "active", self.store / "active.old"

        def with_notes():
            self.link(ORDER)
            shutil.copytree(active, retired, symlinks=True)
            write(retired / "notes", "")

        def made_anew():
            self.link(ORDER, "active.old")
            self.link("00=d")

        def put_back_with_notes():
            # Stopped while it took active/ apart, and then given something of somebody else's.
            self.link(ORDER)
            faults = ["inject=renameat2:error=EINVAL", "inject=rename:error=EXDEV"]
            kill = "inject=unlink,unlinkat:signal=KILL:when=3"
            self.invoke(CONVERT, **self.strace(*(f"--{f}" for f in [*faults, kill])))
            self.assertEqual((self.order(), self.order("active.old")), ("00=a 01=b", ORDER))
            write(retired / "notes", "")

        for make, manifest, changed, only_old in [
            (with_notes, "c", CHANGED, "c"),
            (made_anew, "d", "", "a"),
            # The first change puts the links back, and the rest stays as it is.
            # c is still linked in the queue that the conversion was making, which counts.
            (put_back_with_notes, "c", CHANGED, None),
        ]:
            with self.subTest(make.__name__):
                self.new_store()
                make()
                self.out("imagefs manifest deactivate", manifest)
                old = tree(retired)
                for command in ["active list", "gc", "manifest pin a", "manifest unpin a"]:
                    self.out(f"imagefs {command}")
                    self.assertEqual((self.listed(), self.order()), (changed, changed))
                    self.assertEqual(tree(retired), old)
                # As long as they are there, they keep their manifests from being collected, and
                # a removal says why, since the manifest is in no boot order.
                self.assertEqual(self.names("manifests"), ["a.vmf", "b.vmf", "c.vmf"])
                if only_old is None:
                    continue
                linked = f"Manifest is linked in '{retired}', which is not the boot order in force"
                output = self.assert_refused(
                    "imagefs manifest remove",
                    only_old,
                    chain=["Failed to remove manifest(s)", linked],
                )
                self.assertEqual(
                    output.err.splitlines()[0],
                    f"Cannot remove manifest '{only_old}.vmf', which a link in '{retired}' leads to",
                )
