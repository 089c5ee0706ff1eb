"""vmf sign and vmf verify, against openssl and real certificates."""

import base64
import itertools
import json
import os
import random
import re
import shutil
import signal
import struct
import time
from pathlib import Path

from cryptography.hazmat.primitives.asymmetric import ec

from support.harness import (
    EACCES,
    ENOENT,
    ENOSPC,
    EXDEV,
    Case,
    PrivateMounts,
    b64,
    keys_file,
    manifest,
    mode,
    sha256,
    snapshot,
    tool,
    write,
)
from support.pki import Identity, private_bytes

# Every liberty that a writer can take, and the bytes that all of it must come down to.
LOOSE = r"""{ "z": 1, "meta": {"oem": 5}, "a": {"meta": [ ], "k": 1, "e": { }, "k": [true, null]},
  "text": "\u00e9\/\u007f\u0001\b\f\n\r\t\"\\\ud83d\ude00",
  "numbers": [1E2, 1.50, 1e16, 1e15, 15e-8, 0.00001, 0.000001, -0, -0.0, 0, -9223372036854775808,
              18446744073709551615, 18446744073709551616, -9223372036854775809, 5e-324, 1e23],
  "z": 2 }"""
SIGNED = (
    '{"z":2,"a":{"meta":[],"k":[true,null],"e":{}},'
    '"text":"é/\x7f\\u0001\\b\\f\\n\\r\\t\\"\\\\😀",'
    '"numbers":[100.0,1.5,1e16,1000000000000000.0,1.5e-7,0.00001,1e-6,-0.0,-0.0,0,'
    "-9223372036854775808,18446744073709551615,1.8446744073709552e19,-9.223372036854776e18,"
    "5e-324,1e23]}"
)


def shared_head(a, b):
    """How many bytes two texts have in common from their start."""
    low, high = 0, min(len(a), len(b))
    while low < high:
        middle = (low + high + 1) // 2
        low, high = (middle, high) if a[:middle] == b[:middle] else (low, middle - 1)
    return low


def without_a_copy(file):
    """Why a file on btrfs is not written in place."""
    return (
        f"'{file}' is on a file system that shares blocks between files, and where they cannot be "
        "made its own it is written over only by way of a copy beside it on its own mount"
    )


def verdicts(signature, chain):
    status = 0 if signature == chain == "Valid" else 1
    return status, f"Signature: {signature}\nTrust Chain: {chain}\n", ""


class Signing(Case):
    def setUp(self):
        super().setUp()
        self.root = Identity("root", ca=True)
        self.middle = Identity("middle", self.root, ca=True)
        self.signer = Identity("signer", self.middle)
        self.signer.trusted_in("trust")
        self.file = write("m.vmf", manifest("m"))

    def sign(self, *cert_files, key="signer.key"):
        certs = [f"--cert={file}" for file in cert_files]
        self.assertEqual(self.succeeds("vmf sign -k", key, *certs, "m.vmf"), (0, "", ""))
        return json.loads(self.file.read_text())

    def test_openssl_accepts_our_signature_over_the_exact_bytes(self):
        write("m.vmf", LOOSE)
        document = self.sign("signer.pem")
        self.assertEqual(list(document), ["z", "meta", "a", "text", "numbers"])
        self.assertEqual(list(document["meta"]), ["oem", "auth"])
        write("signature", base64.b64decode(document["meta"]["auth"]["signature"]))
        write("payload", SIGNED)
        tool(*"openssl dgst -sha256 -prverify signer.key -signature signature payload".split())
        self.assertEqual(
            self.invoke("vmf verify --trustdir trust m.vmf"), verdicts("Valid", "Valid")
        )

    def test_we_accept_a_signature_by_openssl_until_a_signed_member_changes(self):
        signature = tool(*"openssl dgst -sha256 -sign signer.key".split(), input=SIGNED.encode())
        auth = json.dumps({"signature": b64(signature), "certificates": [b64(self.signer.der)]})
        text = LOOSE.replace('"oem": 5', f'"auth": {auth}, "oem": "unsigned"')
        for document, verdict in [(text, "Valid"), (text.replace('"z": 2', '"z": 3'), "INVALID")]:
            write("m.vmf", document)
            self.assertEqual(
                self.invoke("vmf verify --trustdir trust m.vmf"), verdicts(verdict, "Valid")
            )

    def test_trust_chains(self):
        Identity("expired", self.middle, expired=True)
        Identity("stranger")
        Identity("subordinate", self.signer)
        self.root.trusted_in("roots")
        self.middle.trusted_in("middles")
        for certs, dirs, verdict in [
            ("signer middle", "roots", "Valid"),
            ("signer", "roots", "INVALID"),
            ("signer", "middles", "Valid"),
            ("signer", "missing middles", "Valid"),
            ("signer", "missing:middles", "Valid"),
            ("signer middle root", "missing", "INVALID"),
            ("expired middle", "roots", "Valid"),
            ("stranger middle", "roots", "INVALID"),
            ("subordinate signer middle", "roots", "INVALID"),
        ]:
            with self.subTest(certs=certs, dirs=dirs):
                self.sign(*(f"{name}.pem" for name in certs.split()), key=f"{certs.split()[0]}.key")
                trust = [f"--trustdir={directory}" for directory in dirs.split()]
                self.assertEqual(
                    self.invoke("vmf verify m.vmf", *trust), verdicts("Valid", verdict)
                )

    def test_key_and_certificate_files_in_every_form(self):
        body = self.root.der + self.middle.der + self.signer.der
        write("path.der", b"\x30\x82" + len(body).to_bytes(2, "big") + body)
        write("signer.der", self.signer.der)
        write("bundle.pem", self.middle.pem.read_bytes() + self.root.pem.read_bytes())
        write("key.der", private_bytes(self.signer.key))
        chain = [b64(identity.der) for identity in (self.signer, self.middle, self.root)]

        first = self.sign("path.der")["meta"]["auth"]
        second = self.sign("signer.der", "bundle.pem", key="key.der")["meta"]["auth"]
        self.assertEqual((first["certificates"], second["certificates"]), (chain, chain[:2]))
        self.assertEqual(first["signature"], second["signature"])

    def test_a_failure_to_sign_leaves_the_file(self):
        write("ec.key", private_bytes(ec.generate_private_key(ec.SECP256R1())))
        write("junk", "junk")
        before = self.file.read_bytes()
        for key, cert, printed, cause in [
            ("missing", "signer.pem", f"{re.escape(ENOENT)}\n", "invalid data"),
            ("junk", "missing", "Failed to parse file 'junk' as private key\n", "invalid data"),
            ("ec.key", "signer.pem", ".*error.*\n", "invalid data"),
            ("signer.key", "missing", "", ENOENT),
            ("signer.key", "junk", "", "Failed to parse file 'junk' as certificate(s)"),
        ]:
            output = self.fails(
                f"vmf sign -k {key} --cert {cert} m.vmf", chain=["Failed to sign VMF", cause]
            )
            self.assertRegex(output.err, f"^{printed}Error: ")
            self.assertEqual(self.file.read_bytes(), before)

    def test_a_signed_file_holds_no_more_than_a_reader_takes(self):
        cap = 4 << 20
        sign = "-k signer.key --cert signer.pem"
        write("m.vmf", manifest("m", pad=""))
        self.out(f"vmf sign {sign} m.vmf -o s.vmf")
        unpadded = os.path.getsize("s.vmf")
        self.out("imagefs init", self.store)
        stored = self.store / "manifests/m.vmf"
        # Indenting spreads a deep document of less than 2 MiB to more than 200 MiB.
        deep = [json.loads("[" * 120 + "]" * 120)] * 8000
        for pad, members, refused in [
            (cap - unpadded, {}, False),
            (cap - unpadded + 1, {}, True),
            (0, {"deep": deep}, True),
        ]:
            with self.subTest(pad=pad, deep=bool(members)):
                document = json.loads(self.file.read_text()) | members | {"pad": "x" * pad}
                before = write("m.vmf", document).read_bytes()
                shutil.copy("m.vmf", stored)
                if not refused:
                    self.out(f"vmf sign {sign} m.vmf")
                    self.assertEqual(os.path.getsize("m.vmf"), cap)
                    self.assertEqual(
                        self.invoke("vmf verify --trustdir trust m.vmf"), verdicts("Valid", "Valid")
                    )
                    self.assertEqual(
                        self.out(f"imagefs manifest sign {sign} m"),
                        "Signed manifest " f"'{json.loads(before)['uuid']}  m / 1'\n",
                    )
                    self.assertEqual(stored.read_bytes(), Path("m.vmf").read_bytes())
                    continue
                reason = "would hold a document larger than 4 MiB"
                self.fails(
                    f"vmf sign {sign} m.vmf", chain=["Failed to write VMF", f"'m.vmf' {reason}"]
                )
                self.fails(
                    f"imagefs manifest sign {sign} m",
                    chain=["Failed to write manifest", f"'{stored}' {reason}"],
                )
                self.assertEqual(
                    (Path("m.vmf").read_bytes(), stored.read_bytes()), (before, before)
                )

    def test_the_output_keeps_its_mode_and_links_are_written_through(self):
        sign = "vmf sign -k signer.key --cert signer.pem m.vmf -o"
        signed = self.out(sign, "/dev/stdout")
        self.assertEqual(signed, json.dumps(json.loads(signed), indent=2) + "\n")
        self.assertNotIn("meta", self.file.read_text())

        write("real/old.vmf", "old").chmod(0o640)
        for name, expected in [("old.vmf", 0o640), ("new.vmf", 0o644)]:
            os.symlink(f"real/{name}", name)
            self.out(sign, name)
            self.assertEqual((Path("real", name).read_text(), mode(name)), (signed, expected))
        self.assertCountEqual(os.listdir("real"), ["old.vmf", "new.vmf"])

        with open("redirected", "w+") as redirected:
            self.out(sign, "/dev/stdout", stdout=redirected)
            self.assertEqual(redirected.read(), signed)

    def test_a_command_killed_before_its_rename_leaves_nothing_behind(self):
        # The new file has no name to leave until just before it takes the old one's.
        keys_file("keys", ("k", "aes", os.urandom(32)))
        write("m.evmf", "old")
        before = snapshot(self.dir)
        for command in [
            "vmf sign -k signer.key --cert signer.pem m.vmf",
            "vmf encrypt -k keys m.vmf",
        ]:
            for call in ["fchmod", "write", "fsync", "linkat"]:
                with self.subTest(command=command.split()[1], call=call):
                    killed = self.strace("-e", f"trace={call}", "-e", f"inject={call}:signal=KILL")
                    self.assertEqual(self.invoke(command, **killed).status, -signal.SIGKILL)
                    (self.dir / "trace.log").unlink()
                    self.assertEqual(snapshot(self.dir), before)

    def test_a_file_that_cannot_or_should_not_be_replaced_is_written_in_place(self):
        user, owner = 61001, 61002
        keys_file("keys", ("k", "aes", os.urandom(32)))
        for command, output in [
            ("vmf sign -k signer.key --cert signer.pem -o {}/out.vmf m.vmf", "out.vmf"),
            ("vmf encrypt -k keys -t {} m.vmf", "m.evmf"),
        ]:
            for place, dir_mode, file_owner, runner, replaced in [
                ("plain", 0o755, 0, {}, True),
                ("linked", 0o755, 0, {}, False),
                ("closed", 0o755, 0, self.as_user(user), False),
                ("sticky", 0o1777, owner, self.as_user(user), False),
            ]:
                with self.subTest(command=command.split()[1], place=place):
                    shutil.rmtree(place, ignore_errors=True)
                    os.mkdir(place)
                    os.chmod(place, dir_mode)
                    file = write(f"{place}/{output}", "old")
                    file.chmod(0o666)
                    os.chown(file, file_owner, file_owner)
                    if place == "linked":
                        os.link(file, f"{place}/other")
                    before = os.stat(file)
                    self.succeeds(command.format(place), **runner)

                    after = os.stat(file)
                    self.assertEqual(after.st_ino != before.st_ino, replaced)
                    self.assertEqual((after.st_uid, mode(file)), (file_owner, 0o666))
                    if place == "linked":
                        self.assertEqual(Path(f"{place}/other").read_bytes(), file.read_bytes())
                    if output == "out.vmf":
                        self.assertIn("auth", json.loads(file.read_text())["meta"])
                    else:
                        decrypted = self.out("vmf decrypt -k keys", file)
                        self.assertEqual(decrypted, self.file.read_text() + "\n")

    def test_a_file_keeps_its_owner_mode_and_attributes(self):
        # A new copy takes the file's place only where it can carry all of them.
        if os.geteuid() != 0:
            self.skipTest("needs root")
        user, owner, group = 61001, 61002, 61003
        self.dir.chmod(0o755)
        member = ["setpriv", f"--reuid={user}", f"--regid={user}", f"--groups={group}"]
        # A write by anyone without CAP_FSETID takes away the set-ID bits.
        its_owner = ["setpriv", f"--reuid={owner}", f"--regid={owner}", f"--groups={group}"]
        without_chown = ["setpriv", "--inh-caps=-chown", "--bounding-set=-chown"]
        keys_file("keys", ("k", "aes", os.urandom(32)))
        for command, output in [
            ("vmf sign -k signer.key --cert signer.pem -o {} m.vmf", "out.vmf"),
            ("vmf encrypt -k keys -t {} m.vmf", "m.evmf"),
        ]:
            for runner, via, file_mode, replaced in [
                ("root", [], 0o6775, True),
                ("its owner", its_owner, 0o6775, True),
                ("a member of its group", member, 0o664, False),
                ("root that may not give a file away", without_chown, 0o664, False),
            ]:
                with self.subTest(command=command.split()[1], runner=runner):
                    shutil.rmtree("shared", ignore_errors=True)
                    os.mkdir("shared")
                    os.chmod("shared", 0o777)
                    file = write(f"shared/{output}", "old")
                    os.chown(file, owner, group)
                    file.chmod(file_mode)
                    tool("setfacl", "-m", f"u:{user}:rw", file)
                    os.setxattr(file, "user.origin", b"fleet")
                    acl = os.getxattr(file, "system.posix_acl_access")
                    before = os.stat(file)
                    target = "shared" if output == "m.evmf" else file
                    self.succeeds(command.format(target), via=via)

                    after = os.stat(file)
                    self.assertEqual(after.st_ino != before.st_ino, replaced)
                    self.assertEqual(
                        (after.st_uid, after.st_gid, after.st_mode),
                        (owner, group, before.st_mode),
                    )
                    self.assertEqual(
                        (
                            os.getxattr(file, "user.origin"),
                            os.getxattr(file, "system.posix_acl_access"),
                        ),
                        (b"fleet", acl),
                    )
                    if output == "out.vmf":
                        self.assertIn("auth", json.loads(file.read_text())["meta"])
                    else:
                        decrypted = self.out("vmf decrypt -k keys", file)
                        self.assertEqual(decrypted, self.file.read_text() + "\n")

    def test_a_file_that_may_not_be_written_or_reached_is_not_replaced(self):
        before = self.file.read_bytes()
        for calls in ["/access", "/stat"]:
            denied = self.strace("-P", self.file.resolve(), "-e", f"inject={calls}:error=EACCES")
            chain = ["Failed to write VMF", "Permission denied (os error 13)"]
            self.fails(
                "vmf sign -k signer.key --cert signer.pem",
                self.file.resolve(),
                chain=chain,
                **denied,
            )
            self.assertEqual(self.file.read_bytes(), before)

    def test_a_malformed_signature_block_is_an_error_not_a_verdict(self):
        good = self.sign("signer.pem")["meta"]["auth"]
        for change, cause in [
            ({"signature": 5}, "Failed to read auth block"),
            ({"signature": "a"}, "Failed to decode signature"),
            ({"certificates": []}, "The auth block holds no certificate"),
            ({"certificates": ["ab\ncd"]}, "Failed to decode certificate"),
            ({"certificates": ["abcd"]}, "Failed to decode certificate as X509"),
        ]:
            write("m.vmf", manifest("m", meta={"auth": {**good, **change}}))
            chain = ["Failed to perform signature verification", cause, ...]
            self.assertEqual(self.fails("vmf verify m.vmf", chain=chain).out, "")

        for change, expected in [
            ({"signature": ""}, verdicts("INVALID", "Valid")),
            ({"certificates": [*good["certificates"], "abcd"]}, verdicts("Valid", "INVALID")),
        ]:
            write("m.vmf", manifest("m", meta={"auth": {**good, **change}}))
            self.assertEqual(self.invoke("vmf verify --trustdir trust m.vmf"), expected)

    def test_files_are_loaded_by_their_extension(self):
        write("cut.vmf", '{"uuid"')
        for file, causes in [
            ("m.VMF", ["Unrecognized manifest file extension"]),
            (".vmf", ["Unrecognized manifest file extension"]),
            ("missing.evmf", ["No EVMF keys provided"]),
            ("missing.vmf", [ENOENT]),
            ("cut.vmf", ["Failed to parse VMF", ...]),
        ]:
            self.fails("vmf verify", file, chain=["Failed to parse VMF", *causes])


class WhereProcIsNotMounted(PrivateMounts, Case):
    """As in a chroot or a build root."""

    def setUp(self):
        super().setUp()
        Identity("signer")

    def test_a_file_is_written_there(self):
        # The new copy cannot be named through /proc here, so it has a name beside the file from
        # the start. The sanitizers' runtime reads its options from /proc/self/environ, and without
        # them its leak checker, which needs the rest of /proc, would fail the command. Nothing else
        # is left. The mounts of this test are private already, and in a chroot the root could not
        # be made so again.
        without_proc = [
            "unshare",
            "--mount",
            "--propagation=unchanged",
            "sh",
            "-c",
            "mount -t tmpfs none /proc && mkdir /proc/self && "
            r"printf 'ASAN_OPTIONS=exitcode=99:detect_leaks=0\0' >/proc/self/environ && "
            'exec "$@"',
            "-",
        ]
        keys_file("keys", ("k", "aes", os.urandom(32)))
        file = write("m.vmf", manifest("m"))
        write("m.evmf", "old")
        os.chmod("m.vmf", 0o640)
        self.succeeds("vmf sign -k signer.key --cert signer.pem m.vmf", via=without_proc)
        self.succeeds("vmf encrypt -k keys m.vmf", via=without_proc)
        self.assertIn("auth", json.loads(file.read_text())["meta"])
        self.assertEqual(self.out("vmf decrypt -k keys m.evmf"), file.read_text() + "\n")
        self.assertEqual(mode("m.vmf"), 0o640)
        self.assertEqual(sorted(Path().glob("*.tmp*")), [])


class WrittenInPlace(PrivateMounts, Case):
    """A file that is written over where it is, on the kinds of file system that it may be on."""

    COMMANDS = [
        ("vmf sign -k signer.key --cert signer.pem {}/m.vmf", "m.vmf", "Failed to write VMF"),
        ("vmf encrypt -k keys {}/m.vmf", "m.evmf", "Failed to encrypt VMF"),
    ]

    def setUp(self):
        super().setUp()
        Identity("signer")
        keys_file("keys", ("k", "aes", os.urandom(32)))

    def test_the_file_is_as_it_was_until_its_first_write(self):
        # Just short of a page, so that the new text needs room that the old one did not take.
        large = manifest("large", notes="")
        large["notes"] = "x" * (4000 - len(json.dumps(large)))
        for kind in ["tmpfs", "ext4", "ext2", "xfs", "xfs-noreflink"]:
            for fault in ["killed", "full"]:
                disk = self.dir / f"{kind}-{fault}"
                disk.mkdir()
                self.small_disk(disk, kind)
                write(disk / "m.vmf", large)
                write(disk / "m.evmf", "old")
                # With another name, a file is written in place.
                for name in ["m.vmf", "m.evmf"]:
                    os.link(disk / name, disk / f"also-{name}")
                if fault == "full":
                    self.fill(disk)
                for command, output, message in self.COMMANDS:
                    with self.subTest(kind=kind, fault=fault, command=command.split()[1]):
                        file = disk / output
                        before = file.read_bytes()
                        if fault == "killed":
                            at_first_write = self.strace(
                                "-P", file, "-e", "trace=write", "-e", "inject=write:signal=KILL"
                            )
                            ended = self.invoke(command.format(disk), **at_first_write)
                            self.assertEqual(ended.status, -signal.SIGKILL)
                        else:
                            self.fails(command.format(disk), chain=[message, ENOSPC])
                        self.assertEqual(file.read_bytes(), before)

    def test_the_holes_of_a_sparse_file_are_taken_before_it_is_written_over(self):
        # A page of data and then a hole: where there is no reservation, the first page would be
        # written over before the hole turned out to have no room.
        source = write("m.vmf", manifest("m", notes="x" * 6000))
        commands = [
            (
                "vmf sign -k signer.key --cert signer.pem -o {}/out.vmf m.vmf",
                "out.vmf",
                "Failed to write VMF",
            ),
            ("vmf encrypt -k keys -t {} m.vmf", "m.evmf", "Failed to encrypt VMF"),
        ]
        for kind in ["tmpfs", "ext4", "ext2"]:
            for full in [True, False]:
                disk = self.dir / f"sparse-{kind}-{full}"
                disk.mkdir()
                self.small_disk(disk, kind)
                for _, output, _ in commands:
                    with open(disk / output, "wb") as file:
                        file.write(b"{" * 4096)
                        file.truncate(3 * 4096)
                    os.link(disk / output, disk / f"also-{output}")
                if full:
                    self.fill(disk)
                for command, output, message in commands:
                    with self.subTest(kind=kind, full=full, command=command.split()[1]):
                        file = disk / output
                        before = file.read_bytes()
                        if full:
                            self.fails(command.format(disk), chain=[message, ENOSPC])
                            self.assertEqual(file.read_bytes(), before)
                        else:
                            self.succeeds(command.format(disk))
                            self.assertEqual(
                                file.read_bytes(), (disk / f"also-{output}").read_bytes()
                            )
                            if output == "out.vmf":
                                self.assertIn("auth", json.loads(file.read_text())["meta"])
                            else:
                                decrypted = self.out("vmf decrypt -k keys", file)
                                self.assertEqual(
                                    json.loads(decrypted), json.loads(source.read_text())
                                )

    def test_where_a_block_is_written_elsewhere_a_refusal_leaves_the_old_bytes(self):
        # btrfs copies on write: writing over the blocks that a file has takes room for new ones,
        # which no reservation promises. There is some room, but not enough for the new text.
        source = write("m.vmf", manifest("m", notes="x" * 600_000))
        commands = [
            ("vmf sign -k signer.key --cert signer.pem -o {}/out.vmf m.vmf", "out.vmf", "write"),
            ("vmf encrypt -k keys -t {} m.vmf", "m.evmf", "encrypt"),
        ]
        # Also where new files in the directory are written in place, but this one is not.
        for (command, output, message), in_place_dir in itertools.product(commands, [False, True]):
            with self.subTest(message, in_place_dir=in_place_dir):
                disk = self.dir / f"{message}-{in_place_dir}"
                disk.mkdir()
                self.small_disk(disk, "btrfs")
                # Longer than the new text, which the old blocks would hold.
                file = write(disk / output, manifest("old", notes="o" * 1_200_000))
                os.link(file, disk / "other")
                if in_place_dir:
                    tool("chattr", "+C", disk)
                write(disk / "spare", bytes(650_000))
                self.fill(disk)
                os.unlink(disk / "spare")
                before = file.read_bytes()
                self.fails(command.format(disk), chain=[f"Failed to {message} VMF", ENOSPC])
                self.assertEqual(file.read_bytes(), before)

                os.unlink(disk / "filler")
                self.succeeds(command.format(disk))
                self.assertEqual(file.read_bytes(), (disk / "other").read_bytes())
                if output == "out.vmf":
                    self.assertIn("auth", json.loads(file.read_text())["meta"])
                else:
                    decrypted = self.out("vmf decrypt -k keys", file)
                    self.assertEqual(json.loads(decrypted), json.loads(source.read_text()))

    def test_a_kill_before_a_shorter_text_is_cut_leaves_it_then_blanks_alone(self):
        # On btrfs the new text takes the old one's place in one step; a longer old one is cut
        # after that, and what a kill leaves between the two must still read as the new text.
        sign = "vmf sign -k signer.key --cert signer.pem -o {} m.vmf"
        write("m.vmf", manifest("m"))
        self.succeeds(sign.format("new.vmf"))
        new = Path("new.vmf").read_bytes()
        os.mkdir("disk")
        self.small_disk("disk", "btrfs")
        file = Path("disk/out.vmf")
        # Shorter than the new text; longer within its last block; to the end of a block; beyond.
        for old_size in [10, len(new) + 10, 4096, 3 * 4096 + 100]:
            for killed in [True, False]:
                with self.subTest(old_size=old_size, killed=killed):
                    for name in ["out.vmf", "other"]:
                        Path("disk", name).unlink(missing_ok=True)
                    write(file, "{" + " " * (old_size - 3) + "}\n")
                    os.link(file, "disk/other")
                    if killed:
                        at_cut = self.strace(
                            "-e", "trace=ftruncate", "-e", "inject=all:signal=KILL"
                        )
                        ended = self.invoke(sign.format(file), **at_cut)
                        self.assertEqual(ended.status, -signal.SIGKILL)
                        left = file.read_bytes()
                        self.assertEqual(
                            (left.rstrip(b" "), len(left)), (new, max(old_size, len(new)))
                        )
                    else:
                        self.succeeds(sign.format(file))
                        self.assertEqual(file.read_bytes(), new)
                    self.assertEqual(sorted(os.listdir("disk")), ["other", "out.vmf"])

    def test_a_kill_leaves_what_the_file_system_allows(self):
        # Where a block is written over where it is, the head of the new text over the rest of the
        # old one; where it is written elsewhere, the old text or the new one, perhaps followed by
        # blanks to the old end. Killed at each call on the file, and at moments of chance in the
        # second half of a run, where the file is written.
        sign = "vmf sign -k signer.key --cert signer.pem -o {} m.vmf"
        write("m.vmf", manifest("m", notes="x" * 600_000))
        self.succeeds(sign.format("new.vmf"))
        new = Path("new.vmf").read_bytes()
        for kind in ["ext4", "xfs", "btrfs"]:
            disk = self.dir / kind
            disk.mkdir()
            self.small_disk(disk, kind)
            file = disk / "out.vmf"
            for old in [b"o" * 1_200_000, b"o" * 10]:
                for name in ["out.vmf", "other"]:
                    (disk / name).unlink(missing_ok=True)
                write(file, old)
                os.link(file, disk / "other")
                started = time.monotonic()
                self.succeeds(sign.format(file))
                took = time.monotonic() - started
                write(file, old)
                self.succeeds(sign.format(file), **self.strace("-P", file))
                calls = [line.split("(")[0] for line in self.traced_calls()]
                kills = [
                    (
                        f"{at}: {call}",
                        self.strace(
                            "-P",
                            file,
                            "-e",
                            f"inject={call}:signal=KILL:when={calls[: at + 1].count(call)}",
                        ),
                    )
                    for at, call in enumerate(calls)
                ] + [
                    (f"after {delay:.4f} s", {"via": ["timeout", "--signal=KILL", f"{delay:.4f}"]})
                    for delay in (random.uniform(took / 2, took) for _ in range(25))
                ]
                for moment, killed in kills:
                    with self.subTest(kind=kind, old=len(old), moment=moment):
                        write(file, old)
                        self.invoke(sign.format(file), **killed)
                        left = file.read_bytes()
                        if left in (old, new):
                            continue
                        if kind == "btrfs":
                            self.assertEqual((left.rstrip(b" "), len(left)), (new, len(old)))
                        else:
                            ahead = shared_head(left, new)
                            self.assertEqual(left[ahead:], old[ahead:])

    def test_a_reservation_that_runs_short_gives_back_what_it_took(self):
        # Else the disk would stay full. ext4 keeps what it got, and a block is not enough here.
        os.mkdir("disk")
        self.small_disk("disk", "ext4")
        file = write("disk/m.vmf", manifest("m", notes="x" * 3880))
        os.link(file, "disk/also-m.vmf")
        write("disk/spare", bytes(os.statvfs("disk").f_bsize))
        self.fill("disk")
        os.unlink("disk/spare")
        before = file.read_bytes(), os.stat(file).st_blocks, os.statvfs("disk").f_bfree
        self.fails(self.COMMANDS[0][0].format("disk"), chain=["Failed to write VMF", ENOSPC])
        after = file.read_bytes(), os.stat(file).st_blocks, os.statvfs("disk").f_bfree
        self.assertEqual(after, before)

    def test_what_a_write_takes_from_a_file_is_given_back(self):
        # The kernel takes the set-ID bits from a file that anyone but root writes, and a file
        # capability whoever writes it. Root may give back both, the file's owner the bits.
        cap_net_raw = struct.pack("<5I", 0x02000001, 1 << 13, 0, 0, 0)
        owner = 61002
        its_owner = {"via": ["setpriv", f"--reuid={owner}", f"--regid={owner}", "--clear-groups"]}
        self.dir.chmod(0o755)
        sign = "vmf sign -k signer.key --cert signer.pem -o {} m.vmf"
        write("m.vmf", manifest("m"))
        for kind in ["tmpfs", "ext4", "xfs", "xfs-noreflink", "btrfs"]:
            disk = self.dir / kind
            disk.mkdir()
            self.small_disk(disk, kind)
            for runner, place, file_mode, capability, replaced in [
                ("root", "plain", 0o6755, cap_net_raw, True),
                ("root", "linked", 0o6755, cap_net_raw, False),
                ("its owner", "linked", 0o6775, None, False),
                # A directory that they may not write, which leaves no room for a copy on btrfs.
                ("its owner", "closed", 0o6775, None, False),
            ]:
                with self.subTest(kind=kind, runner=runner, place=place):
                    folder = disk / f"{runner}-{place}".replace(" ", "-")
                    folder.mkdir()
                    file = write(folder / "out.vmf", "old")
                    if runner == "its owner":
                        os.chown(file, owner, owner)
                    if place == "linked":
                        os.link(file, folder / "other")
                    folder.chmod(0o755 if place == "closed" else 0o777)
                    file.chmod(file_mode)
                    if capability:
                        os.setxattr(file, "security.capability", capability)
                    before = os.stat(file)
                    runs_as = its_owner if runner == "its owner" else {}
                    if kind == "btrfs" and place == "closed":
                        chain = ["Failed to write VMF", without_a_copy(file), EACCES]
                        self.fails(sign.format(file), chain=chain, **runs_as)
                        self.assertEqual((file.read_text(), os.stat(file)), ("old", before))
                        continue
                    self.succeeds(sign.format(file), **runs_as)

                    after = os.stat(file)
                    self.assertEqual(after.st_ino != before.st_ino, replaced)
                    self.assertEqual((after.st_uid, after.st_mode), (before.st_uid, before.st_mode))
                    if capability:
                        self.assertEqual(os.getxattr(file, "security.capability"), capability)
                    self.assertIn("auth", json.loads(file.read_text())["meta"])

    def test_a_file_with_a_mount_over_it_is_written_in_place(self):
        # As in a container, into which a file is bound from outside. The rename over it is refused.
        for command, output, _ in self.COMMANDS:
            with self.subTest(command.split()[1]):
                shutil.rmtree("here", ignore_errors=True)
                write("here/m.vmf", manifest("m"))
                old = write(f"here/{output}", "covered")
                outside = write(f"outside/{output}", manifest("m") if output == "m.vmf" else "old")
                self.bind(outside.resolve(), old.resolve())
                self.succeeds(command.format("here"))
                self.assertCountEqual(os.listdir("here"), {"m.vmf", output})
                if output == "m.vmf":
                    self.assertIn("auth", json.loads(outside.read_text())["meta"])
                else:
                    decrypted = self.out("vmf decrypt -k keys", outside)
                    self.assertEqual(json.loads(decrypted), manifest("m"))

    def test_a_file_bound_from_a_file_system_that_writes_blocks_anew_is_refused_as_it_was(self):
        # On btrfs the new text is written beside the old one and then takes its place in one
        # step, which the file's own mount alone allows; a file bound over another has none beside
        # it. It is refused also where there is some room, but not enough for the new text.
        write("m.vmf", manifest("m", notes="x" * 600_000))
        sign = "vmf sign -k signer.key --cert signer.pem -o {} m.vmf"
        for kind, spare, written in [
            ("ext4", None, True),
            ("xfs", None, True),
            ("btrfs", None, False),
            ("btrfs", 400_000, False),
            ("btrfs", 650_000, False),
        ]:
            with self.subTest(kind=kind, spare=spare):
                disk = self.dir / f"{kind}-{spare}"
                disk.mkdir()
                self.small_disk(disk, kind)
                outside = write(disk / "out.vmf", manifest("old", notes="o" * 1_200_000))
                file = write(self.dir / f"here-{kind}-{spare}/out.vmf", "covered")
                self.bind(outside, file)
                if spare:
                    write(disk / "spare", bytes(spare))
                    self.fill(disk)
                    os.unlink(disk / "spare")
                before = sha256(outside.read_bytes())
                if written:
                    self.succeeds(sign.format(file))
                    self.assertIn("auth", json.loads(outside.read_text())["meta"])
                    continue
                refused = self.invoke(sign.format(file))
                self.assertEqual((refused.status, sha256(outside.read_bytes())), (1, before))
                self.assertEqual(
                    refused.chain, ["Failed to write VMF", without_a_copy(file), EXDEV]
                )
