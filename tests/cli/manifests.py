"""imagefs manifest: finding, showing, marking, signing and removing."""

import json
import os
import shutil
from pathlib import Path

from support.harness import (
    EEXIST,
    ENOENT,
    ENOTDIR,
    StoreCase,
    component,
    display,
    keys_file,
    manifest,
    mode,
    sha256,
    write,
)
from support.pki import Identity

STRAY_UUID = "01234567-89ab-cdef-0123-456789abcdef"


class Lookup(StoreCase):
    def test_each_kind_of_pattern_finds_its_manifest(self):
        stored = self.store / "manifests"
        write(stored / "one.vmf", manifest("base-1", version="2.0"))
        write(stored / f"rel_{STRAY_UUID}.evmf", "{}")
        write(stored / "notes.txt", "")
        (stored / "link.vmf").symlink_to("one.vmf")
        self.link("07=ranked")
        base, stray = display("base-1", "2.0"), f"{STRAY_UUID}  () / ()"

        self.assertCountEqual(
            self.lines("imagefs manifest list"), [base, stray, "file:notes.txt", display("ranked")]
        )
        for pattern, found in [
            ("base-1", base),
            ("2.?", base),
            ("one.*", base),
            ("{x,ba[r-t]e}-[!2]:2\\.*", base),
            (base[:36].upper(), base),
            ("{" + base[:36] + "}", base),
            (base[:36].replace("-", ""), base),
            (f"urn:uuid:{STRAY_UUID}", stray),
            ("*.txt", "file:notes.txt"),
            ("@7", display("ranked")),
            ("@+007", display("ranked")),
            ("@0", None),
            ("base", None),
            ("base-1:", None),
            ("notes*:*", None),
            ("link.vmf", None),
            ("", None),
            ("*a" * 20000 + "b", None),
        ]:
            with self.subTest(pattern[:40]):
                self.assertEqual(
                    self.lines("imagefs manifest list", pattern), [found] if found else []
                )
        self.assertEqual(len(self.lines("imagefs manifest list *")), 1)

    def test_bad_patterns(self):
        for patterns, reason in [
            ("@ @-1 @x @256 @Live", "Failed to parse manifest lookup @ pattern"),
            ("@100", "Invalid active rank in manifest lookup: 100"),
            ("a:b:c [a {a,{b}} a** a:[", "Failed to parse manifest lookup pattern"),
        ]:
            for pattern in patterns.split():
                chain = ["Manifest lookup failed", "Failed to process lookup pattern", reason]
                self.fails("imagefs manifest list", pattern, chain=chain)
        self.fails("imagefs manifest remove [", chain=["Failed to parse manifest string", ...])

    def test_no_match_is_a_notice_for_some_commands_and_an_error_for_others(self):
        notices = [
            "show",
            "query name",
            "pin",
            "unpin",
            "mask",
            "unmask",
            "activate",
            "sign -k k --cert c",
        ]
        for command in [f"manifest {c}" for c in notices] + ["active pin", "active unpin"]:
            self.assertEqual(self.invoke(f"imagefs {command} x"), (0, "", "Manifest not found\n"))
        self.fails("imagefs manifest deactivate x", chain=["Manifest 'x' not found"])
        self.assertEqual(self.out("imagefs manifest remove x"), "Removed 0 manifests\n")


class Show(StoreCase):
    def setUp(self):
        super().setUp()
        self.crypt = {"type": "dmcrypt", "alg": "aes-xts-plain64", "key": "5ec4e7", "len": "4"}
        self.part = component(b"data", transforms=["vab", self.crypt], unknown=1)
        self.document = manifest("m-1", self.part, oem={"b": "aGk=", "n": [1.5]}, meta={"oem": 1})
        write(self.store / "manifests/m.vmf", self.document)

    def test_keys_are_never_shown(self):
        shown = component(b"data", transforms=[{"type": "vab"}, {**self.crypt, "key": "<secret>"}])
        for flags, expected in [
            ("", manifest("m-1", shown)),
            ("--vmf", {**self.document, "components": [shown]}),
        ]:
            self.assertEqual(
                self.out(f"imagefs manifest show {flags} m-1"),
                json.dumps(expected, indent=2) + "\n",
            )
            key = self.out(f"imagefs manifest query {flags} components.0.transforms.1.key m-1")
            self.assertEqual(key, "<secret>\n")

    def test_a_transform_whose_secrets_we_do_not_know_shows_nothing(self):
        write(self.store / "manifests/m.vmf", manifest("m", component(b"", transforms=["new"])))
        first = "Failed to clear transform secrets"
        last = ["Failed to remove secrets for transform 'new'", "Unknown transform type"]
        self.fails("imagefs manifest show m", chain=[first, f"{first} for component 'root'", *last])
        self.fails("imagefs manifest show --vmf m", chain=[first, *last])
        write(self.store / "manifests/m.vmf", {})
        self.fails("imagefs manifest show m.vmf", chain=["VMF does not contain a valid manifest"])

    def test_query(self):
        raw_hash = bytes.fromhex(sha256(b"data")).decode(errors="surrogateescape")
        for words, expected in [
            ("name", "m-1\n"),
            ("components.+0.type", "rootfs\n"),
            ("--vmf oem.n", "[\n  1.5\n]\n"),
            ("--binary components.0.sha256", raw_hash),
            ("--binary --vmf oem.b", "hi"),
            ("--binary name", "m-1\n"),
        ]:
            self.assertEqual(self.out(f"imagefs manifest query {words} m-1"), expected)
        for path, segment in [
            ("oem", "oem"),
            ("components.007", "7"),
            ("name.x", "x"),
            ("name.", ""),
        ]:
            self.fails("imagefs manifest query", path, "m-1", chain=[f"Invalid index: {segment}"])


class Change(StoreCase):
    def test_a_creation_whose_activation_is_refused_builds_nothing(self):
        self.out("imagefs queue create q")
        self.link("00=held!")
        write("img", "image")
        profile = '[[components]]\nname = "c"\ntype = "t"\nsrc_file = "img"\nimage_name = "i"'
        write("p.toml", profile)
        failed = "Failed to activate manifest"
        too_high = [failed, "Active rank 100 is above the maximum of 99"]
        pinned = [failed, "Failed to increment actives", "Failed to re-rank active 0 to 1"]
        for words, chain in [
            ("imagefs manifest create -a 100", too_high),
            ("imagefs manifest create -a 100 --queue q", too_high),
            ("imagefs manifest create -a 0", [*pinned, "The active is pinned"]),
            ("vmf create -a --profile p.toml", [*pinned, "The active is pinned"]),
        ]:
            self.assert_refused(
                words, "p.toml" if words.startswith("imagefs") else "m.vmf", chain=chain
            )
        # The images are looked up before the rank is placed, as the manifest is made.
        self.out("imagefs image create i img")
        write(
            "none.toml",
            'components = [{name = "c", type = "t", image_filter = "none"}]',
        )
        write("found.toml", 'components = [{name = "c", type = "t", image_filter = "i"}]')
        for words, chain in [
            (
                "imagefs manifest create -a 0 none.toml",
                ["No images match image filter"],
            ),
            (
                "vmf create -a --profile none.toml m.vmf",
                ["No images match image filter"],
            ),
            (
                "imagefs manifest create -a 0 found.toml",
                [*pinned, "The active is pinned"],
            ),
            (
                "vmf create -a --profile found.toml m.vmf",
                [*pinned, "The active is pinned"],
            ),
        ]:
            with self.subTest(words):
                self.assert_refused(words, chain=chain)
        # The definition is read first, so that a missing one is named.
        for words in [
            "imagefs manifest create -a 0 missing.toml",
            "vmf create -a --profile missing.toml m.vmf",
        ]:
            self.assert_refused(words, chain=["Failed to parse manifest profile", ENOENT])

        # Where the link would go stands something that no directory can be made over.
        queues = self.store / "queues"
        in_queue = ["imagefs manifest create -a 0 --queue qz p.toml"]
        in_force = ["imagefs manifest create -a 0 p.toml", "vmf create -a --profile p.toml m"]
        for make, commands, reason in [
            (lambda: write(queues / "qz", ""), in_queue, EEXIST),
            (lambda: write(self.store / "active", ""), in_force, EEXIST),
            (lambda: (self.store / "active").symlink_to("queues/gone"), in_force, EEXIST),
            (lambda: shutil.rmtree(queues) or write(queues, ""), in_queue, ENOTDIR),
        ]:
            shutil.rmtree(self.store / "active", ignore_errors=True)
            make()
            for words in commands:
                with self.subTest(words, reason=reason):
                    self.assert_refused(words, chain=[failed, reason])
            (self.store / "active").unlink(missing_ok=True)
        queues.unlink()
        self.out(in_queue[0])
        self.assertEqual(os.listdir(queues / "qz"), ["00"])

    def test_an_image_built_for_one_component_is_found_by_the_later_ones(self):
        for name, data in [("a", "same"), ("b", "same"), ("c", "diff"), ("d", "same")]:
            write(name, data)
        self.out("imagefs image create d d")
        os.remove(self.store / "blobs" / sha256(b"same"))
        parts = [
            f'{{name = "c{i}", type = "t", src_file = "{source}", image_name = "i{i}"}}'
            for i, source in enumerate("abca")
        ]
        write("p.toml", f"components = [{', '.join(parts)}]\n")
        _, out, err = self.succeeds("vmf create --profile p.toml m.vmf")
        # The version of d has lost its blob, so a new one is built, and found from then on.
        same, diff = sha256(b"same")[:8], sha256(b"diff")[:8]
        self.assertEqual(
            out, f"Created new image '{same} i0 ()'\nCreated new image '{diff} i2 ()'\nm.vmf\n"
        )
        found = "Found existing blob matching component file"
        self.assertEqual(err, f"{found} 'b'\n{found} 'a'\n")
        made = json.loads(Path("m.vmf").read_text())["components"]
        self.assertEqual([c["sha256"][:8] for c in made], [same, same, diff, same])

    def test_a_manifest_is_made_only_as_deep_as_a_reader_takes(self):
        # A transform's info stands two levels deeper in a manifest than in its image's record,
        # and one deeper than in the meta object, which takes a record 126 deep.
        write("empty", "")
        origin = {"srcFilename": "s", "srcFilesize": "0", "srcSha256": sha256(b"")}
        for depth in [125, 126]:
            arrays = json.loads("[" * (depth - 3) + "]" * (depth - 3))
            info = {"type": "crypt", "x": arrays}
            record = {
                "name": f"i{depth}",
                "filesize": "0",
                "sha256": sha256(b""),
                **origin,
            }
            write("r", {**record, "created": "2024-01-01T00:00:00Z", "transforms": [info]})
            self.out("imagefs image add --imagerecord r empty")
            component = f'{{name = "c", type = "t", image_filter = "i{depth}"}}'
            write(f"{depth}.toml", f'name = "d{depth}"\ncomponents = [{component}]\n')
        self.out("vmf create --profile 125.toml m.vmf")
        self.assertEqual(len(self.lines("vmf list-dependencies m.vmf")), 1)
        self.out("imagefs manifest create -a 0 125.toml")
        shown = json.loads(self.out("imagefs manifest show @0"))
        self.assertEqual(shown["components"][0]["transforms"][0]["x"], arrays[0])
        self.assertEqual(self.out("imagefs manifest query name @0"), "d125\n")
        listed = self.lines("imagefs active list")
        self.assertTrue(listed[0].endswith("d125 / ()"), listed)

        too_deep = (
            "Component 'c' would nest the manifest deeper than the 127 levels that a reader takes"
        )
        for words in [
            "vmf create --profile 126.toml m.vmf",
            "imagefs manifest create -a 0 126.toml",
        ]:
            with self.subTest(words):
                self.assert_refused(words, chain=[too_deep])
        self.assertEqual(len(self.lines("vmf list-dependencies m.vmf")), 1)

    def test_pins_and_masks_are_links_and_go_by_where_they_lead(self):
        self.put("m")
        self.put("other")
        for mark in ["pin", "mask"]:
            links = self.store / "manifests" / mark
            self.out(f"imagefs manifest un{mark} m")
            self.out(f"imagefs manifest {mark} m")
            self.out(f"imagefs manifest {mark} other")
            self.assertEqual(os.readlink(links / "m.vmf"), "../m.vmf")
            self.fails(f"imagefs manifest {mark} m", chain=[f"Failed to {mark} manifest", EEXIST])
            (links / "alias").symlink_to("../m.vmf")
            self.out(f"imagefs manifest un{mark} m")
            self.assertEqual(os.listdir(links), ["other.vmf"])

    def test_removal_refuses_what_is_in_use(self):
        self.link("00=active")
        # Any queue may be put in force, whether it is now or not.
        self.link("00=queued", "queues/spare")
        for name in ["pinned", "held", "free1", "free2"]:
            self.put(name)
        self.out("imagefs manifest pin pinned")
        (self.store / "queues/spare/pin/held").symlink_to("../../../manifests/held.vmf")
        failed = "Failed to remove manifest(s)"
        for name, state in [
            ("active", "active"),
            ("queued", "active"),
            ("pinned", "pinned"),
            ("held", "pinned"),
        ]:
            output = self.assert_refused(
                "imagefs manifest remove", name, chain=[failed, f"Manifest is {state}"]
            )
            self.assertTrue(output.err.startswith(f"Cannot remove {state} manifest '{name}.vmf'\n"))
        several = "Manifest specification matches more than one manifest"
        self.assert_refused("imagefs manifest remove free?", chain=[failed, several])
        blind = self.unreadable(self.store / "active")
        self.assert_refused("imagefs manifest remove free1", chain=[failed, ...], **blind)

        # What an activation stopped before its rename leaves has no rank, and keeps nothing.
        (self.store / "active/.new.x1Y2z3").symlink_to("../manifests/free1.vmf")
        (self.store / "queues/spare/.new.x1Y2z3").symlink_to("../../manifests/free2.vmf")

        self.assertEqual(
            self.out("imagefs manifest remove --multiple free?"), "Removed 2 manifests\n"
        )
        self.assertEqual(
            self.names("manifests"), ["active.vmf", "held.vmf", "pinned.vmf", "queued.vmf"]
        )

    def test_signing_replaces_the_file_and_keeps_its_mode_and_links(self):
        Identity("signer").trusted_in("trust")
        self.link("00=m!")
        stored = self.store / "manifests/m.vmf"
        stored.chmod(0o640)
        sign = "imagefs manifest sign -k signer.key --cert signer.pem"
        self.assertEqual(self.out(sign, "m"), f"Signed manifest '{display('m')}'\n")
        self.out("vmf verify --trustdir trust", stored)
        self.assertEqual((mode(stored), self.order(), self.names("tmp")), (0o640, "00=m!", []))

        write("velmora.conf", 'keys = "keys"')
        self.out(
            "vmf install -k",
            keys_file("keys", ("k", "aes", bytes(32))),
            write("e.vmf", manifest("e")),
        )
        self.assert_refused(sign, "e", chain=["Failed to sign manifest", "'e.evmf' is encrypted"])
