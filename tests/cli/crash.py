"""Each command that changes a store, stopped at each of its calls that change the disk."""

import json
import os
import re
import signal
from pathlib import Path

from support.changes import CALLS, CHANGES, ChangeCase, changing_calls
from support.harness import BUILD, manifest, snapshot, write

# What a second run may answer when the first one had already done the job.
ALREADY_DONE = {
    "convert": "Named queue already exists",
    "deactivate": "Manifest a.vmf is not active",
    "untag": "No images match image filter",
}

# Once the line that named it has gone, a second run cannot find what a version alone needed. The
# next collection takes it.
LEFT_TO_COLLECT = {"remove version", "remove newest version", "remove versions"}


class Interruption(ChangeCase):
    changes = CHANGES.keys()

    def steps(self, command):
        """Runs it. Gives each of its calls that changes the disk as (name, nth of that name)."""
        self.out(command, **self.strace("-y", "-e", f"trace={CALLS}"))
        steps = changing_calls(self.traced_calls(), self.store)
        self.assertGreater(len(steps), 1)
        return steps

    def interrupt(self, change, call, nth):
        fault = self.strace("-e", f"trace={call}", "-e", f"inject={call}:{self.fault}:when={nth}")
        output = self.invoke(CHANGES[change], **fault)
        # A new meta object's name depends on the time. Now and then its directory exists already,
        # and the command has one directory less to make and sync.
        if not (change.startswith("create") and len(self.traced_calls()) < nth):
            self.check_ending(call, output)

    def finish(self, change):
        if change == "convert" and not (self.store / "active").is_symlink():
            self.invoke("imagefs queue remove main")
        again = self.invoke(CHANGES[change])
        if again.status != 0:
            self.assertEqual(again.chain[-1], ALREADY_DONE.get(change))

    def outcome(self, change):
        if change in LEFT_TO_COLLECT:
            self.out("imagefs blob gc")
        order = [line.split("  ")[-1] for line in self.lines("imagefs active list")]
        # Each creation makes a manifest of its own, so a second run may have added a twin.
        return (
            list(dict.fromkeys(order)),
            self.names("blobs"),
            self.out("imagefs image list web"),
        )

    def check_every_step(self):
        for change in self.changes:
            self.prepare(change)
            steps = self.steps(CHANGES[change])
            finished, outcome = snapshot(self.store), self.outcome(change)
            for call, nth in steps:
                with self.subTest(change=change, call=call, nth=nth):
                    self.restore()
                    self.interrupt(change, call, nth)
                    self.assert_sound(change, finished)
                    self.finish(change)
                    self.assertEqual(self.outcome(change), outcome)


class Killed(Interruption):
    fault = "signal=KILL"

    def check_ending(self, call, output):
        self.assertEqual(output.status, -signal.SIGKILL)

    def test_the_store_is_sound_and_a_second_run_finishes(self):
        self.check_every_step()


class RefusedByTheDisk(Interruption):
    fault = "error=EIO"

    def check_ending(self, call, output):
        if call != "fchown":  # which only root can expect to work
            self.assertEqual(
                (output.status, output.chain[-1]),
                (1, "Input/output error (os error 5)"),
            )

    def test_the_failure_is_reported_and_a_second_run_finishes(self):
        self.check_every_step()


class PowerCut(ChangeCase):
    """A power cut keeps only what was synced."""

    changes = CHANGES.keys()

    def test_every_file_is_synced_before_its_rename_and_its_directory_after(self):
        writes = "trace=fsync,syncfs,/^rename,linkat,write,pwrite64,ftruncate"
        for change in self.changes:
            with self.subTest(change):
                self.prepare(change)
                self.out(CHANGES[change], **self.strace("-y", "-e", writes))
                self.check_syncs(self.traced_calls())

    def test_a_change_of_the_boot_order_is_on_the_disk_before_anything_else_changes(self):
        # A sync of the link directory is not enough: btrfs's log of it may drop a link that was
        # made and renamed there, and bring back one that was removed.
        store = str(self.store)
        for change in self.changes:
            with self.subTest(change):
                self.prepare(change)
                self.out(
                    CHANGES[change], **self.strace("-y", "-e", "trace=syncfs,/^rename,/^unlink")
                )
                unsynced = None
                for call in [*self.traced_calls(), "the end"]:
                    if call.startswith("syncfs"):
                        unsynced = None
                        continue
                    dir = os.path.dirname(call.split('"')[-2]) if '"' in call else None
                    self.assertIn(unsynced, [None, dir], f"not synced before {call}")
                    if dir == f"{store}/active" or os.path.dirname(dir or "") == f"{store}/queues":
                        unsynced = dir

    def test_a_removal_from_the_store_is_on_the_disk_before_the_command_ends(self):
        # Unsynced, a removed blob or meta object comes back after a power cut. Nothing would point
        # at it, but a command that said it was gone should keep its word.
        store = str(self.store)
        kept = (f"{store}/blobs/", f"{store}/meta/objects/")
        for change in self.changes:
            with self.subTest(change):
                self.prepare(change)
                self.out(CHANGES[change], **self.strace("-y", "-e", "trace=fsync,/^unlink"))
                calls = self.traced_calls()
                for i, call in enumerate(calls):
                    if not call.startswith("unlink") or '"' not in call:
                        continue
                    removed = call.split('"')[-2]
                    if removed.startswith(kept):
                        dir = os.path.dirname(removed)
                        self.assertIn(f"<{dir}>", "".join(calls[i + 1 :]), call)

    def check_syncs(self, calls):
        store, staging = str(self.store), f"{self.store}/tmp/"
        moved, names = set(), {}
        for i, call in enumerate(calls):
            later = "".join(calls[i + 1 :])
            if call.startswith("linkat"):
                named = re.match(r'linkat\([^,]+, "/proc/self/fd/(\d+)", [^,]+, "([^"]+)"', call)
                names[named[1]] = named[2]
            elif call.startswith("rename"):
                source, target = call.split('"')[1::2]
                self.assertIn(f"<{os.path.dirname(target)}>", later, call)
                # A link has no data to sync, and a file that moves on was synced for its first move.
                if not (
                    target.startswith((f"{store}/active", f"{store}/queues/")) or source in moved
                ):
                    self.assertTrue(source.startswith(staging), call)
                    # A sync counts once the file has the name that is renamed: a file system may
                    # keep nothing of the sync of a file that no directory holds.
                    synced = re.match(r"fsync\((\d+)<([^>]*)>(\(deleted\))?\)", calls[i - 1])
                    self.assertIsNotNone(synced, call)
                    descriptor, file, unnamed = synced.groups()
                    self.assertEqual(names.get(descriptor) if unnamed else file, source, call)
                moved.add(target)
            elif re.match(rf"^(p?write|ftruncate)\w*\(\d+<{re.escape(store)}/", call):
                # Anything that is written in place must be synced before the command ends.
                file = call.partition("<")[2].partition(">")[0]
                if not file.startswith(staging):
                    self.assertRegex(later, rf"fsync\(\d+<{re.escape(file)}>", call)


class BehindAFilter(Interruption):
    """A newer call that a kernel, a file system or a filter does not allow leaves the older way."""

    refused = ()

    def invoke(self, *args, via=(), **options):
        filter = [BUILD / "tests/refuse", *self.refused, "--"] if self.refused else []
        return super().invoke(*args, via=[*filter, *via], **options)

    def test_a_copy_is_named_only_once_it_is_whole(self):
        # Before Linux 5.8 the access check that does not follow a link is missing; some container
        # runtimes refuse it with EPERM, and other filters with what a file system would answer.
        for error in ["ENOSYS", "EPERM", "EOPNOTSUPP", "EINVAL", "EISDIR"]:
            for command in ["vmf sign -k signer.key --cert signer.pem user.vmf", CHANGES["tag"]]:
                with self.subTest(error=error, command=command):
                    self.refused = [f"faccessat2={error}"]
                    self.prepare_user_file()
                    self.out(command, **self.strace("-y", "-e", "trace=write"))
                    # The first write into a file here is the copy's. The sanitizers' runtime
                    # writes to a pipe before.
                    into_file = re.compile(rf"write\(\d+<{re.escape(str(self.dir))}/")
                    calls = enumerate(self.traced_calls(), 1)
                    nth = next(i for i, call in calls if into_file.match(call))
                    self.prepare_user_file()
                    before = set(snapshot(self.dir))
                    kill = self.strace(
                        "-e", "trace=write", "-e", f"inject=write:signal=KILL:when={nth}"
                    )
                    self.assertEqual(self.invoke(command, **kill).status, -signal.SIGKILL)
                    self.assertEqual(set(snapshot(self.dir)) - before - {"trace.log"}, set())

    def test_a_file_is_written_in_place_where_its_room_cannot_be_reserved(self):
        # A file with another name is written over where it is, and the room for the new text is
        # taken by writing where fallocate(2) may not be called.
        for error in ["ENOSYS", "EPERM", "EOPNOTSUPP", "EINVAL"]:
            with self.subTest(error=error):
                self.refused = [f"fallocate={error}"]
                self.prepare_user_file()
                Path("other.vmf").unlink(missing_ok=True)
                os.link("user.vmf", "other.vmf")
                self.out("vmf sign -k signer.key --cert signer.pem user.vmf")
                self.assertIn("auth", json.loads(Path("other.vmf").read_text())["meta"])

    def prepare_user_file(self):
        self.prepare("tag")
        write("user.vmf", manifest("user"))

    def test_every_change_is_made_where_unnamed_files_are_refused(self):
        # An O_TMPFILE that the kernel does not know opens the directory for writing: EISDIR.
        for change in self.changes:
            self.refused = ()
            self.prepare(change)
            self.out(CHANGES[change])
            expected = self.outcome(change)
            for error in ["EPERM", "EINVAL", "EISDIR", "EOPNOTSUPP"]:
                with self.subTest(change=change, error=error):
                    self.refused = [f"openat:2:{os.O_TMPFILE:#x}={error}"]
                    self.prepare(change)
                    self.out(CHANGES[change])
                    self.assertEqual(self.outcome(change), expected)
