"""What the costliest documents that a reader takes cost each command, as the kernel counts it."""

import hashlib
import json
import os
import re
import statistics
import subprocess
import zlib
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric import ec, x448, x25519
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.keywrap import aes_key_wrap
from cryptography.hazmat.primitives.serialization import Encoding, PublicFormat
from jwcrypto.common import base64url_encode
from jwcrypto.jwe import JWE
from jwcrypto.jwk import JWK

from support.harness import (
    ENOENT,
    Case,
    PrivateMounts,
    StoreCase,
    component,
    display,
    keys_file,
    manifest,
    sha256,
    snapshot,
    write,
)
from support.pki import private_bytes

# What docs/formats.md promises.
MAX_DOCUMENT = 4 << 20
PEAK_KIB = 256 << 10
MAX_PARTY_INFO = 1024
# Of CPU time, against a legitimate file of the same size.
MAX_RATIO = 1.5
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

    def test_a_toml_text_at_its_cap_is_read_within_bounds(self):
        keys = keys_file("keys", ("k", "aes", os.urandom(32)))
        self.out("vmf install -k", keys, write("m.vmf", manifest("m")))
        write("velmora.conf", costliest_toml(f'keys = "{keys.resolve()}"\n'))
        # One fault anywhere would leave its keys unread, and the manifest sealed.
        self.assertEqual(self.lines("imagefs manifest list"), [display("m")])
        self.assert_bounded("imagefs manifest list")

        profile = write("p.toml", costliest_toml("components = []\n"))
        for command in [
            ("imagefs manifest create", profile),
            ("vmf create --profile", profile, "x"),
        ]:
            with self.subTest(command[0]):
                timed = {"via": ["/usr/bin/time", "--output=peak", "--format=%M"]}
                output = self.fails(
                    *command, chain=["Failed to parse manifest profile", ...], **timed
                )
                self.assertIn("unknown field `t0`", output.err)
                self.assertLessEqual(int(Path("peak").read_text().split()[-1]), PEAK_KIB)

    def test_a_references_file_costs_what_its_real_lines_cost(self):
        write("empty", "")
        write("p.toml", 'components = [{name = "c", type = "t", image_filter = "web:1"}]')
        references = self.store / "meta/images/web"
        commands = [
            "image list",
            "image describe web:1",
            "image tag add web:1 new",
            "image tag remove web:1 1",
            "image create --force web:2 empty",
            "gc",
            "manifest create p.toml",
            "image remove web:1",
        ]
        # An append keeps every line that holds something, as it is; a removal holds every
        # reference of the store more than once.
        for shape, lines, left_out in [
            # 64 MiB of them beside one real line.
            ("empty lines", lambda line: "\n" * (64 << 20) + line, None),
            ("lines of blanks", lambda line: " \t\r\n" * (16 << 20) + line, None),
            ("lines that do not read", lambda line: "x\n" * (32 << 20) + line, commands[4]),
            ("100,000 real lines", lambda line: line + real_lines(line, 100_000), commands[7]),
        ]:
            self.new_store()
            self.out("imagefs image create web:1 empty")
            text = lines(references.read_text())
            for command in [command for command in commands if command != left_out]:
                with self.subTest(shape=shape, command=command):
                    write(references, text)
                    self.assertLessEqual(self.peak(f"imagefs {command}"), 64 << 10)


def costliest_toml(head):
    """`head`, then the costliest TOML text that we know of, to 1 MiB: table headers of 200 parts,
    each of which is a table of its own."""
    text = head + "".join(f"[t{i}{'.t' * 199}]\n" for i in range(2580))
    text += "#" * ((1 << 20) - len(text) - 1) + "\n"
    assert len(text) == 1 << 20
    return text


def real_lines(line, count):
    """References of as many versions of the image of `line`, each with a tag of its own."""
    _, meta, _, name, *_ = line.split()
    return "".join(f"{sha256(str(i).encode())} {meta} - {name} v{i}\n" for i in range(count))


class Curve:
    """Keys on one of the curves that a reader agrees keys on, and entries for them."""

    def __init__(self, name):
        self.name = name
        self.okp = {"X25519": x25519.X25519PrivateKey, "X448": x448.X448PrivateKey}.get(name)
        named = {"P-256": ec.SECP256R1, "P-384": ec.SECP384R1, "P-521": ec.SECP521R1}
        self.curve = None if self.okp else named.get(name, ec.SECP256K1)()

    def generate(self):
        return self.okp.generate() if self.okp else ec.generate_private_key(self.curve)

    def jwk(self, public):
        if self.okp:
            x = public.public_bytes(Encoding.Raw, PublicFormat.Raw)
            return {"kty": "OKP", "crv": self.name, "x": base64url_encode(x)}
        size = (self.curve.key_size + 7) // 8
        numbers = public.public_numbers()
        coordinates = {"x": numbers.x, "y": numbers.y}
        return {"kty": "EC", "crv": self.name} | {
            axis: base64url_encode(value.to_bytes(size, "big"))
            for axis, value in coordinates.items()
        }

    def entry(self, recipient, content_key, apu=b"", apv=b"", **header):
        """For the public key `recipient`, with "apu" and "apv" in its key derivation."""
        ephemeral = self.generate()
        if self.okp:
            secret = ephemeral.exchange(recipient)
        else:
            secret = ephemeral.exchange(ec.ECDH(), recipient)
        fields = [b"ECDH-ES+A256KW", apu, apv]
        info = b"".join(len(f).to_bytes(4, "big") + f for f in fields) + (256).to_bytes(4, "big")
        derived = hashlib.sha256(b"\0\0\0\1" + secret + info).digest()
        epk = self.jwk(ephemeral.public_key())
        return {
            "header": {"alg": "ECDH-ES+A256KW", "epk": epk, **header},
            "encrypted_key": base64url_encode(aes_key_wrap(derived, content_key)),
        }


def aes_entry(key, content_key, **header):
    wrapped = aes_key_wrap(key, content_key)
    return {"header": {"alg": "A256KW", **header}, "encrypted_key": base64url_encode(wrapped)}


def envelope(content_key, recipients, size=None, protected=b'{"enc":"A256GCM"}', **members):
    """A manifest sealed under `content_key`; with a `size`, its text is made that long, to within
    a few bytes, by as much OEM data as it takes, which is what makes a legitimate file large."""
    protected = base64url_encode(protected)

    def sealed(content):
        iv = os.urandom(12)
        data = AESGCM(content_key).encrypt(iv, content.encode(), protected.encode())
        fields = {"iv": iv, "ciphertext": data[:-16], "tag": data[-16:]}
        encoded = {name: base64url_encode(value) for name, value in fields.items()}
        document = {"protected": protected, **members, "recipients": recipients, **encoded}
        return json.dumps(document, separators=(",", ":"))

    text = sealed(json.dumps(manifest("sealed")))
    oem = 0
    while size is not None and not size - 4 <= len(text) <= size:
        oem += (size - len(text)) * 3 // 4 - 2
        text = sealed(json.dumps(manifest("sealed", oem="x" * oem)))
    return text


def filling(recipients, unit, content_key, **members):
    """`recipients` after as many copies of `unit` as fit under the cap."""
    room = MAX_DOCUMENT - len(envelope(content_key, recipients, **members)) - 100
    count = room // len(json.dumps(unit, separators=(",", ":")) + ",")
    return envelope(content_key, [unit] * count + recipients, **members)


class EnvelopeCosts(Case):
    """What `vmf decrypt` costs on a hostile EVMF file, against a legitimate one of the same size in
    the same run: a fleet of 100 for the same kind of key whose last entry is the device's own, and
    whose manifest is large. The keys file has the device's key last, after others of its kind."""

    ROUNDS = 5

    def measured(self, keys, name):
        """CPU seconds and peak KiB, as the kernel counts them, and the exit status. The peak is
        what /usr/bin/time is told, since a process that this one forked would start from its own.
        """
        process = subprocess.Popen(
            ["/usr/bin/time", "--format=%M", "--output=peak", self.bin / "velmora"]
            + ["vmf", "decrypt", "-k", keys, name],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
        )
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
        peak = int(Path("peak").read_text().split()[-1])
        return usage.ru_utime + usage.ru_stime, peak, process.returncode

    def assert_costs(self, keys, fleet, shapes):
        """`shapes` maps a name to a document and whether it opens."""
        write("fleet.evmf", fleet)
        for shape, (document, opens) in shapes.items():
            write(f"{shape}.evmf", document)
            self.assertLessEqual(len(document), len(fleet) + 8, shape)
        times = {name: [] for name in ["fleet", *shapes]}
        for _ in range(self.ROUNDS):
            for name, samples in times.items():
                seconds, peak, status = self.measured(keys, f"{name}.evmf")
                opens = name == "fleet" or shapes[name][1]
                self.assertEqual(status, 0 if opens else 1, name)
                self.assertLessEqual(peak, PEAK_KIB, name)
                samples.append(seconds)
        fleet_time = statistics.median(times.pop("fleet"))
        for shape, samples in times.items():
            with self.subTest(shape=shape, keys=keys.name):
                self.assertLessEqual(statistics.median(samples), MAX_RATIO * fleet_time)

    def keys(self, kind, device, strangers):
        """A keys file of the device's key after those of strangers, each with an id of its own."""
        path = keys_file(
            f"keys-{len(strangers) + 1}",
            *((f"key-{i}", kind, key) for i, key in enumerate(strangers)),
            ("device", kind, device),
        )
        return path

    def test_entries_that_no_key_opens_cost_no_key_more_than_a_fleet(self):
        device, content_key = os.urandom(32), os.urandom(32)
        own = aes_entry(device, content_key, kid="device")
        other = aes_entry(os.urandom(32), os.urandom(32))
        unnamed = {"encrypted_key": other["encrypted_key"]}
        shared = {"alg": "A256KW", "kid": "k" * (16 << 10)}
        full = filling([own], {}, content_key)
        size = len(full)
        decoys = [aes_entry(os.urandom(32), os.urandom(32), kid="device") for _ in range(99)]
        fleet = envelope(content_key, decoys + [own], size)
        half = json.loads(full)
        half["recipients"] = half["recipients"][len(half["recipients"]) // 2 :]
        shapes = {
            "empty entries": (full, True),
            "half as many": (envelope(content_key, half["recipients"], size), True),
            # Each is kept, as an entry for an AES key.
            "entries for others": (filling([own], other, content_key), True),
            # Which each entry without an id of its own takes.
            "a long shared kid": (
                filling([own], unnamed, content_key, unprotected=shared),
                False,
            ),
        }
        strangers = [os.urandom(32) for _ in range(999)]
        for count in [1, 12, 100, 1000]:
            self.assert_costs(self.keys("aes", device, strangers[: count - 1]), fleet, shapes)

    def test_content_that_does_not_open_costs_a_document_one_try(self):
        """Whoever has the public keys can write entries that open to a content key, which then
        authenticates, or inflates, the whole content; so can the writer of a file whose content
        does not inflate, for each of a hundred entries."""
        for name in ["X25519", "P-256"]:
            curve = Curve(name)
            device, content_key = curve.generate(), os.urandom(32)
            strangers = [curve.generate() for _ in range(11)]
            everyone = [*strangers, device]
            ids = [f"key-{i}" for i in range(len(strangers))] + ["device"]

            def entries(key=None):
                """A hundred for each key of the keys file."""
                return [
                    curve.entry(public.public_key(), key or os.urandom(32), kid=kid)
                    for public, kid in zip(everyone, ids, strict=True)
                    for _ in range(100)
                ]

            others = [curve.generate().public_key() for _ in range(99)]
            fleet = [curve.entry(other, content_key, kid="device") for other in others]
            fleet = envelope(content_key, fleet + [curve.entry(device.public_key(), content_key)])
            size = MAX_DOCUMENT - 2000
            fleet = envelope(content_key, json.loads(fleet)["recipients"], size)
            # A stream without its end, of nearly all that a reader takes.
            deflate = zlib.compressobj(wbits=-15)
            stream = deflate.compress(b" " * (MAX_DOCUMENT - 1)) + deflate.flush(zlib.Z_SYNC_FLUSH)
            protected = base64url_encode(b'{"enc":"A256GCM","zip":"DEF"}')
            iv = os.urandom(12)
            sealed = AESGCM(content_key).encrypt(iv, stream, protected.encode())
            fields = {"iv": iv, "ciphertext": sealed[:-16], "tag": sealed[-16:]}
            truncated = {"protected": protected, "recipients": entries(content_key)} | {
                name: base64url_encode(value) for name, value in fields.items()
            }
            shapes = {
                "entries that open to other content keys": (
                    envelope(content_key, entries(), size),
                    False,
                ),
                "content that does not inflate": (json.dumps(truncated), False),
            }
            for count in [1, 12]:
                with self.subTest(curve=name, keys=count):
                    keys = [private_bytes(key) for key in strangers[: count - 1]]
                    keys = self.keys("ec", private_bytes(device), keys)
                    self.assert_costs(keys, fleet, shapes)

    def test_the_shared_headers_are_read_where_they_stand(self):
        device, content_key = os.urandom(32), os.urandom(32)
        own = aes_entry(device, content_key, kid="device")
        keys = self.keys("aes", device, [])
        # The unprotected header sits at depth 2, and the array in it at 3.
        head, tail = envelope(content_key, [own], unprotected={"x": "X"}).split('"X"')
        unprotected = filled(head, shapes(3)["deep empty arrays"], tail)
        # Decoded, the protected one takes three quarters of its text.
        deep = shapes(2)["deep empty arrays"]
        count = (MAX_DOCUMENT * 3 // 4 - 2000) // (len(deep) + 1)
        header = '{"enc":"A256GCM","x":[' + ",".join([deep] * count) + "]}"
        for shape, document in [
            ("unprotected", unprotected),
            ("protected", envelope(content_key, [own], protected=header.encode())),
        ]:
            with self.subTest(shape):
                write("m.evmf", document)
                self.assertGreater(len(document), MAX_DOCUMENT - 4000)
                _, peak, status = self.measured(keys, "m.evmf")
                self.assertEqual(status, 0)
                self.assertLessEqual(peak, PEAK_KIB)

    def test_a_shared_apu_or_apv_costs_no_key_more_than_a_fleet(self):
        for name in ["P-256", "P-384", "P-521", "secp256k1", "X25519", "X448"]:
            curve = Curve(name)
            device, content_key = curve.generate(), os.urandom(32)
            public = device.public_key()
            # Anyone can write them: an ephemeral key on the curve, which costs an agreement.
            decoy = curve.entry(curve.generate().public_key(), os.urandom(32), kid="device")
            own = curve.entry(public, content_key, kid="device")

            def shared(member, party, decoys):
                """The device's entry after `decoys`, below a shared `member` of `party`."""
                own = curve.entry(public, content_key, **{member: party}, kid="device")
                unprotected = {member: base64url_encode(party)}
                return {"recipients": [decoy] * decoys + [own], "unprotected": unprotected}

            room = MAX_DOCUMENT - len(envelope(content_key, [decoy] * 99 + [own])) - 200
            largest = os.urandom(room * 3 // 4)
            filled = envelope(content_key, **shared("apu", largest, 99))
            size = len(filled)
            rest = size - len(envelope(content_key, [decoy] * 3000 + [own])) - 200
            at_bound = largest[:MAX_PARTY_INFO]
            shapes = {
                "apu at the bound": (
                    envelope(content_key, **shared("apu", at_bound, 99), size=size),
                    True,
                ),
                "apu that fills the file": (filled, False),
                "apv under decoys": (
                    envelope(content_key, **shared("apv", largest[: rest * 3 // 4], 3000)),
                    False,
                ),
                "apv at the bound under decoys": (
                    envelope(content_key, **shared("apv", at_bound, 3000), size=size),
                    False,
                ),
            }
            others = [curve.generate().public_key() for _ in range(99)]
            fleet = [curve.entry(other, content_key, kid="device") for other in others]
            fleet = envelope(content_key, fleet + [own], size)
            strangers = [private_bytes(curve.generate()) for _ in range(11)]
            for count in [1, 12]:
                keys = self.keys("ec", private_bytes(device), strangers[: count - 1])
                with self.subTest(curve=name, keys=count):
                    self.assert_costs(keys, fleet, shapes)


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
