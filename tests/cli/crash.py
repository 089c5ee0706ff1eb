"""Each command that changes a store, stopped at each of its calls that change the disk."""

import collections
import signal

from support.changes import CHANGES, ChangeCase
from support.harness import snapshot

CALLS = "/^(open|write|fsync|fch|mkdir|rmdir|rename|link|symlink|unlink)"

# What a second run may answer when the first one had already done the job.
ALREADY_DONE = {
    "convert": "Named queue already exists",
    "deactivate": "Manifest a.vmf is not active",
}


class Interruption(ChangeCase):
    def steps(self, command):
        """Runs it. Gives each of its calls that changes the disk as (name, nth of that name)."""
        self.out(command, **self.strace("-y", "-e", f"trace={CALLS}"))
        counts, steps = collections.Counter(), []
        for call in self.traced_calls():
            name = call.partition("(")[0]
            counts[name] += 1
            if str(self.store) in call and (not name.startswith("open") or "O_CREAT" in call):
                steps.append((name, counts[name]))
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

    def outcome(self):
        order = [line.split("  ")[-1] for line in self.lines("imagefs active list")]
        # Each creation makes a manifest of its own, so a second run may have added a twin.
        return list(dict.fromkeys(order)), self.names("blobs"), self.out("imagefs image list web")

    def check_every_step(self):
        for change, command in CHANGES.items():
            self.prepare(change)
            steps = self.steps(command)
            finished, outcome = snapshot(self.store), self.outcome()
            for call, nth in steps:
                with self.subTest(change=change, call=call, nth=nth):
                    self.restore()
                    self.interrupt(change, call, nth)
                    self.assert_sound(change, finished)
                    self.finish(change)
                    self.assertEqual(self.outcome(), outcome)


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
                (output.status, output.chain[-1]), (1, "Input/output error (os error 5)")
            )

    def test_the_failure_is_reported_and_a_second_run_finishes(self):
        self.check_every_step()
