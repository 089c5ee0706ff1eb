"""A signal that asks a command to stop, while the command has a read-only store open for writing."""

import os
import shutil
import signal

from cli.crash import Interruption
from cli.remount import mount_line
from support.harness import PrivateMounts, StoreCase, display, sha256, write

STOPS = [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]
# Those that copy a file, and may stop between two of its blocks. Every other command plays its
# change through.
STREAMED = {"install", "reinstall", "install encrypted", "create image", "create manifest"}
# Many more blocks than a copy makes before the signal arrives.
LARGE = 32 << 20


def injected(signo, call, nth):
    return ["-e", f"inject={call}:signal={signo.name.removeprefix('SIG')}:when={nth}"]


class Signals(PrivateMounts, StoreCase):
    def setUp(self):
        super().setUp()
        self.tmpfs(self.store)
        self.out("imagefs init", self.store)
        self.opened, self.closed = (f"re-mounted {self.store} as {state}" for state in ["RW", "RO"])
        with open("large", "wb") as file:
            file.truncate(LARGE)

    def close_store(self, order=""):
        """Gives the store that boot order and mounts it read-only."""
        self.remount(self.store, "rw")
        shutil.rmtree(self.store / "active", ignore_errors=True)
        self.link(order)
        self.remount(self.store, "ro,nosuid,nodev,noatime")
        self.as_found = mount_line(self.store)

    def stopped(self, signo, command, *strace_options, **options):
        """The command has to end by the signal, with the store read-only again as it was found
        and nothing of the change left in tmp/."""
        output = self.invoke(command, **self.strace(*strace_options), **options)
        self.assertEqual(output.status, -signo, output)
        self.assertEqual(mount_line(self.store), self.as_found)
        self.assertEqual(self.names("tmp"), [])
        return output

    def test_a_copy_stops_between_its_blocks(self):
        self.close_store()
        for signo in STOPS:
            with self.subTest(signal=signo.name):
                # The first write is the line that tells of the remount.
                inject = injected(signo, "write", 20)
                output = self.stopped(signo, "imagefs blob add large", *inject)
                self.assertEqual(output.out.splitlines(), [self.opened, self.closed])
                self.assert_blobs()

    def test_a_wait_for_standard_input_ends(self):
        self.close_store()
        for signo in STOPS:
            with self.subTest(signal=signo.name):
                # The writer stays, so that the second read would wait for ever.
                reader, writer = os.pipe()
                self.addCleanup(os.close, writer)
                os.write(writer, bytes(4096))
                pipe = ["-P", f"pipe:[{os.fstat(reader).st_ino}]", *injected(signo, "read", 2)]
                with open(reader, "rb") as stdin:
                    # In place of the empty input that the harness gives.
                    take_pipe = lambda: os.dup2(stdin.fileno(), 0)
                    output = self.stopped(signo, "imagefs blob add -", *pipe, preexec_fn=take_pipe)
                self.assertEqual(output.out.splitlines(), [self.opened, self.closed])
                self.assert_blobs()

    def test_an_activation_is_played_through(self):
        self.put("c")
        for signo in STOPS:
            with self.subTest(signal=signo.name):
                self.close_store("00=a 01=b")
                # Just after the first of the renames that make room at rank 0.
                inject = injected(signo, "rename", 1)
                output = self.stopped(signo, "imagefs manifest activate c.vmf", *inject)
                done = f"Manifest '{display('c')}' set to rank 0"
                self.assertEqual(output.out.splitlines(), [self.opened, done, self.closed])
                self.assertEqual(self.order(), "00=c 01=a 02=b")

    def test_a_program_that_the_command_runs_is_waited_for(self):
        write("image", bytes(1 << 20))
        # Like Ctrl-C, which reaches the whole process group, so the program stops as well.
        write("tools/veritysetup", "#!/bin/sh\nkill -INT 0\n")
        os.chmod("tools/veritysetup", 0o755)
        path = {"PATH": f"{self.dir / 'tools'}:{os.environ['PATH']}"}
        for name, options in [
            # Only to us, while the real one runs on.
            ("to the command alone", self.strace(*injected(signal.SIGINT, "poll", 1))),
            ("to the group", {"env": path, "start_new_session": True}),
        ]:
            with self.subTest(name):
                self.close_store()
                output = self.invoke("imagefs image create --dmverity web image", **options)
                self.assertEqual(output.status, -signal.SIGINT, output)
                self.assertEqual(mount_line(self.store), self.as_found)
                self.assertEqual(self.names("tmp"), [])
                self.assertEqual(output.out.splitlines(), [self.opened, self.closed])
                self.assert_blobs()

    def test_the_way_back_is_not_given_up(self):
        data = b"small"
        # The second mount is the one back to read-only.
        for name, options in [
            ("arrives during it", injected(signal.SIGTERM, "mount", 2)),
            ("interrupts it", ["-e", "inject=mount:error=EINTR:signal=TERM:when=2"]),
        ]:
            with self.subTest(name):
                self.close_store()
                output = self.stopped(signal.SIGTERM, "imagefs blob add -", *options, stdin=data)
                self.assertEqual(output.out.splitlines(), [self.opened, sha256(data), self.closed])
                self.assert_blobs(data)

    def test_a_signal_that_the_command_was_started_ignoring_stays_ignored(self):
        self.close_store()
        for signo in STOPS:
            with self.subTest(signal=signo.name):
                output = self.invoke(
                    "imagefs blob add large",
                    **self.strace(*injected(signo, "write", 20)),
                    preexec_fn=lambda signo=signo: signal.signal(signo, signal.SIG_IGN),
                )
                self.assertEqual(output.status, 0, output)
                hash = sha256(bytes(LARGE))
                self.assertEqual(output.out.splitlines(), [self.opened, hash, self.closed])
                self.assertEqual(mount_line(self.store), self.as_found)


class EveryCommand(PrivateMounts, Interruption):
    """Each command that changes a store that is a read-only mount, with SIGTERM at each of its calls
    that change the disk."""

    fault = "signal=TERM"

    def setUp(self):
        super().setUp()
        self.tmpfs(self.store)

    def closed(self, run):
        self.remount(self.store, "ro,nosuid,nodev")
        found = mount_line(self.store)
        answer = run()
        self.assertEqual(mount_line(self.store), found)
        self.remount(self.store, "rw")
        return answer

    def steps(self, command):
        steps = self.closed(lambda: super(EveryCommand, self).steps(command))
        # Without the collection that the outcome of some of them needs, which would change this one.
        self.played_through = Interruption.outcome(self, None)
        return steps

    def interrupt(self, change, call, nth):
        self.closed(lambda: super(EveryCommand, self).interrupt(change, call, nth))
        if change not in STREAMED:
            self.assertEqual(Interruption.outcome(self, None), self.played_through)

    def check_ending(self, call, output):
        self.assertEqual(output.status, -signal.SIGTERM, output)
        self.assertEqual(output.out.splitlines()[-1], f"re-mounted {self.store} as RO")

    def test_the_change_ends_whole_and_the_store_read_only(self):
        self.check_every_step()
