"""The three boot hooks, with their fixed paths in place, on manifests that velmora signed."""

import json
import os
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

from cryptography import x509
from cryptography.x509.name import _ASN1Type

from support.harness import Case, PrivateMounts, b64, manifest, write
from support.pki import Identity

OID = x509.NameOID
NO_NAME = "Certificate common name not found\n"
NOT_FOUND = "No certificates found in input structure\n"


def cn(value, string_type=_ASN1Type.UTF8String):
    return x509.NameAttribute(OID.COMMON_NAME, value, string_type)


class HookCase(PrivateMounts, Case):
    def setUp(self):
        super().setUp()
        self.tmpfs("/run")
        self.tmpfs("/mnt")

    def signed(self, *rdns, **members):
        """A manifest whose signer has that subject. Each RDN is a list of attributes."""
        subject = x509.Name([x509.RelativeDistinguishedName(rdn) for rdn in rdns])
        self.signer = Identity("signer", subject=subject)
        file = write("m.vmf", manifest("m", **members))
        self.out("vmf sign -k signer.key --cert signer.pem m.vmf")
        return file.read_bytes()

    def hook(self, program, document, action="", **options):
        text = document if isinstance(document, bytes) else json.dumps(document).encode()
        return self.invoke(action, program=f"vos-{program}", stdin=text, **options)

    def statuses(self, program, documents):
        with ThreadPoolExecutor(4) as pool:
            return list(pool.map(lambda document: self.hook(program, document).status, documents))


class BootAuth(HookCase):
    def test_who_may_boot(self):
        for authority, test_mode, accepted, rejected in [
            (
                " mfgy \r\nother",
                False,
                "prod.mfgy prod.a.b.mfgy",
                "prod.mfgy.x prod.xmfgy Prod.mfgy test.mfgy prod.other",
            ),
            ("mfgy", True, "test.mfgy test.v.mfgy prod.mfgy", "test.other dev.mfgy"),
            ("m[a-f]g?", False, "prod.mfgy", "prod.mzgy"),
            ("{a}", False, "prod.{a}", "prod.a"),
            ("\nmfgy", False, "prod.anything", "production.x test.x"),
            (b"mfgy\xff", True, "prod.x test.x", "dev.x"),
        ]:
            write("/run/vos/mfgAuthority", authority)
            Path("/run/vos/testMode").unlink(missing_ok=True)
            if test_mode:
                write("/run/vos/testMode", "")
            for names, status in [(accepted, 10), (rejected, 20)]:
                for name in names.split():
                    with self.subTest(authority=authority, name=name):
                        self.assertEqual(
                            self.hook("bootauth", self.signed([cn(name)])).status, status
                        )

    def test_its_messages(self):
        document = self.signed([cn("prod.v.mfgy")])
        self.assertEqual(
            self.hook("bootauth", document),
            (
                10,
                "Subject CN: prod.v.mfgy\nCert CN matched\n",
                "No manufacturer authority specified\n",
            ),
        )
        write("/run/vos/testMode", "")
        write("/run/vos/mfgAuthority", "other\n")
        self.assertEqual(
            self.hook("bootauth", document, "check-authorization ignored"),
            (
                20,
                "Subject CN: prod.v.mfgy\nCert CN NOT matched\n",
                "Accepting TEST certs\nManufacturer Authority: other\n",
            ),
        )
        write("/run/vos/mfgAuthority", "[")
        status, out, err = self.hook("bootauth", document)
        self.assertEqual((status, out, err.splitlines()[2]), (1, "", "Internal error:"))
        self.assertEqual(
            self.hook("bootauth", document, "CHECK"), (1, "", "Unrecognized action: CHECK\n")
        )

    def test_the_common_name_is_rendered_with_its_escapes(self):
        country = x509.NameAttribute(OID.COUNTRY_NAME, "US")
        long_org = x509.NameAttribute(OID.ORGANIZATION_NAME, "a longer value")
        unknown = x509.NameAttribute(x509.ObjectIdentifier("1.2.3.4"), "hi")
        for rdns, expected in [
            ([[country], [long_org], [cn("first")], [cn("second")]], "first"),
            ([[cn("a"), long_org]], "a+O=a longer value"),
            ([[cn("a"), unknown]], "a+1.2.3.4=#0c026869"),
            ([[country, cn("second in its RDN")]], ""),
            ([[cn('#a#+,;<>"\\\n\0é b ')]], '\\#a#\\+\\,\\;\\<\\>\\"\\\\\\0a\\00é b\\ '),
            ([[cn("p", _ASN1Type.PrintableString)]], "p"),
            ([[cn("t", _ASN1Type.T61String)]], "t"),
            ([[cn("prod.x", _ASN1Type.BMPString)]], ""),
            ([[country]], ""),
        ]:
            with self.subTest(expected):
                _, out, err = self.hook("bootauth", self.signed(*rdns))
                self.assertEqual(out.splitlines()[0], f"Subject CN: {expected}")
                self.assertEqual(NO_NAME in err, expected == "")

    def test_only_the_verified_signature_block_counts(self):
        self.signed([cn("prod.somebody")])
        decoy = {"certificates": [b64(self.signer.der)]}
        document = json.loads(self.signed([cn("attacker")], **decoy, auth=decoy))
        document["meta"].update(decoy)
        self.out("vmf verify --trustdir", self.signer.trusted_in("trust"), write("m.vmf", document))
        self.assertEqual(self.hook("bootauth", document).status, 20)

        for auth in [list(document["meta"]["auth"].values()), None, {"auth": decoy}]:
            self.assertEqual(
                self.hook("bootauth", {"meta": {"auth": auth, **decoy}}), (1, "", NOT_FOUND)
            )
        for without_block in [
            decoy,
            {"auth": decoy, "meta": {}},
            {"certificates": None, "meta": decoy},
        ]:
            self.assertEqual(self.hook("bootauth", without_block).status, 10)

    def test_unusable_input(self):
        for document, message in [
            (b"\xff", "Failed to read stdin: "),
            (b"{} x", "Failed to parse stdin as JSON: "),
            (b"[" * 100_000, "Failed to parse stdin as JSON: "),
            ({"certificates": []}, NOT_FOUND),
            ({"certificates": [None]}, NOT_FOUND),
            ({"certificates": [5]}, "Unexpected JSON datatype in input structure\n"),
        ]:
            status, out, err = self.hook("bootauth", document)
            self.assertEqual((status, out, err[: len(message)]), (1, "", message))

    def test_a_manifest_is_read_up_to_the_size_that_velmora_takes(self):
        document = self.signed([cn("prod.mfgy")])
        cap = 4 << 20
        at_cap = document + b" " * (cap - len(document))
        self.assertEqual(self.hook("bootauth", at_cap).status, 10)
        self.assertEqual(
            self.hook("bootauth", at_cap + b" "),
            (1, "", "Failed to read stdin: File too large (os error 27)\n"),
        )

    def test_a_damaged_certificate_is_rejected(self):
        self.signed([cn("prod.x")])
        der = self.signer.der
        for text, message in [
            (b64(der) + "\n", "Failed to decode certificate base64:\n"),
            ("QR==", "Failed to decode certificate base64:\n"),
            (b64(der + b"\0"), "Failed to parse certificate DER: "),
            (b64(der[:-1]), "Failed to parse certificate DER: "),
            ("", "Failed to parse certificate DER: "),
        ]:
            status, out, err = self.hook("bootauth", {"certificates": [text]})
            self.assertEqual((status, out), (20, "Subject CN: \nCert CN NOT matched\n"))
            self.assertTrue(err.startswith(message) and NO_NAME in err, err)

        damaged = [der[:i] + bytes([der[i] ^ 0xFF]) + der[i + 1 :] for i in range(200)]
        statuses = self.statuses("bootauth", [{"certificates": [b64(each)]} for each in damaged])
        self.assertEqual(set(statuses), {10, 20})

    def test_the_vendor_authority(self):
        stored = Path("/run/vos/authority")
        for name, vendor in [
            ("nodot", None),
            ("prod.a.b.mfgy", "a.b"),
            ("prod.mfgy", "mfgy"),
            ("prod.", ""),
        ]:
            document = self.signed([cn(name)])
            printed = "" if vendor is None else vendor + "\n"
            self.assertEqual(
                self.hook("bootauth", document, "print-vendor-authority"), (0, printed, "")
            )
            self.assertEqual(
                self.hook("bootauth", document, "write-vendor-authority"),
                (0, "", printed and f"Writing vendor authority: {printed}"),
            )
            self.assertEqual(stored.read_text() if stored.exists() else None, vendor)

        with open("/dev/full", "w") as full:
            self.assertEqual(
                self.hook("bootauth", document, "print-vendor-authority", stdout=full).status, 1
            )
        self.remount("/run", "ro")
        status, _, err = self.hook("bootauth", document, "write-vendor-authority")
        self.assertEqual((status, err.splitlines()[1]), (1, "Failed to write vendor authority:"))


class ManifestId(HookCase):
    def test_the_unsigned_id_wins_if_it_is_a_string(self):
        signed = {"oem": {"manifestId": "signed"}}
        for members, expected in [
            (signed, "signed"),
            ({**signed, "meta": {"oem": {"manifestId": "unsigned"}}}, "unsigned"),
            ({**signed, "meta": {"oem": {"manifestId": 5}}}, "signed"),
            ({"padding": "x" * 200_000, **signed}, "signed"),
        ]:
            self.assertEqual(
                self.hook("manifest-id", self.signed([cn("x")], **members)),
                (0, expected + "\n", ""),
            )

        self.assertEqual(
            self.hook("manifest-id", {"oem": "x"}), (1, "", "manifestId property not found.\n")
        )
        self.assertEqual(
            self.hook("manifest-blockcheck", {"oem": "x"}),
            (0, "", "manifestId property not found. Accepting.\n"),
        )
        with open("/dev/full", "w") as full:
            self.assertEqual(self.hook("manifest-id", signed, stdout=full).status, 1)

    def test_an_entry_of_the_block_list_is_a_whole_line(self):
        blocked = (20, "", "Manifest ID is blocked. Rejecting.\n")
        free = (0, "", "Manifest ID is not blocked\n")
        self.assertEqual(self.hook("manifest-blockcheck", {"oem": {"manifestId": "a"}}), free)

        long = "x" * 128 + "tail"
        for listing, listed, unlisted in [
            (
                f"one\r\n{long}\n{'y' * 128}\nlast",
                ["one", long, "last"],
                ["One", "on", "x" * 128, "tail", ""],
            ),
            ("a\rb\nc\r\r\n\n d\n", ["a\rb", "c\r", "", " d"], ["a", "c", "d"]),
            ("", [], [""]),
        ]:
            write("/mnt/imagefs/vos/blockedManifests", listing)
            for names, expected in [(listed, blocked), (unlisted, free)]:
                for name in names:
                    self.assertEqual(
                        self.hook("manifest-blockcheck", {"oem": {"manifestId": name}}),
                        expected,
                        name,
                    )

    def test_a_manifest_is_read_up_to_the_size_that_velmora_takes(self):
        document = json.dumps({"oem": {"manifestId": "a"}}).encode()
        cap = 4 << 20
        at_cap = document + b" " * (cap - len(document))
        too_large = (1, "", "stdin holds a document larger than 4 MiB\n")
        for program, accepted in [
            ("manifest-id", (0, "a\n", "")),
            ("manifest-blockcheck", (0, "", "Manifest ID is not blocked\n")),
        ]:
            peaks = []
            for text, expected in [
                (at_cap, accepted),
                (at_cap + b" ", too_large),
                (at_cap + bytes(124 << 20), too_large),
            ]:
                with self.subTest(program=program, size=len(text)):
                    measured = ["/usr/bin/time", "--format=%M", "--output=peak"]
                    self.assertEqual(self.hook(program, text, via=measured), expected)
                    peaks.append(int(Path("peak").read_text().split()[-1]))
            # Refused before it is read whole: an input far larger costs what one at the cap does.
            self.assertLessEqual(peaks[2], peaks[0] + 1024, program)

    def test_unusable_input(self):
        directory = os.open(".", os.O_RDONLY)
        self.addCleanup(os.close, directory)
        for program in ["manifest-id", "manifest-blockcheck"]:
            for document in [b"", b'"text"', [0] * 1024, b"[" * 100_000]:
                self.assertEqual(self.hook(program, document), (1, "", "Error parsing JSON\n"))
            unreadable = self.hook(program, b"", preexec_fn=lambda: os.dup2(directory, 0))
            self.assertEqual(unreadable, (1, "", "Failure reading stdin\n"))


class CutOff(HookCase):
    def test_every_prefix_of_a_manifest_is_an_error(self):
        oem = {"manifestId": 'a"\x01é', "values": [-1.5e-7, 0, True, None]}
        document = self.signed([cn("prod.x")], oem=oem).rstrip()
        prefixes = [document[:length] for length in range(len(document) + 1)]
        for program, when_whole in [
            ("bootauth", 10),
            ("manifest-blockcheck", 0),
            ("manifest-id", 0),
        ]:
            self.assertEqual(self.statuses(program, prefixes), [1] * len(document) + [when_whole])
