"""vif create, with other people's code as the judge of what it writes."""

import json
import os
import random
import resource
from pathlib import Path

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

from support.harness import ENOENT, Case, mode, sha256, tool, write

UNIT = 131072


def xts(key, data, unit, tweak_of):
    def encrypt(offset):
        cipher = Cipher(algorithms.AES(key), modes.XTS(tweak_of(offset // unit)))
        return cipher.encryptor().update(data[offset : offset + unit])

    return b"".join(map(encrypt, range(0, len(data), unit)))


def as_crypt(entry, data):
    return xts(bytes.fromhex(entry["key"]), data, UNIT, lambda n: bytes(16))


def as_dmcrypt(entry, data):
    return xts(bytes.fromhex(entry["key"]), data, 512, lambda n: n.to_bytes(16, "little"))


class Create(Case):
    def create(self, flags, data, source="in.squashfs.img", **options):
        """Gives the record and the VIF's path, after checking the one against the other."""
        write(source, data)
        record = json.loads(self.out(f"vif create {flags} --", source, **options))
        path = Path(f"{source.split('.')[0]}_{record['sha256'][:8]}.vif")
        for size, digest, content in [
            ("filesize", "sha256", path.read_bytes()),
            ("srcFilesize", "srcSha256", data),
        ]:
            self.assertEqual((record[size], record[digest]), (str(len(content)), sha256(content)))
        return record, path

    def test_without_transforms_it_is_a_copy_with_the_mode_of_the_source(self):
        write("in.squashfs.img", "").chmod(0o640)
        record, path = self.create("", random.randbytes(2 * UNIT + 1))
        self.assertEqual(record["sha256"], record["srcSha256"])
        self.assertEqual(mode(path), 0o640)
        self.assertEqual(
            list(record),
            ["filesize", "sha256", "created", "srcFilename", "srcFilesize", "srcSha256"],
        )

    def test_both_xts_layouts_match_another_implementation(self):
        for flag, judge, alg, sizes in [
            ("--encrypt", as_crypt, "aes-xts", [0, 17, UNIT, 2 * UNIT + 16]),
            ("--dmcrypt", as_dmcrypt, "aes-xts-plain64", [0, 512, 2 * UNIT + 1024]),
        ]:
            for size in sizes:
                with self.subTest(flag=flag, size=size):
                    data = random.randbytes(size)
                    record, path = self.create(flag, data)
                    [entry] = record["transforms"]
                    self.assertEqual(list(entry), ["type", "alg", "key", "len"])
                    self.assertEqual((entry["alg"], entry["len"]), (alg, str(size)))
                    self.assertEqual(path.read_bytes(), judge(entry, data))
                    self.assertEqual(mode(path), 0o600)

    def test_veritysetup_accepts_our_output(self):
        for source, size, padded in [
            ("a", 1 << 20, 1 << 20),
            ("-b", 8192, 8192),
            ("c", 10000, 12288),
        ]:
            with self.subTest(source):
                data = random.randbytes(size)
                record, path = self.create("--dmverity", data, source)
                [entry] = record["transforms"]
                self.assertEqual(entry["hash_offset"], str(padded))
                self.assertEqual(path.read_bytes()[:padded], data.ljust(padded, b"\0"))
                vif = path.resolve()
                tool(
                    *("veritysetup", "verify", "--no-superblock", f"--salt={entry['salt']}"),
                    *(f"--data-blocks={padded // 4096}", f"--hash-offset={padded}"),
                    *(vif, vif, entry["hash"]),
                )

    def test_transforms_apply_in_one_order_whatever_the_flags(self):
        record, _ = self.create("--encrypt --dmcrypt --dmverity", random.randbytes(8192))
        types = [entry["type"] for entry in record["transforms"]]
        self.assertEqual(types, ["dmverity", "dmcrypt", "crypt"])

        data = random.randbytes(1024)
        record, path = self.create("--encrypt --dmcrypt", data)
        inner, outer = record["transforms"]
        self.assertEqual(path.read_bytes(), as_crypt(outer, as_dmcrypt(inner, data)))

    def test_the_source_is_read_once_and_the_result_never(self):
        for flags in ["", "--encrypt", "--dmverity"]:
            self.create(flags, bytes(4 * UNIT), **self.strace("-y", "-e", "trace=read"))
            ours = [call for call in self.traced_calls() if f"<{self.dir}/" in call]
            self.assertEqual(sum(int(call.split()[-1]) for call in ours), 4 * UNIT, flags)

    def test_the_record_file_is_the_printed_record_and_private_if_it_holds_a_key(self):
        write("x.img", bytes(512))
        for flags, expected in [("--name n", 0o644), ("--dmcrypt", 0o600)]:
            os.mkdir(f"out{expected}")
            _, out, err = self.succeeds(f"vif create --imagerecord -t out{expected} {flags} x.img")
            path = f"out{expected}/x_{json.loads(out)['sha256'][:8]}.vif.imagerecord"
            self.assertEqual(err, f"Writing Image Record to {path}\n")
            self.assertEqual((Path(path).read_text(), mode(path)), (out, expected))
            self.assertEqual(out, json.dumps(json.loads(out), indent=2) + "\n")

    def test_a_name_that_is_not_utf8_still_gives_valid_json(self):
        record, _ = self.create("", b"x", os.fsdecode(b"caf\xe9.img"))
        self.assertEqual(record["srcFilename"], "caf\ufffd.img")
        self.fails(
            "vif create --name", b"\xff", b"caf\xe9.img", chain=["Failed to build image", ...]
        )

    def test_a_failed_build_leaves_no_file(self):
        write("odd", bytes(1000))
        write("short", bytes(UNIT + 15))
        write("fake/veritysetup", "#!/bin/sh\necho No good >&2\nexit 3\n").chmod(0o755)
        write("mute/veritysetup", "#!/bin/sh\n").chmod(0o755)
        os.mkfifo("pipe")
        os.mkdir("out")

        def encoding(file, transform):
            return f"Failed to encode '{file}' with transform '{transform}'"

        def limit_file_size():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))

        verity, unparsed = encoding("odd", "dmverity"), "Could not parse veritysetup output"
        for words, path, chain in [
            ("missing", "", ["Failed to process input path 'missing'", ENOENT]),
            ("fake", "", ["Failed to process input path 'fake'", "Is a directory (os error 21)"]),
            ("/dev/zero", "", [...]),
            (
                "--encrypt pipe",
                "",
                [encoding("pipe", "crypt"), "Image 'pipe' is not a regular file"],
            ),
            (
                "--encrypt short",
                "",
                [encoding("short", "crypt"), "Failed to encrypt file 'short'", ...],
            ),
            (
                "--dmcrypt odd",
                "",
                [encoding("odd", "dmcrypt"), "Image 'odd' size is not a multiple of 512"],
            ),
            ("--dmverity odd", "none", [verity, "Failed to run veritysetup", ENOENT]),
            ("--dmverity odd", "fake", [verity, unparsed, "No good"]),
            ("--dmverity odd", "mute", [verity, unparsed]),
        ]:
            with self.subTest(words):
                env = {"PATH": path, "TMPDIR": "out"}
                self.fails(
                    f"vif create -t out {words}", env=env, chain=["Failed to build image", *chain]
                )
                self.assertEqual(os.listdir("out"), [])

        self.fails(
            "vif create -t out odd",
            preexec_fn=limit_file_size,
            chain=["Failed to build image", ...],
        )
        self.assertEqual(os.listdir("out"), [])
