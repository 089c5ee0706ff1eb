"""vmf encrypt and vmf decrypt, with jwcrypto at the other end."""

import json
import os
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric import ec, ed25519, x448, x25519
from cryptography.hazmat.primitives.serialization import Encoding, PrivateFormat, PublicFormat
from jwcrypto.common import base64url_decode, base64url_encode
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
    snapshot,
    write,
)
from support.key_uses import costs, counted
from support.pki import private_bytes, public_bytes, rsa_key

TEXT = '{ "not":  "reformatted é" }\n'
ALGORITHMS = {"aes": "A256KW", "rsa": "RSA-OAEP", "ec": "ECDH-ES+A256KW"}
# What docs/formats.md promises.
MAX_KEY_USES = 100
MAX_DOCUMENT = 4 << 20
MAX_PARTY_INFO = 1024
KEY = ("k", "aes", bytes(range(32)))


def jwk_of(key):
    if not isinstance(key, (x25519.X25519PrivateKey, x448.X448PrivateKey)):
        return JWK.from_pyca(key)
    x = key.public_key().public_bytes(Encoding.Raw, PublicFormat.Raw)
    d = private_bytes(key, Encoding.Raw, PrivateFormat.Raw)
    curve = "X25519" if len(x) == 32 else "X448"
    return JWK(kty="OKP", crv=curve, x=base64url_encode(x), d=base64url_encode(d))


class Device:
    """One key, in the forms that we and jwcrypto want it in."""

    def __init__(self, name, kind, key):
        self.name, self.kind, self.key = name, kind, key
        if kind == "aes":
            self.public = self.private = (name, kind, key)
            self.jwk = JWK(kty="oct", k=base64url_encode(key))
        else:
            self.public = (name, kind, public_bytes(key))
            self.private = (name, kind, private_bytes(key))
            self.jwk = jwk_of(key)


def devices(prefix=""):
    curves = [ec.SECP256R1(), ec.SECP384R1(), ec.SECP521R1(), ec.SECP256K1()]
    return [
        Device(prefix + "aes", "aes", os.urandom(32)),
        Device(prefix + "rsa", "rsa", rsa_key(prefix)),
        *(Device(prefix + curve.name, "ec", ec.generate_private_key(curve)) for curve in curves),
        Device(prefix + "x25519", "ec", x25519.X25519PrivateKey.generate()),
        Device(prefix + "x448", "ec", x448.X448PrivateKey.generate()),
    ]


def padded(document, size):
    """The JSON text of a document, made exactly `size` bytes long by a member "pad"."""
    text = json.dumps({**document, "pad": ""})
    return json.dumps({**document, "pad": "x" * (size - len(text))})


def compressed_envelope(device, content):
    """As another writer makes it, with the content deflated under the protected header."""
    theirs = JWE(content, '{"enc":"A256GCM","zip":"DEF"}')
    theirs.add_recipient(device.jwk, json.dumps({"alg": ALGORITHMS[device.kind]}))
    return theirs.serialize()


def flipped(text):
    data = base64url_decode(text)
    return base64url_encode(bytes([data[0] ^ 1]) + data[1:])


class Encryption(Case):
    def setUp(self):
        super().setUp()
        self.devices = devices()
        self.aes, self.rsa, self.p256, self.p384, _, self.k256, self.x25519, _ = self.devices
        write("m.vmf", TEXT)

    def encrypt(self, *keys):
        self.out("vmf encrypt m.vmf -k", keys_file("recipients", *keys))
        return json.loads(Path("m.evmf").read_text())

    def assert_decrypts(self, *keys):
        self.assertEqual(self.out("vmf decrypt m.evmf -k", keys_file("keys", *keys)), TEXT + "\n")

    def assert_undecryptable(self, *keys):
        chain = ["Failed to decrypt VMF", "Failed to decrypt EVMF"]
        output = self.fails("vmf decrypt m.evmf -k", keys_file("keys", *keys), chain=chain)
        self.assertEqual(output.out, "")

    def test_jwcrypto_reads_ours_with_every_kind_of_key(self):
        envelope = self.encrypt(*(device.public for device in self.devices))
        self.assertEqual(Path("m.evmf").read_text(), json.dumps(envelope, separators=(",", ":")))
        self.assertEqual(list(envelope), ["protected", "recipients", "iv", "ciphertext", "tag"])
        self.assertEqual(base64url_decode(envelope["protected"]), b'{"enc":"A256GCM"}')
        for device, entry in zip(self.devices, envelope["recipients"], strict=True):
            with self.subTest(device.name):
                header = list(entry["header"].items())
                self.assertEqual(
                    header[:2], [("kid", device.name), ("alg", ALGORITHMS[device.kind])]
                )
                theirs = JWE()
                theirs.deserialize(json.dumps(envelope), device.jwk)
                self.assertEqual(theirs.payload, TEXT.encode())

    def test_we_read_jwcrypto_s_with_every_kind_of_key_wherever_its_entry_stands(self):
        theirs = JWE(TEXT, '{"enc":"A256GCM"}')
        everyone = devices("other-") + self.devices
        for device in everyone:
            theirs.add_recipient(device.jwk, json.dumps({"alg": ALGORITHMS[device.kind]}))
        write("m.evmf", theirs.serialize())
        for device in everyone:
            with self.subTest(device.name):
                self.assert_decrypts(device.private)
        strangers = [device.private for device in devices("stranger-")]
        self.assert_undecryptable(*strangers)
        self.assert_decrypts(("broken", "rsa", b"junk"), *strangers, self.p384.private)

    def test_the_first_content_key_that_a_key_unwraps_decides_the_file(self):
        for device in [self.aes, self.rsa, self.p256, self.x25519]:
            envelope = self.encrypt(device.public)
            # Entries that the key opens, but to another content key, as anyone can write them
            # for a public key.
            decoy = JWE(b"decoy", '{"enc":"A256GCM"}')
            for kid in [device.name, "other", None]:
                header = {"alg": ALGORITHMS[device.kind]} | ({"kid": kid} if kid else {})
                decoy.add_recipient(device.jwk, json.dumps(header))
            decoys = json.loads(decoy.serialize())["recipients"]
            named, others = decoys[:1], decoys[1:]
            # Content that opens, to what is not text, for each of a hundred entries.
            not_text = JWE(b"\xff" * 1000, '{"enc":"A256GCM","zip":"DEF"}')
            for _ in range(MAX_KEY_USES):
                not_text.add_recipient(device.jwk, json.dumps({"alg": ALGORITHMS[device.kind]}))
            not_text = json.loads(not_text.serialize())
            for base, entries, keys, opens in [
                (envelope, [], 1, True),
                (envelope, others * 1500, 1, True),
                # Neither the key's own entry after it nor another key is tried.
                (envelope, named, 2, False),
                (envelope, named * 3000, 1, False),
                (envelope, (others + named) * 1000, 2, False),
                (not_text, [], 2, False),
            ]:
                with self.subTest(device=device.name, entries=len(entries), keys=keys):
                    write("m.evmf", {**base, "recipients": entries + base["recipients"]})
                    keys = keys_file("keys", *[device.private] * keys)
                    output, used = counted(self, device.kind, "vmf decrypt m.evmf -k", keys)
                    self.assertEqual((output.status, used), (0 if opens else 1, 1))
                    if opens:
                        self.assertEqual(output.out, TEXT + "\n")

    def test_what_a_document_costs_a_key_does_not_grow_with_its_header_times_its_entries(self):
        fresh = {
            "aes": lambda label: os.urandom(32),
            "rsa": rsa_key,
            "secp256r1": lambda label: ec.generate_private_key(ec.SECP256R1()),
            "x25519": lambda label: x25519.X25519PrivateKey.generate(),
        }
        for device in [self.aes, self.rsa, self.p256, self.x25519]:
            envelope = self.encrypt(("device", device.kind, device.public[2]))
            [own] = envelope["recipients"]
            anonymous = {**own, "header": {k: v for k, v in own["header"].items() if k != "kid"}}
            # Entries for another key of the same kind, with the id of ours and without one.
            other = Device("other", device.kind, fresh[device.name]("other"))
            theirs = JWE(b"other", '{"enc":"A256GCM"}')
            for header in [{"kid": "device"}, {}]:
                theirs.add_recipient(
                    other.jwk, json.dumps({"alg": ALGORITHMS[device.kind], **header})
                )
            named, unnamed = json.loads(theirs.serialize())["recipients"]
            shapes = {
                # The costliest that a writer of a legitimate file can make.
                "fleet": ({**envelope, "recipients": [named] * 99 + [own]}, True, MAX_KEY_USES),
                "header": (
                    {
                        **envelope,
                        "unprotected": {str(i): 0 for i in range(1780)},
                        "recipients": [{}] * 1000 + [anonymous],
                    },
                    True,
                    1,
                ),
                "decoys": ({**envelope, "recipients": [named] * 3000 + [own]}, False, MAX_KEY_USES),
                "others": ({**envelope, "recipients": [unnamed] * 3000 + [own]}, True, 1),
            }
            largest = max(len(json.dumps(document)) for document, _, _ in shapes.values())
            shapes["fleet"] = (json.loads(padded(shapes["fleet"][0], largest)), True, MAX_KEY_USES)
            strangers = [
                ("device", device.kind, Device("", device.kind, fresh[device.name](i)).private[2])
                for i in range(4)
            ]
            mine = ("device", device.kind, device.private[2])
            per_key = {}
            for shape, (document, opens, uses) in shapes.items():
                with self.subTest(device=device.name, shape=shape):
                    write("m.evmf", document)
                    output, alone = costs(self, "vmf decrypt m.evmf -k", keys_file("keys", mine))
                    self.assertEqual((output.status, alone[device.kind]), (0 if opens else 1, uses))
                    keys = keys_file("keys", *strangers, mine)
                    _, crowded = costs(self, "vmf decrypt m.evmf -k", keys)
                    per_key[shape] = (crowded["allocations"] - alone["allocations"]) / len(
                        strangers
                    )
                    self.assertLessEqual(per_key[shape], 1.5 * per_key["fleet"])

    def test_each_of_many_recipients_opens_its_own_entry(self):
        recipients = [self.rsa] + [
            Device(f"aes-{i}", "aes", os.urandom(32))
            if i % 2
            else Device(f"x25519-{i}", "ec", x25519.X25519PrivateKey.generate())
            for i in range(99)
        ]
        self.encrypt(*(device.public for device in recipients))
        for device in recipients:
            self.assert_decrypts(device.private)

    def test_every_recipient_of_a_file_we_write_opens_it_whatever_ids_the_keys_carry(self):
        fleet = [Device("", "ec", x25519.X25519PrivateKey.generate()) for _ in range(MAX_KEY_USES)]
        fleet += [Device("", "ec", ec.generate_private_key(ec.SECP256R1())) for _ in range(6)]
        fleet += [self.aes, self.rsa]
        for ours, theirs in [
            (lambda i: "device", lambda i: "device"),
            (lambda i: f"dev-{i}", lambda i: "device"),
            (lambda i: f"dev-{i}", lambda i: f"dev-{i}"),
            (lambda i: f"dev-{i}", lambda i: f"dev-{len(fleet) - 1 - i}"),
        ]:
            with self.subTest(ours=ours(1), theirs=theirs(1)):
                self.encrypt(*((ours(i), d.kind, d.public[2]) for i, d in enumerate(fleet)))
                for i, device in enumerate(fleet):
                    self.assert_decrypts((theirs(i), device.kind, device.private[2]))

    def test_more_recipients_of_one_kind_than_a_reader_tries_are_refused(self):
        x25519s = [Device(f"x-{i}", "ec", x25519.X25519PrivateKey.generate()) for i in range(101)]
        p256s = [Device(f"p-{i}", "ec", ec.generate_private_key(ec.SECP256R1())) for i in range(5)]
        aes = [Device(f"a-{i}", "aes", os.urandom(32)) for i in range(101)]
        for recipients, kind in [(x25519s + p256s, "X25519"), (p256s + aes, "AES")]:
            with self.subTest(kind):
                reason = f"101 recipients have {kind} keys, but a reader tries a key on at most 100 entries"
                keys = keys_file("recipients", *(device.public for device in recipients))
                self.fails("vmf encrypt m.vmf -k", keys, chain=["Failed to encrypt VMF", reason])
                self.assertFalse(os.path.exists("m.evmf"))
        # A hundred of each kind is as many as may be.
        self.encrypt(*(device.public for device in x25519s[1:] + p256s + aes[1:]))
        for device in [x25519s[1], x25519s[-1], p256s[-1], aes[-1]]:
            self.assert_decrypts(device.private)

    def test_rsa_keys_of_each_size_are_a_kind_of_their_own(self):
        small = [Device(f"r-{i}", "rsa", rsa_key(f"r-{i}")) for i in range(MAX_KEY_USES + 1)]
        large = [Device(f"big-{i}", "rsa", rsa_key(f"big-{i}", 4096)) for i in range(2)]
        reason = (
            "101 recipients have RSA-2048 keys, but a reader tries a key on at most 100 entries"
        )
        keys = keys_file("recipients", *(device.public for device in small + large))
        self.fails("vmf encrypt m.vmf -k", keys, chain=["Failed to encrypt VMF", reason])
        self.encrypt(*(device.public for device in small[1:] + large))
        for device in [small[1], small[-1], *large]:
            self.assert_decrypts(device.private)
        # Another writer's, without ids: an entry too long or too short for the key costs nothing.
        theirs = JWE(TEXT, '{"enc":"A256GCM"}')
        for device in small[1:] + large:
            theirs.add_recipient(device.jwk, json.dumps({"alg": "RSA-OAEP"}))
        write("m.evmf", theirs.serialize())
        for uses, device in enumerate(large, 1):
            keys = keys_file("keys", device.private)
            output, used = counted(self, "rsa", "vmf decrypt m.evmf -k", keys)
            self.assertEqual((output.out, used), (TEXT + "\n", uses))
        self.assert_decrypts(small[-1].private)

    def test_another_writer_s_file_opens_for_each_of_a_hundred_recipients_of_a_kind(self):
        kinds = [device for device in devices("other-") if device.name != "other-x25519"]
        fleet = [Device(f"d{i}", "ec", x25519.X25519PrivateKey.generate()) for i in range(100)]
        everyone = fleet[:50] + kinds + fleet[50:]
        theirs = JWE(TEXT, '{"enc":"A256GCM"}')
        for device in everyone:
            theirs.add_recipient(device.jwk, json.dumps({"alg": ALGORITHMS[device.kind]}))
        write("m.evmf", theirs.serialize())
        for device in everyone:
            with self.subTest(device.name):
                self.assert_decrypts(("device", device.kind, device.private[2]))

    def test_a_file_that_no_reader_takes_is_not_written(self):
        keys_file("k", self.aes.public)
        for size, reason in [
            (
                MAX_DOCUMENT - 1000,
                "The EVMF file would be larger than the 4 MiB that a reader takes",
            ),
            # Not read whole.
            (1 << 40, "'m.vmf' holds a document larger than 4 MiB"),
        ]:
            with self.subTest(size=size):
                with open(write("m.vmf", ""), "r+b") as file:
                    file.truncate(size)
                self.fails("vmf encrypt m.vmf -k k", chain=["Failed to encrypt VMF", reason])
                self.assertFalse(os.path.exists("m.evmf"))

    def test_a_document_larger_than_a_reader_takes_is_refused_naming_its_file(self):
        largest = padded({"v": 1}, MAX_DOCUMENT)
        envelope = json.loads(compressed_envelope(self.aes, TEXT))
        keys = padded(
            {"id": "k", "keyType": "aes", "payload": self.aes.key.hex()}, MAX_DOCUMENT - 2
        )
        for size, extra in [(MAX_DOCUMENT, ""), (MAX_DOCUMENT + 1, " ")]:
            refused = size > MAX_DOCUMENT
            with self.subTest(size=size):
                write("wide.evmf", padded(envelope, size))
                write("inflated.evmf", compressed_envelope(self.aes, largest + extra))
                write("keys", f"[{keys}]{extra}")
                for name, content in [("wide.evmf", TEXT), ("inflated.evmf", largest)]:
                    output = self.invoke("vmf decrypt -k", keys_file("k", self.aes.private), name)
                    if refused:
                        message = f"'{name}' holds a document larger than 4 MiB"
                        self.assertEqual(output.chain, ["Failed to decrypt VMF", message])
                    else:
                        self.assertEqual(output.out, content + "\n")
                output = self.invoke("vmf decrypt -k keys wide.evmf")
                if refused:
                    reason = "'keys' holds a document larger than 4 MiB"
                    self.assertEqual(output.out, f"Could not parse keys from file: {reason}\n")
                else:
                    self.assertEqual(output.out, TEXT + "\n")
        # One that would inflate a thousandfold is refused as soon as it has grown past the cap.
        write("bomb.evmf", compressed_envelope(self.aes, b" " * (64 << 20)))
        chain = ["Failed to decrypt VMF", "'bomb.evmf' holds a document larger than 4 MiB"]
        self.assertEqual(self.fails("vmf decrypt -k k bomb.evmf", chain=chain).out, "")

    def test_the_other_forms_of_an_envelope(self):
        enc, alg = {"enc": "A256GCM"}, {"alg": "ECDH-ES+A256KW"}
        for protected, unprotected, header, aad in [
            (enc, None, alg, None),
            ({**enc, **alg}, None, None, b"extra"),
            ({**enc, "zip": "DEF"}, alg, None, None),
            (None, enc, {**alg, "apu": "QQ", "apv": "Qm9i"}, None),
            # A shared id, the key's or another's.
            (enc, {"kid": self.p256.name}, alg, None),
            (enc, {"kid": "other"}, alg, None),
        ]:
            with self.subTest(protected=protected, unprotected=unprotected):
                texts = [part and json.dumps(part) for part in (protected, unprotected)]
                theirs = JWE(TEXT, *texts, aad=aad)
                theirs.add_recipient(self.p256.jwk, header and json.dumps(header))
                self.assertNotIn("recipients", theirs.serialize())
                write("m.evmf", theirs.serialize())
                self.assert_decrypts(self.p256.private)

    def test_the_bare_der_forms_of_keys(self):
        bare = PrivateFormat.TraditionalOpenSSL
        curves = self.devices[2:6]
        self.encrypt(
            ("r", "rsa", public_bytes(self.rsa.key, PublicFormat.PKCS1)),
            *(device.public for device in curves),
        )
        for device in [self.rsa, *curves]:
            self.assert_decrypts((device.name, device.kind, private_bytes(device.key, form=bare)))

    def test_any_tampering_fails_with_no_plaintext(self):
        def shortened(text):
            return base64url_encode(base64url_decode(text)[:-4])

        def tamperings(envelope):
            [entry] = envelope["recipients"]
            header = entry["header"]
            for member in ["iv", "ciphertext", "tag"]:
                for change in [flipped, shortened, lambda text: text + "AAAA", lambda text: ""]:
                    yield {member: change(envelope[member])}
            yield {"protected": base64url_encode('{"enc": "A256GCM"}')}
            yield {"aad": "QQ"}
            yield {"unprotected": {"kid": "twice"}}
            yield {"unprotected": {"crit": ["x"]}}
            yield {"recipients": []}
            for change in [flipped, shortened]:
                yield {"recipients": [{**entry, "encrypted_key": change(entry["encrypted_key"])}]}
            if epk := header.get("epk"):
                for bad in [
                    {**epk, "x": flipped(epk["x"])},
                    {**epk, "x": base64url_encode(bytes(32))},
                    {**epk, "crv": "secp256k1"},
                    self.k256.jwk.export_public(as_dict=True) | {"crv": epk["crv"]},
                    self.p384.jwk.export_public(as_dict=True),
                    None,
                ]:
                    yield {"recipients": [{**entry, "header": {**header, "epk": bad}}]}

        for device in [self.aes, self.rsa, self.p256, self.x25519]:
            envelope = self.encrypt(device.public)
            self.assert_decrypts(device.private)
            for change in tamperings(envelope):
                with self.subTest(device=device.name, change=str(change)[:200]):
                    write("m.evmf", {**envelope, **change})
                    self.assert_undecryptable(device.private)

    def test_content_that_is_not_text_is_not_given_out(self):
        write("m.vmf", b"\xff")
        self.encrypt(self.aes.public)
        self.assert_undecryptable(self.aes.private)
        write("m.evmf", b"\xff")
        chain = ["Failed to decrypt VMF", "stream did not contain valid UTF-8"]
        self.fails("vmf decrypt m.evmf", chain=chain)

    def test_unusable_recipients_write_nothing(self):
        not_a_curve_key = "The public key must be wrapped by SubjectPublicKeyInfo."
        for kind, payload, reason in [
            ("aes", bytes(16), "The key size must be 32: 16"),
            ("rsa", public_bytes(rsa_key("small", 1024)), "key length must be 2048 or more."),
            ("rsa", self.p256.public[2], "The key is not an RSA key."),
            ("ec", self.rsa.public[2], not_a_curve_key),
            ("ec", public_bytes(ec.generate_private_key(ec.SECP224R1())), not_a_curve_key),
            ("ec", public_bytes(ed25519.Ed25519PrivateKey.generate()), not_a_curve_key),
            ("ec", b"", not_a_curve_key),
        ]:
            keys_file("recipients", self.aes.public, ("k", kind, payload))
            causes = [
                "Failed to build encrypter for key k",
                f"Invalid key format: {reason}",
                reason,
            ]
            self.fails("vmf encrypt -k recipients m.vmf", chain=["Failed to encrypt VMF", *causes])
        nobody = "Invalid JWE format: A size of recipients must be 1 or more: 0"
        self.fails(
            "vmf encrypt m.vmf -k", keys_file("none"), chain=["Failed to encrypt VMF", nobody]
        )
        self.assertFalse(os.path.exists("m.evmf"))

    def test_an_rsa_key_needs_a_modulus_of_2048_bits(self):
        short = "key length must be 2048 or more."
        for bits in [2041, 2047, 2048]:
            with self.subTest(bits=bits):
                device = Device("r", "rsa", rsa_key(f"bits-{bits}", bits))
                # Every modulus here takes 256 bytes: only its bits tell them apart.
                self.assertEqual((device.key.key_size + 7) // 8, 256)
                # As an earlier release, which took such keys, would have written it.
                theirs = JWE(TEXT, '{"enc":"A256GCM"}')
                theirs.add_recipient(device.jwk, '{"alg":"RSA-OAEP"}')
                write("m.evmf", theirs.serialize())
                if bits >= 2048:
                    self.assert_decrypts(device.private)
                    self.encrypt(device.public)
                    continue
                # The key is named, whatever other keys are tried too.
                causes = [f"Invalid key format: {short}", short]
                decrypter = ["Failed to build decrypter for key r", *causes]
                crowded = [self.aes.private, device.private, self.p256.private]
                for keys in [[device.private], crowded]:
                    output = self.fails(
                        "vmf decrypt m.evmf -k",
                        keys_file("keys", *keys),
                        chain=["Failed to decrypt VMF", "Failed to decrypt EVMF", *decrypter],
                    )
                    self.assertEqual(output.out, "")
                keys = keys_file("recipients", device.public)
                encrypter = ["Failed to build encrypter for key r", *causes]
                self.fails(
                    "vmf encrypt m.vmf -k", keys, chain=["Failed to encrypt VMF", *encrypter]
                )

    def test_an_apu_or_apv_is_taken_up_to_1_kib(self):
        for device in [self.p256, self.x25519]:
            for apu, apv, opens in [
                (MAX_PARTY_INFO, MAX_PARTY_INFO, True),
                (MAX_PARTY_INFO + 1, 0, False),
                (0, MAX_PARTY_INFO + 1, False),
            ]:
                parties = {"apu": apu, "apv": apv}
                parties = {
                    name: base64url_encode(os.urandom(n)) for name, n in parties.items() if n
                }
                for shared in [False, True]:
                    with self.subTest(device=device.name, apu=apu, apv=apv, shared=shared):
                        header = {"alg": "ECDH-ES+A256KW"} | ({} if shared else parties)
                        theirs = JWE(
                            TEXT, '{"enc":"A256GCM"}', json.dumps(parties) if shared else None
                        )
                        theirs.add_recipient(device.jwk, json.dumps(header))
                        write("m.evmf", theirs.serialize())
                        # Their reader takes it: the bound is ours.
                        judge = JWE()
                        judge.deserialize(Path("m.evmf").read_text(), device.jwk)
                        self.assertEqual(judge.payload, TEXT.encode())
                        if opens:
                            self.assert_decrypts(device.private)
                        else:
                            self.assert_undecryptable(device.private)

    def test_an_encrypted_file_is_not_encrypted_again(self):
        self.encrypt(self.aes.public)
        before = Path("m.evmf").read_bytes()
        os.mkdir("out")
        for args in ["m.evmf", "-t out m.evmf"]:
            with self.subTest(args):
                chain = ["Failed to encrypt VMF", "'m.evmf' is already encrypted"]
                self.fails("vmf encrypt -k recipients", *args.split(), chain=chain)
                self.assertEqual((Path("m.evmf").read_bytes(), os.listdir("out")), (before, []))
        self.assert_decrypts(self.aes.private)

    def test_output_names(self):
        write("in/a.b.vmf", TEXT)
        write("in/bare", TEXT)
        os.mkdir("out")
        self.out("vmf encrypt -t out in/a.b.vmf in/bare -k", keys_file("keys", self.aes.public))
        self.assertCountEqual(os.listdir("out"), ["a.b.evmf", "bare.evmf"])
        self.fails("vmf encrypt -k keys -t out in/..", chain=["Failed to encrypt VMF", ...])

    def test_a_faulty_keys_file_is_reported_on_standard_output_and_not_used(self):
        self.encrypt(self.aes.public)
        good = json.dumps(["k", "aes", self.aes.key.hex()])
        write("keys", f"[{good}]")
        self.assertEqual(self.out("vmf decrypt -k keys m.evmf"), TEXT + "\n")
        for element, message in [
            ('["k", "AES", ""]', "Matching variant not found"),
            ('["k", "aes", "abc"]', "Odd number of digits"),
            ('["k", "aes"]', "invalid length 2, expected struct Key with 3 elements"),
            ('{"id": "a", "id": "b"}', "duplicate field `id`"),
            ('{"id": "a"}', "missing field `keyType`"),
            (f'"{self.aes.key.hex()}"', 'invalid type: string "<secret>", expected struct Key'),
            ("5\n", "invalid type: integer `5`, expected struct Key"),
        ]:
            write("keys", f"[{good},\n{element}]")
            first, second = self.invoke("vmf decrypt -k keys m.evmf").out.splitlines()
            self.assertRegex(first, f"^JSON Parse Error: {message} at line 2 column [0-9]+$")
            self.assertEqual(second, "Could not parse keys from file: invalid data")
        self.assertEqual(
            self.invoke("vmf decrypt -k missing m.evmf").out,
            f"Could not parse keys from file: {ENOENT}\n",
        )
        self.fails("vmf encrypt -k keys m.vmf", chain=["Failed to read keys", "invalid data"])


class StoredEncryption(StoreCase):
    def test_a_manifest_larger_than_a_reader_takes_does_not_load_and_the_others_still_do(self):
        key = Device("device", "aes", os.urandom(32))
        write("velmora.conf", f'keys = "{keys_file("keys", key.private).resolve()}"\n')
        stored = {
            "good.vmf": json.dumps(manifest("good")),
            "largest.vmf": padded(manifest("largest"), MAX_DOCUMENT),
            "larger.vmf": padded(manifest("larger"), MAX_DOCUMENT + 1),
            "largest.evmf": compressed_envelope(key, padded(manifest("inflated"), MAX_DOCUMENT)),
            "larger.evmf": compressed_envelope(key, padded(manifest("wider"), MAX_DOCUMENT + 1)),
            "bomb.evmf": compressed_envelope(key, b" " * (64 << 20)),
        }
        for name, content in stored.items():
            write(self.store / "manifests" / name, content)
        self.assertCountEqual(
            self.lines("imagefs manifest list"),
            [display("good"), display("largest"), display("inflated")]
            + ["file:larger.vmf", "file:larger.evmf", "file:bomb.evmf"],
        )

    def test_a_stored_file_for_an_rsa_key_that_is_too_short_names_the_key(self):
        device = Device("device", "rsa", rsa_key("short", 2047))
        theirs = JWE(json.dumps(manifest("m")), '{"enc":"A256GCM"}')
        theirs.add_recipient(device.jwk, '{"kid":"device","alg":"RSA-OAEP"}')
        write(self.store / "manifests/m.evmf", theirs.serialize())
        write("velmora.conf", f'keys = "{keys_file("keys", device.private).resolve()}"\n')
        self.assertEqual(self.lines("imagefs manifest list"), ["file:m.evmf"])
        short = "key length must be 2048 or more."
        causes = ["Failed to build decrypter for key device", f"Invalid key format: {short}", short]
        chain = ["Failed to decrypt EVMF", "Failed to decrypt EVMF", *causes]
        self.fails("imagefs manifest show m.evmf", chain=chain)

    def test_an_install_that_encrypts_refuses_the_recipients_that_vmf_encrypt_refuses(self):
        write("m.vmf", manifest("m"))
        fleet = [("device", "aes", os.urandom(32)) for _ in range(MAX_KEY_USES + 1)]
        keys_file("recipients", *fleet)
        before = snapshot(self.store)
        reason = "101 recipients have AES keys, but a reader tries a key on at most 100 entries"
        chain = ["Failed to encrypt VMF", "Failed to encrypt manifest", reason]
        self.fails("vmf install -a -k recipients m.vmf", chain=chain)
        self.assertEqual(snapshot(self.store), before)
        keys_file("recipients", *fleet[1:])
        self.out("vmf install -a -k recipients m.vmf")
        # The last of a hundred that all carry one id.
        write("velmora.conf", f'keys = "{keys_file("keys", fleet[-1]).resolve()}"\n')
        self.assertEqual(self.lines("imagefs manifest list"), [display("m")])

    def test_recipients_that_no_file_could_be_written_for_are_refused_before_any_change(self):
        fleet = [("device", "aes", os.urandom(32)) for _ in range(MAX_KEY_USES)]
        keys_file("fleet", *fleet)
        write("old/m.vmf", manifest("m", component(b"old", filename="root")))
        write("old/root", "old")
        self.out("vmf install -a -k fleet old/m.vmf")
        write("velmora.conf", f'keys = "{Path("fleet").resolve()}"\n')
        # A new version of a stored manifest has its blobs stored before the manifest.
        write("new/m.vmf", manifest("m", component(b"new", filename="root")))
        write("new/root", "new")
        before = snapshot(self.store)
        reason = "101 recipients have AES keys, but a reader tries a key on at most 100 entries"
        short = ("short", "aes", bytes(16))
        for recipients, cause in [
            (fleet + [fleet[0]], [reason]),
            ([short], ["Failed to build encrypter for key short", ...]),
        ]:
            with self.subTest(cause=cause[0]):
                keys_file("recipients", *recipients)
                self.fails(
                    "vmf install -a -k recipients new/m.vmf",
                    chain=["Failed to encrypt VMF", "Failed to encrypt manifest", *cause],
                )
                self.assertEqual(snapshot(self.store), before)
                self.fails(
                    "imagefs export -k recipients -m m.evmf exported",
                    chain=["Failed to export manifest", "Failed to encrypt manifest", *cause],
                )
                self.assertFalse(os.path.exists("exported"))


class ConfiguredKeys(PrivateMounts, StoreCase):
    def test_a_configuration_larger_than_1_mib_is_passed_over_like_one_that_cannot_be_read(self):
        self.out("vmf install -k", keys_file("keys", KEY), write("m.vmf", manifest("m")))
        keys = f'keys = "{Path("keys").resolve()}"\n'
        at_cap = keys + "#" * ((1 << 20) - len(keys) - 1) + "\n"
        # The costliest shape that we know of: each line makes two hundred tables.
        dotted = "".join(f"[a{i}{'.b' * 199}]\n" for i in range(6_000))
        write("etc/velmora.conf", "")
        self.mount("-t", "overlay", "-o", f"lowerdir={self.dir}/etc:/etc", "overlay", "/etc")
        peaks = []
        for local, system, listed in [
            (at_cap, "", display("m")),
            (at_cap + " ", "", "file:m.evmf"),
            (at_cap + " ", keys, display("m")),
            (dotted, "", "file:m.evmf"),
        ]:
            with self.subTest(size=len(local), system=system):
                write("velmora.conf", local)
                write("etc/velmora.conf", system)
                measured = ["/usr/bin/time", "--format=%M", "--output=peak"]
                output = self.succeeds("imagefs manifest list", via=measured)
                self.assertEqual((output.out, output.err), (listed + "\n", ""))
                peaks.append(int(Path("peak").read_text()))
        # Refused before it is read whole: what is larger costs no more than what is at the cap.
        self.assertLessEqual(max(peaks[1:]), peaks[0] + 1024)
