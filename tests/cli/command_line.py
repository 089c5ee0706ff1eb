"""The command layer: parsing, help, the error report and the exit statuses."""

import json
import os
import re
import shutil

from support.harness import ENOENT, ENOSPC, StoreCase, write


class CommandLine(StoreCase):
    def test_values_reach_the_handler_exactly_as_typed(self):
        write("x.img", "x")
        for value in ["", "[a,b]", "-1", "-", "mount", "help", "++", "a=b", " a b ", "-x", "{}"]:
            with self.subTest(value):
                record = self.out(
                    "vif create --name", value, f"--tag={value}", "--tag", "t", "x.img"
                )
                self.assertEqual(json.loads(record)["name"], value)
                self.assertEqual(json.loads(record)["tags"], [value, "t"])

        names = ["list", "help", "[a,b]", "-1", "++"]
        for name in names:
            self.out("imagefs queue create", name)
        self.out("imagefs queue create -- --help")
        self.assertCountEqual(self.lines("imagefs queue list"), names + ["--help"])

    def test_short_options_can_be_joined_to_each_other_and_to_their_value(self):
        write("x.img", "x")
        for directory, words in [("a", "-vta"), ("b", "-vt b"), ("c", "-t=c")]:
            os.mkdir(directory)
            self.out(f"vif create {words} x.img")
            self.assertEqual(len(os.listdir(directory)), 1)

    def test_a_bad_command_line_is_status_2_and_runs_nothing(self):
        for words in [
            "bogus",
            "imagefs Path",
            "help bogus",
            "-v -v imagefs path",
            "-v imagefs path -v",
            "--imagefsdir a imagefs path --imagefsdir a",
            "imagefs path extra",
            "imagefs path -V",
            "imagefs blob pin a b",
            "imagefs manifest query name",
            "vif create",
            "vif create --encrypt --encrypt x",
            "vif create --encrypt=yes x",
            "vif create x --name",
            "vif create --name --encrypt x",
            "vif create --to d x",
            "vmf sign -k key m.vmf",
            "vmf install -S a",
        ]:
            with self.subTest(words):
                status, out, err = self.invoke(words)
                self.assertEqual((status, out), (2, ""))
                self.assertIn("Usage: velmora", err)

    def test_a_missing_command_is_an_ordinary_failure(self):
        self.assertEqual(self.invoke(), (1, "", "Error: No command specified\n"))
        self.fails("-v --imagefsdir x", chain=["No command specified"])
        for group in ["vif", "vmf", "imagefs", "imagefs queue", "imagefs image tag"]:
            self.fails(group, chain=["Unrecognized command"])
        self.fails("--imagefsdir nowhere imagefs check", chain=["Command not implemented"])

    def test_every_command_has_help_by_either_way(self):
        self.assertEqual(self.out("-V"), "velmora 0.9.0\n")
        pending, seen = [""], []
        while pending:
            path = pending.pop()
            text = self.out(f"{path} --help")
            self.assertEqual(self.out(f"help {path}"), text)
            self.assertIn(f"Usage: velmora{path} ", text)
            self.assertIn("--imagefsdir <DIR>", text)
            listing = text.partition("Commands:\n")[2].partition("\n\n")[0]
            pending += [
                f"{path} {n}" for n in re.findall(r"^  (\S+)", listing, re.M) if n != "help"
            ]
            seen.append(path)
        self.assertIn(" imagefs image tag remove", seen)

    def test_the_option_wins_over_the_variable_wherever_it_stands(self):
        os.mkdir("other")
        os.symlink("other", "link")
        self.assertEqual(self.out("imagefs path"), f"{self.store}\n")
        for words in ["--imagefsdir link imagefs path", "imagefs path --imagefsdir=link"]:
            self.assertEqual(self.out(words), f"{self.dir}/other\n")

    def test_the_report_indents_one_cause_and_numbers_several(self):
        self.assertEqual(
            self.invoke("--imagefsdir nowhere imagefs path").err,
            f"Error: Failed to open ImageFS\n\nCaused by:\n    {ENOENT}\n",
        )
        self.assertEqual(
            self.invoke("vif create", "two\nlines").err,
            "Error: Failed to build image\n\nCaused by:\n"
            f"    0: Failed to process input path 'two\n       lines'\n    1: {ENOENT}\n",
        )

    def test_lost_output_is_a_failure(self):
        lost = "Failed to write to standard output"
        with open("/dev/full", "w") as full:
            self.fails("imagefs path", stdout=full, chain=[lost, ENOSPC])
            self.fails("--help", stdout=full, chain=[lost, ENOSPC])
        reader, writer = os.pipe()
        os.close(reader)
        self.fails("imagefs path", stdout=writer, chain=[lost, "Broken pipe (os error 32)"])
        os.close(writer)
        self.fails("imagefs path", preexec_fn=lambda: os.close(1), chain=[lost, ...])

    def test_init_makes_a_store_and_leaves_one_as_it_is(self):
        self.out("imagefs init a/b/c")
        self.assertCountEqual(os.listdir("a/b/c"), ["blobs", "manifests", "tmp", "version"])
        write("a/b/c/blobs/kept", "x")
        write("a/b/c/version", "7\n")
        self.out("imagefs init", cwd="a/b/c")
        self.assertEqual(os.listdir("a/b/c/blobs"), ["kept"])
        self.assertEqual((self.dir / "a/b/c/version").read_text(), "1\n")
        self.fails("imagefs init a/b/c/version", chain=["Failed to create ImageFS directory", ...])

    def test_init_refuses_a_version_that_is_no_regular_file_before_it_changes_anything(self):
        # A named pipe would keep it waiting for a writer, and a link that leads nowhere would
        # have the file made wherever it points.
        for kind, make in [
            ("pipe", os.mkfifo),
            ("directory", os.mkdir),
            ("link to nowhere", lambda path: os.symlink("nowhere", path)),
            ("link to a pipe", lambda path: (os.mkfifo("s/pipe"), os.symlink("pipe", path))),
        ]:
            with self.subTest(kind):
                shutil.rmtree("s", ignore_errors=True)
                os.mkdir("s")
                make("s/version")
                before = sorted(os.listdir("s"))
                message = f"'{self.dir}/s/version' is not a regular file"
                self.fails("imagefs init s", chain=["Failed to initialize ImageFS", message])
                self.assertEqual(sorted(os.listdir("s")), before)
