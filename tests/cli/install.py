"""vmf install and the two list-dependencies commands."""

import itertools
import os
import shutil
from pathlib import Path

from support.harness import (
    EACCES,
    ENOENT,
    PrivateMounts,
    StoreCase,
    component,
    display,
    keys_file,
    manifest,
    mode,
    sha256,
    write,
)

DATA = b"image data"
HASH = sha256(DATA)


class Install(StoreCase):
    def test_a_manifest_arrives_with_its_blobs_and_boots_first(self):
        self.link("00=old")
        parts = [component(DATA), component(b"absent", "extra"), component(DATA, "again")]
        source = write("in/m.vmf", manifest("m", *parts))
        write("in/n.vmf", manifest("n"))
        write(f"in/{HASH}", DATA)
        shutil.rmtree(self.store / "tmp")

        _, out, err = self.succeeds("vmf install -a in/m.vmf in/n.vmf")
        self.assertEqual(out, "")
        self.assertEqual(
            err.splitlines(),
            [
                "Installing VMF 'in/m.vmf'",
                "Installing blob 'root'",
                "Image 'extra' not found",
                "Component 'again' already installed",
                "Installing VMF 'in/n.vmf'",
            ],
        )
        self.assertEqual(self.order(), "00=n 01=m 02=old")
        self.assert_blobs(DATA)
        stored = self.store / "manifests/m.vmf"
        self.assertEqual((stored.read_bytes(), mode(stored)), (source.read_bytes(), 0o644))
        self.assertEqual((mode(self.store / "blobs" / HASH), self.names("tmp")), (0o600, []))

    def test_the_first_candidate_that_exists_is_the_one_used(self):
        sharded = f"{HASH[:2]}/{HASH[2:]}"
        candidates = [f"a/{HASH}", f"a/{sharded}", f"b/{HASH}", f"b/{sharded}", "a/x/i", "b/x/i"]
        write("m.vmf", manifest("m", component(DATA, filename="x/i")))
        write(HASH, "beside the manifest, so not searched")
        for path in candidates:
            write(path, "wrong")
        for path in candidates:
            with self.subTest(path):
                self.new_store()
                write(path, DATA)
                self.out("vmf install -S a -S b m.vmf")
                self.assert_blobs(DATA)
                os.remove(path)

    def test_a_file_name_from_the_manifest_cannot_lead_elsewhere(self):
        outside = write("outside", DATA)
        write(self.store / "images/x", "")
        os.makedirs("in/directory")
        os.symlink("/dev/zero", "in/endless")
        for name in [
            str(outside.resolve()),
            "../outside",
            "../../outside",
            "endless",
            "directory",
            "",
            "a\0b",
        ]:
            with self.subTest(name):
                write("in/m.vmf", manifest("m", component(DATA, filename=name)))
                self.assertIn("Image 'root' not found", self.succeeds("vmf install in/m.vmf").err)

    def test_data_that_the_store_has_is_not_fetched_again(self):
        write("m.vmf", manifest("m", component(DATA, filename="i")))
        write(self.store / "images/i", DATA)
        self.assertIn("already installed", self.succeeds("vmf install m.vmf").err)

        write(self.store / "blobs" / HASH, "cut")
        write("i", DATA)
        self.assertIn("Installing blob", self.succeeds("vmf install m.vmf").err)
        self.assertEqual((self.store / "blobs" / HASH).read_bytes(), DATA)

    def test_wrong_data_stops_the_install_before_activation(self):
        write("m.vmf", manifest("m", component(DATA)))
        write(HASH, "wrong")
        self.fails("vmf install -a m.vmf", chain=["Failed to add blob to ImageFS", "invalid data"])
        self.assertEqual((self.names("blobs"), self.names("tmp"), self.order()), ([], [], ""))

    def test_a_manifest_that_lies_in_tmp_is_moved_and_still_read(self):
        for file, cwd in [("m.vmf", self.store / "tmp"), (self.store / "tmp/m.vmf", self.dir)]:
            self.new_store()
            content = write(self.store / "tmp/m.vmf", manifest("m", component(DATA))).read_bytes()
            write(self.store / "tmp" / HASH, DATA)
            self.out("vmf install", file, cwd=cwd)
            self.assertEqual((self.store / "manifests/m.vmf").read_bytes(), content)
            self.assert_blobs(DATA)
            self.assertEqual(self.names("tmp"), [])

    def test_only_a_file_of_our_own_in_tmp_is_moved(self):
        staged = write(self.store / "tmp/m.vmf", manifest("m"))
        os.symlink(staged, "link.vmf")
        os.symlink(self.dir, self.store / "tmp/outside")
        write("o.vmf", manifest("o"))
        for file in ["link.vmf", self.store / "tmp/outside/o.vmf"]:
            self.out("vmf install", file)
        self.assertEqual(self.names("manifests"), ["link.vmf", "o.vmf"])
        self.assertTrue(Path("link.vmf").exists() and Path("o.vmf").exists())

    def test_an_activation_that_cannot_be_made_stores_nothing(self):
        write("m.vmf", manifest("m", component(DATA)))
        write(HASH, DATA)
        keys_file("keys", ("k", "aes", bytes(32)))
        self.link("00=a!")
        shifting = ["Failed to increment actives", "Failed to re-rank active 0 to 1"]
        for words in ["", "-k keys"]:
            self.assert_refused(
                f"vmf install -a {words} m.vmf",
                chain=["Failed to activate manifest", *shifting, "The active is pinned"],
            )

    def test_what_cannot_be_installed_changes_nothing(self):
        # The pinned link would refuse the activation: what is wrong with the file comes first.
        self.link("00=good! 01=m")
        keys_file("keys", ("k", "aes", bytes(32)))
        keys_file("bad-keys", ("k", "aes", bytes(5)))
        write("m.vmf", '{"uuid": "cut off')
        write("n.vmf", manifest("n"))
        write("e.evmf", "{}")
        os.mkdir("d.vmf")
        # Each would replace a stored manifest, and so would store its blob first. Its text takes
        # more than 4 MiB once encoded; the keys are X25519 keys of low order, u = 0 and u = 1.
        write(HASH, DATA)
        write("large.vmf", manifest("large", component(DATA), notes="x" * 3_300_000))
        write("low.vmf", manifest("low", component(DATA)))
        for name in ["large", "low"]:
            write(self.store / f"manifests/{name}.evmf", "the one that boots")
        x25519 = bytes.fromhex("302a300506032b656e032100")
        keys_file("u0", ("u0", "ec", x25519 + bytes(32)))
        keys_file("u1", ("u1", "ec", x25519 + b"\1" + bytes(31)))
        unencrypted = ["Failed to encrypt VMF", "Failed to encrypt manifest"]
        too_large = "The EVMF file would be larger than the 4 MiB that a reader takes"
        for words, chain in [
            ("-a m.vmf", ["Failed to install manifest", "Failed to parse VMF", ...]),
            ("-a -k keys m.vmf", ["Failed to install manifest", "Failed to parse VMF", ...]),
            ("-a missing.vmf", ["Failed to install manifest", ENOENT]),
            ("-a d.vmf", ["Failed to install manifest", "entity not found"]),
            ("-a -k keys d.vmf", ["Failed to encrypt VMF", "'d.vmf' is not a regular file"]),
            ("-a -k keys e.evmf", ["Failed to encrypt VMF", "'e.evmf' is already encrypted"]),
            ("-k bad-keys n.vmf", ["Failed to encrypt VMF", "Failed to encrypt manifest", ...]),
            ("-a -k missing n.vmf", ["Failed to read keys", ENOENT]),
            ("-a -k keys large.vmf", [*unencrypted, too_large]),
            ("-k u0 low.vmf", [*unencrypted, ...]),
            ("-k u1 low.vmf", [*unencrypted, ...]),
        ]:
            with self.subTest(words):
                self.assert_refused(f"vmf install {words}", chain=chain)
        self.assert_refused(
            "vmf install -a n.vmf",
            chain=["Failed to install manifest", EACCES],
            **self.unreadable("n.vmf"),
        )

    def test_other_files_that_do_not_load_are_stored_and_activated(self):
        for file in ["json.vmf", "sealed.evmf", os.fsdecode(b"caf\xe9.txt")]:
            write(file, "[]")
            self.assertEqual(
                self.succeeds("vmf install -a", file).err, f"Installing VMF '{file}'\n"
            )
        self.assertEqual(
            self.lines("imagefs active list"),
            [
                "@0  [ ] - file:caf\ufffd.txt",
                "@1  [ ] - file:sealed.evmf",
                "@2  [ ] - file:json.vmf",
            ],
        )

    def test_encrypting_on_the_way_in_still_installs_the_blobs(self):
        write("a.b.vmf", manifest("m", component(DATA)))
        write(HASH, DATA)
        keys_file("keys", ("k", "aes", os.urandom(32)))
        _, _, err = self.succeeds("vmf install -a -k keys a.b.vmf")
        self.assertEqual(err, "Encrypting and installing VMF 'a.b.vmf'\nInstalling blob 'root'\n")
        self.assertEqual(self.lines("imagefs active list"), ["@0  [ ] - file:a.b.evmf"])
        write("velmora.conf", 'keys = "keys"')
        self.assertEqual(self.lines("imagefs active list"), [f"@0  [ ] - {display('m')}"])


class ThroughALink(PrivateMounts, StoreCase):
    def test_what_lies_in_tmp_is_moved_also_when_the_store_is_named_through_a_link(self):
        # The disk has room for the data once, and not for a copy.
        data = os.urandom(1_200_000)
        self.tmpfs("/mnt")
        roots = [
            ("/mnt/imagefs", Path("/mnt/real"), {"via": ["env", "-u", "VELMORA_IMAGEFS_DIR"]}),
            ("l", self.dir / "real", {"env": {"VELMORA_IMAGEFS_DIR": "l"}}),
        ]
        commands = ["vmf install {}/a.vmf", f"imagefs blob add {{}}/{sha256(data)}"]
        for i, ((named, real, how), command) in enumerate(itertools.product(roots, commands)):
            with self.subTest(root=named, command=command):
                real = real.with_name(f"{real.name}-{i}")
                real.mkdir()
                self.tmpfs(real, "size=2m")
                if os.path.islink(named):
                    os.unlink(named)
                os.symlink(real, named)
                self.out("imagefs init", real)
                write(real / "tmp/a.vmf", manifest("a", component(data)))
                write(real / "tmp" / sha256(data), data)

                self.out(command.format(f"{named}/tmp"), **how)
                self.assertEqual(os.listdir(real / "blobs"), [sha256(data)])
                self.assertEqual(os.listdir(real / "tmp"), ["a.vmf"] if "blob" in command else [])


class Dependencies(StoreCase):
    def test_each_hash_and_file_name_is_listed_once(self):
        write(
            "a.vmf", manifest("a", component(DATA), component(DATA, filename="i"), component(b"x"))
        )
        write("b.vmf", manifest("b", component(DATA), component(b"y")))
        write(HASH, DATA)
        self.out("vmf install a.vmf b.vmf")
        missing = [sha256(b"x"), sha256(b"y")]
        for command in [
            "vmf list-dependencies a.vmf b.vmf",
            "imagefs manifest list-dependencies a b",
        ]:
            self.assertCountEqual(self.lines(command), [HASH, f"{HASH} i", *missing])
            self.assertCountEqual(self.lines(command, "--missing"), missing)

    def test_nothing_is_printed_unless_all_load(self):
        write("a.vmf", manifest("a", component(DATA)))
        write("b.vmf", {})
        self.out("vmf install a.vmf b.vmf")
        for words, chain in [
            ("--imagefsdir nowhere vmf list-dependencies a.vmf b.vmf", ["Failed to load manifest"]),
            (
                "--imagefsdir nowhere vmf list-dependencies -m a.vmf",
                ["Failed to open ImageFS", ENOENT],
            ),
            ("imagefs manifest list-dependencies a c", ["Manifest 'c' not found"]),
            ("imagefs manifest list-dependencies a b.vmf", ["Failed to parse manifest"] * 2),
        ]:
            self.assertEqual(self.fails(words, chain=chain).out, "")
