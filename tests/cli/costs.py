"""What the costliest documents that a reader takes cost each command, as the kernel counts it."""

import json
import os
import re
import statistics
import subprocess
from pathlib import Path

from jwcrypto.common import base64url_encode
from jwcrypto.jwe import JWE
from jwcrypto.jwk import JWK

from support.harness import (
    ENOENT,
    PrivateMounts,
    StoreCase,
    component,
    keys_file,
    manifest,
    sha256,
    snapshot,
    write,
)

# What docs/formats.md promises.
MAX_DOCUMENT = 4 << 20
PEAK_KIB = 256 << 10
EMPTY = sha256(b"")
ORIGIN = {
    "created": "2024-01-01T00:00:00Z",
    "srcFilename": "s",
    "srcFilesize": "0",
    "srcSha256": EMPTY,
}


def filled(head, unit, tail):
    """`head`, an array of as many `unit`s as fit, then `tail`: just under the cap."""
    count = (MAX_DOCUMENT - len(head) - len(tail) - 2 + 1) // (len(unit) + 1)
    text = head + "[" + ",".join([unit] * count) + "]" + tail
    assert MAX_DOCUMENT - len(unit) - 2 < len(text) <= MAX_DOCUMENT
    return text


def in_transform(document, unit):
    """The document, whose one transform holds an info member "x" with an array of `unit`s."""
    head, tail = json.dumps(document).split('"X"')
    return filled(head, unit, tail)


def transformed(depth):
    """Something that holds a crypt transform "x" at the given depth, the document being 1."""
    return {"transforms": [{"type": "crypt", "x": "X"}]}, depth + 3


def shapes(depth):
    """The worst that we know of, each as one element of an array at `depth`."""
    room = 127 - depth
    return {
        "arrays of 65 zeros": "[" + ",".join(["0"] * 65) + "]",
        "numbers in arrays of one": "[0]",
        "deep empty arrays": "[" * room + "]" * room,
        "small objects": '{"a":0}',
        "numbers written back longer": "1E15",
    }


def vmf(unit, name="n"):
    return in_transform(
        manifest(name, component(b"", transforms=[{"type": "crypt", "x": "X"}])), unit
    )


def image_record(unit):
    record = {"name": "i", "filesize": "0", "sha256": EMPTY}
    return in_transform({**record, "transforms": [{"type": "crypt", "x": "X"}], **ORIGIN}, unit)


class Costs(StoreCase):
    def peak(self, *args, status=0, **options):
        """Runs a command that has to end with `status`, and gives its peak memory in KiB."""
        output = self.invoke(
            *args, via=["/usr/bin/time", "--format=%M"], stdout=subprocess.DEVNULL, **options
        )
        self.assertEqual(output.status, status, f"{args}: {output.err}")
        return int(output.err.splitlines()[-1])

    def assert_bounded(self, *args, **options):
        self.assertLessEqual(self.peak(*args, **options), PEAK_KIB, args)

    def test_every_command_reads_the_costliest_manifests_within_bounds(self):
        # The manifest sits at depth 1, its component at 3 and the info's array at 6.
        for shape, unit in shapes(6).items():
            with self.subTest(shape):
                # Held one at a time, three cost what one costs.
                self.new_store()
                for i in range(3):
                    write(self.store / f"manifests/{i}.vmf", vmf(unit, name=f"n{i}"))
                self.assertEqual(len(self.lines("imagefs manifest list")), 3)
                for command in [
                    "imagefs manifest list",
                    "imagefs manifest show n0",
                    "imagefs manifest show --vmf n0",
                    "imagefs manifest query components.0.transforms.0.x.0 n0",
                    "imagefs manifest list-dependencies n0 n1 n2",
                ]:
                    self.assert_bounded(command)
                files = sorted((self.store / "manifests").iterdir())
                self.assert_bounded("vmf list-dependencies", *files)
                self.assert_bounded("vmf list-dependencies --missing", *files)
                self.assert_bounded("vmf install -a", write("new.vmf", vmf(unit, name="new")))

    def test_an_export_with_keys_holds_one_encrypted_manifest_at_a_time(self):
        # Random text, which no deflating shrinks, sealed into an EVMF file just under the cap:
        # an export of one manifest chosen eighty times would hold 320 MiB if it kept them all.
        oem = base64url_encode(os.urandom(9 * (MAX_DOCUMENT >> 4) - 1000))
        write(self.store / "manifests/n.vmf", manifest("n", oem=oem))
        keys = keys_file("keys", ("k", "aes", os.urandom(32)))
        self.assert_bounded("imagefs export -k", keys, *["-m", "n"] * 80, "out")
        self.assertGreater((Path("out") / "manifests/n.evmf").stat().st_size, MAX_DOCUMENT - 3000)

    def test_a_deflated_manifest_costs_what_its_text_costs(self):
        key = os.urandom(32)
        keys = write("keys", [{"id": "k", "keyType": "aes", "payload": key.hex()}])
        write("velmora.conf", f'keys = "{keys.resolve()}"\n')
        text = vmf(shapes(6)["deep empty arrays"])
        envelope = JWE(text, '{"enc":"A256GCM","zip":"DEF"}')
        envelope.add_recipient(JWK(kty="oct", k=base64url_encode(key)), '{"alg":"A256KW"}')
        write(self.store / "manifests/m.evmf", envelope.serialize())
        self.assertLess((self.store / "manifests/m.evmf").stat().st_size, 100_000)
        self.assertEqual(self.lines("imagefs manifest list")[0][38:], "n / 1")
        for command in ["imagefs manifest list", "imagefs manifest show --vmf n"]:
            self.assert_bounded(command)

    def test_every_image_command_reads_the_costliest_records_within_bounds(self):
        write("empty", "")
        # The record sits at depth 1 and the info's array at 4, one less than in its meta object.
        for shape, unit in shapes(5).items():
            with self.subTest(shape):
                self.new_store()
                write("i.imagerecord", image_record(unit))
                if shape == "numbers written back longer":
                    reason = "The meta object would be larger than the 4 MiB that a reader takes"
                    self.assert_refused(
                        "imagefs image add --imagerecord i.imagerecord empty",
                        chain=[
                            "Failed to add image to ImageFS",
                            "Failed to write image record to ImageFS",
                            reason,
                        ],
                    )
                    continue
                self.assert_bounded("imagefs image add --imagerecord i.imagerecord empty")
                self.assert_bounded("imagefs image describe i")
                # A manifest of it would be far larger than the cap once indented.
                profile = write(
                    "p.toml", 'components = [{name = "c", type = "t", image_filter = "i"}]'
                )
                peak = self.peak("imagefs manifest create", profile, status=1)
                self.assertLessEqual(peak, PEAK_KIB)

    def test_the_data_of_a_profile_past_the_cap_is_only_checked(self):
        # Each is at the cap, and two of them would cost twice what one may.
        write("oem.json", filled("", shapes(2)["numbers in arrays of one"], ""))
        write("deep.json", "[" * 126 + "]" * 126)
        write("empty", "")
        write("i.imagerecord", image_record(shapes(4)["numbers in arrays of one"]))
        self.out("imagefs image add --imagerecord i.imagerecord empty")
        image = 'components = [{name = "c", type = "t", image_filter = "i"}]\n'
        oem = 'components = []\noem.src_file = "oem.json"\n'
        too_large = ["Failed to write VMF", "'x' would hold a document larger than 4 MiB"]
        component_too_large = "Component 'c' would make the manifest larger than the 4 MiB that a"
        for profile, chain in [
            (oem + 'meta_oem.src_file = "oem.json"', too_large),
            (image + 'oem.src_file = "oem.json"', [component_too_large + " reader takes"]),
            # What is refused first stays so.
            (oem + 'meta_oem.src_file = "none"', ["Failed to read meta OEM file", ENOENT]),
            (oem + 'meta_oem.src_file = "p.toml"', ["Failed to parse OEM file as JSON", ...]),
            (oem + 'meta_oem.src_file = "deep.json"', ["Failed to set VMF meta OEM data", ...]),
        ]:
            with self.subTest(profile):
                write("p.toml", profile)
                timed = {"via": ["/usr/bin/time", "--output=peak", "--format=%M"]}
                self.fails("vmf create --profile p.toml x", chain=chain, **timed)
                self.assertLessEqual(int(Path("peak").read_text().split()[-1]), PEAK_KIB)

    def test_a_manifest_of_many_components_holds_one_record_at_a_time(self):
        # One record just under the cap, named in every component: each component would hold a
        # tree of it as large as a document, so the first that takes the manifest past the cap
        # ends the creation there.
        write("empty", "")
        too_large = (
            "Component 'c0' would make the manifest larger than the 4 MiB that a reader takes"
        )
        for shape, unit in {
            "numbers in arrays of one": "[0]",
            "arrays 48 deep": "[" * 44 + "]" * 44,
            "arrays 96 deep": "[" * 92 + "]" * 92,
        }.items():
            self.new_store()
            write("i.imagerecord", image_record(unit))
            self.out("imagefs image add --imagerecord i.imagerecord empty")
            for count in [1, 4, 10]:
                parts = [f'{{name = "c{i}", type = "t", image_filter = "i"}}' for i in range(count)]
                write("p.toml", f"components = [{', '.join(parts)}]\n")
                for command in [
                    "imagefs manifest create p.toml",
                    "vmf create --profile p.toml x",
                ]:
                    with self.subTest(shape, count=count, command=command):
                        before = snapshot(self.store)
                        timed = {"via": ["/usr/bin/time", "--output=peak", "--format=%M"]}
                        output = self.invoke(command, **timed)
                        self.assertLessEqual(int(Path("peak").read_text().split()[-1]), PEAK_KIB)
                        self.assertEqual((output.status, output.chain), (1, [too_large]))
                        self.assertEqual(snapshot(self.store), before)
                        self.assertFalse(Path("x").exists())

    def test_a_manifest_of_many_components_is_made_up_to_the_cap(self):
        # Four components of one record whose info holds `count` arrays of one number: each one
        # more adds the same text, so two counts tell the largest whose manifest fits.
        write("empty", "")

        def create(count, command="vmf create --profile p.toml x.vmf"):
            self.new_store()
            record = {"name": "i", "filesize": "0", "sha256": EMPTY, **ORIGIN}
            info = {"type": "crypt", "x": [[0]] * count}
            write("i.imagerecord", {**record, "transforms": [info]})
            self.out("imagefs image add --imagerecord i.imagerecord empty")
            parts = [f'{{name = "c{i}", type = "t", image_filter = "i"}}' for i in range(4)]
            write("p.toml", f"components = [{', '.join(parts)}]\n")
            timed = {"via": ["/usr/bin/time", "--output=peak", "--format=%M"]}
            output = self.invoke(command, **timed)
            self.assertLessEqual(int(Path("peak").read_text().split()[-1]), PEAK_KIB)
            return output

        size = lambda: Path("x.vmf").stat().st_size  # noqa: E731
        self.assertEqual(create(1000).status, 0)
        base = size()
        self.assertEqual(create(1001).status, 0)
        step = size() - base
        edge = 1000 + (MAX_DOCUMENT - base) // step
        self.assertEqual(create(edge).status, 0)
        self.assertGreater(size(), MAX_DOCUMENT - step)
        self.assertEqual(len(self.lines("vmf list-dependencies x.vmf")), 1)
        self.assertEqual(create(edge, "imagefs manifest create -a 0 p.toml").status, 0)
        self.assertEqual(len(self.lines("imagefs manifest list-dependencies @0")), 1)
        Path("x.vmf").unlink()
        too_large = [
            "Failed to write VMF",
            "'x.vmf' would hold a document larger than 4 MiB",
        ]
        self.assertEqual(create(edge + 1).chain, too_large)

    def test_a_record_is_described_as_it_was_added(self):
        write("empty", "")
        text = image_record(shapes(4)["arrays of 65 zeros"])
        record = json.loads(write("i.imagerecord", text).read_text())
        self.out("imagefs image add --imagerecord i.imagerecord empty")
        self.assertEqual(self.out("imagefs image describe i"), json.dumps(record, indent=2) + "\n")

    def test_show_and_query_take_every_manifest_that_list_takes(self):
        # Each number is written back in 18 characters, which would make a text far over the cap.
        write(self.store / "manifests/m.vmf", vmf("1E15"))
        self.assertEqual(self.lines("imagefs manifest list")[0][38:], "n / 1")
        shown = json.loads(self.out("imagefs manifest show n"))
        info = shown["components"][0]["transforms"][0]
        self.assertEqual(set(info["x"]), {1e15})
        self.assertIn("1000000000000000.0,\n", self.out("imagefs manifest show --vmf n"))
        query = "imagefs manifest query components.0.transforms.0.x.7 n"
        self.assertEqual(self.out(query), "1000000000000000.0\n")

    def test_the_largest_sane_manifests_are_shown_whole_and_without_keys(self):
        secret = {"type": "dmcrypt", "alg": "aes-xts-plain64", "key": "ab" * 32, "len": "1"}
        parts = [
            component(str(i).encode(), f"c{i}", filename=f"f{i}", transforms=[secret])
            for i in range(5000)
        ]
        oem = {"records": [{"serial": str(i), "notes": "x" * 100} for i in range(5000)]}
        document = manifest("big", *parts, oem=oem, meta={"oem": oem})
        text = json.dumps(document)
        self.assertGreater(len(text), 2_000_000)
        write(self.store / "manifests/big.vmf", text)

        hidden = [{**part, "transforms": [{**secret, "key": "<secret>"}]} for part in parts]
        whole = json.loads(self.out("imagefs manifest show --vmf big"))
        self.assertEqual(whole, {**document, "components": hidden})
        record = {key: document[key] for key in ["uuid", "name", "version"]}
        self.assertEqual(
            json.loads(self.out("imagefs manifest show big")), {**record, "components": hidden}
        )
        self.assertEqual(len(self.lines("imagefs manifest list-dependencies big")), 5000)
        self.assertLessEqual(self.peak("imagefs manifest show --vmf big"), 64 << 10)


class ManyComponents(PrivateMounts, StoreCase):
    """A store on a tmpfs, where a sync costs nothing and the time is all the program's own."""

    def setUp(self):
        super().setUp()
        (self.dir / "tmpfs").mkdir()
        self.tmpfs(self.dir / "tmpfs")
        os.chdir("tmpfs")
        write("velmora.conf", "")
        self.store = self.dir / "tmpfs/store"

    def test_a_manifest_of_many_components_costs_in_proportion_to_them(self):
        # A store that holds `store` images, and a profile of `count` components. Each has a small
        # source and an image of its own, built by the first run and found by the second; or names
        # an image of the store by a filter. CPU time, counted by the kernel, is what is compared.
        def profile(path, count, source, named=False):
            lines = []
            for i in range(count):
                write(f"{source}/{i}", f"{source} {i}")
                way = f'image_filter = "o{i}"' if named else f'src_file = "{source}/{i}"'
                lines.append(
                    f'[[components]]\nname = "c{i}"\ntype = "t"\n{way}\nimage_name = "{source}{i}"\n'
                )
            return write(path, "".join(lines))

        def seconds(count, store, named):
            self.new_store()
            if store:
                self.out("vmf create --profile", profile("o.toml", store, "o"), "o.vmf")
            spent = 0.0
            for seen in ["Created new image", "Found existing blob"]:
                output = self.invoke(
                    "vmf create --profile",
                    profile("p.toml", count, "s", named),
                    "x",
                    via=["/usr/bin/time", "--format=%U %S"],
                )
                self.assertEqual(output.status, 0, output.err)
                found = len(re.findall(seen, output.out + output.err))
                self.assertEqual(found, 0 if named else count)
                spent += sum(map(float, output.err.splitlines()[-1].split()))
            return spent

        def median_ratio(counts, stores, named=False):
            small, large = (
                statistics.median(seconds(c, s, named) for _ in range(3))
                for c, s in zip(counts, stores)
            )
            return large / small

        # Four times the work may cost at most six times as much.
        for dimension, counts, stores, named in [
            ("sources", (1000, 4000), (0, 0), False),
            ("images in the store", (25, 25), (2500, 10000), False),
            ("sources and images in the store", (1000, 4000), (1000, 4000), False),
            ("images of the store, named by filters", (2500, 10000), (2500, 10000), True),
        ]:
            with self.subTest(dimension):
                self.assertLessEqual(median_ratio(counts, stores, named), 6)
