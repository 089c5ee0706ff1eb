"""vif mount, on real loop and device-mapper devices. Runs in the guest, which is thrown away."""

import errno
import json
import os
import random
import struct
import unittest
from pathlib import Path

from support.harness import Case, snapshot, tool, write

FAILED = "Failed to mount image"


def devices():
    """The names of the mapped devices, and how many loop devices are bound."""
    names = sorted(name.read_text().strip() for name in Path("/sys/block").glob("dm-*/dm/name"))
    return names, len(list(Path("/sys/block").glob("loop*/loop")))


def vab_archive(layer, name=b"/layer.img", at=4096):
    """The layer starts at byte `at`, which is where dm-verity's blocks start unless it is 36."""
    header = b"VAB\0\1\0" + struct.pack(">H", 36) + bytes(28) + bytes(at - 36)
    index = struct.pack(f">H{len(name)}siixhhxx", len(name), name, at, len(layer), -1, -1)
    trailer = struct.pack(">HHII", 0, 1, len(index), 0x11223344) + bytes(256)
    # Whole sectors, for dm-crypt.
    padding = bytes(-(len(header) + len(layer) + len(index) + len(trailer)) % 512)
    return header + layer + padding + index + trailer


def reads_directly(mount):
    """Whether the loop device under a mount reads the device below it past the page cache."""
    target = os.path.realpath(mount)
    [source] = [
        line.split()[0]
        for line in Path("/proc/mounts").read_text().splitlines()
        if line.split()[1] == target
    ]
    return Path(f"/sys/block/{Path(source).name}/loop/dio").read_text() == "1\n"


def read_in_steps(path, step=4096):
    """Each step's bytes, or None where the read failed with an I/O error."""
    steps = []
    with open(path, "rb", buffering=0) as file:
        for offset in range(0, os.fstat(file.fileno()).st_size, step):
            try:
                steps.append(os.pread(file.fileno(), step, offset))
            except OSError as error:
                if error.errno != errno.EIO:
                    raise
                steps.append(None)
    return steps


@unittest.skipUnless(os.path.exists("/dev/exchange"), "needs the guest")
class Mount(Case):
    def setUp(self):
        super().setUp()
        self.files = {"etc/motd": b"hello", "bin/big": random.Random(0).randbytes(1 << 20)}
        for name, content in self.files.items():
            write(f"tree/{name}", content)
        self.addCleanup(self.unmount_all)

    def unmount_all(self):
        for directory in filter(os.path.ismount, self.dir.rglob("*.mnt")):
            tool("umount", directory)

    def squashfs(self, *options):
        tool("mksquashfs", "tree", "image", "-noappend", "-noD", "-quiet", *options)
        return Path("image").read_bytes()

    def create(self, flags, source):
        """Gives the VIF's name; its record is in the file `record`."""
        name = self.id().rpartition(".")[2][:20]
        record = write("record", self.out(f"vif create {flags}", write(name, source)))
        return f"{name}_{json.loads(record.read_text())['sha256'][:8]}.vif"

    def test_every_kind_of_image_reads_back_the_same_files(self):
        aligned, unaligned = self.squashfs(), self.squashfs("-nopad")
        self.assertNotEqual(len(unaligned) % 4096, 0)
        for flags, source, suffixes in [
            ("", aligned, []),
            ("--dmverity", aligned, ["verity"]),
            ("--dmverity", unaligned, ["verity"]),
            ("--dmcrypt", aligned, ["crypt"]),
            ("--dmverity --dmcrypt", aligned, ["crypt", "verity"]),
        ]:
            with self.subTest(flags):
                vif = self.create(flags, source)
                mapped, loops = devices()
                self.assertEqual(
                    self.succeeds("vif mount --imagerecord record", vif),
                    (0, f"Base path: .\nMount path: ./{vif}.mnt\n", ""),
                )
                self.assertEqual(snapshot(f"{vif}.mnt"), self.files)
                new = set(devices()[0]) - set(mapped)
                self.assertEqual(sorted(name.rpartition("-")[2] for name in new), suffixes)
                self.assertEqual(devices()[1], loops + 1)

    def test_a_plain_image_and_an_archive(self):
        layer = self.squashfs()
        self.out("vif mount -t new/base image")
        self.assertEqual(snapshot("new/base/image.mnt"), self.files)

        vif = self.create("", vab_archive(layer))
        write("record", {**json.loads(Path("record").read_text()), "transforms": ["vab"]})
        self.out("vif mount --imagerecord record", vif)
        self.assertEqual(snapshot(f"{vif}.mnt"), self.files)

    def create_archive(self, flags, archive):
        """As a profile makes it: the archive is the source, and has its transform already. Flags
        split by "|" are applied one after the other, each making a VIF of the one before."""
        transforms, source = ["vab"], archive
        for step in flags.split("|"):
            vif = self.create(step, source)
            transforms += json.loads(Path("record").read_text())["transforms"]
            source = Path(vif).read_bytes()
        write("record", {**json.loads(Path("record").read_text()), "transforms": transforms})
        return vif

    def test_an_archive_under_mappings_reads_back_and_a_failure_leaves_no_device(self):
        layer = self.squashfs()
        for flags, at, suffixes, direct in [
            ("--dmverity", 4096, ["verity"], True),
            ("--dmverity --dmcrypt", 4096, ["crypt", "verity"], True),
            ("--dmcrypt|--dmverity", 4096, ["crypt", "verity"], True),
            # Without dm-verity below, the layer may start anywhere.
            ("--dmcrypt", 36, ["crypt"], False),
        ]:
            with self.subTest(flags):
                archive = vab_archive(layer, at=at)
                self.assertNotEqual(len(archive) % 4096, 0)
                vif = self.create_archive(flags, archive)
                mapped, loops = devices()
                self.out("vif mount --imagerecord record", vif)
                self.assertEqual(snapshot(f"{vif}.mnt"), self.files)
                self.assertEqual(reads_directly(f"{vif}.mnt"), direct)
                new = set(devices()[0]) - set(mapped)
                self.assertEqual(sorted(name.rpartition("-")[2] for name in new), suffixes)
                # One more shows the layer alone.
                self.assertEqual(devices()[1], loops + 2)

                before = devices()
                for source, causes in [
                    (vab_archive(layer, name=b"other.img", at=at), "VAB missing layer.img"),
                    (vab_archive(bytes(4096), at=at), r"Failed to mount /dev/loop\d+\nEINVAL: .*"),
                ]:
                    vif = self.create_archive(flags, source)
                    output = self.fails("vif mount --imagerecord record", vif, chain=[FAILED, ...])
                    self.assertRegex("\n".join(output.chain[1:]), f"^{causes}$")
                    self.assertEqual((devices(), os.path.exists(f"{vif}.mnt")), (before, False))

    def test_under_verity_a_layer_off_its_blocks_is_refused_and_leaves_no_device(self):
        layer = self.squashfs()
        # From byte 4608 the layer starts on a sector, but not on a block of dm-verity's.
        for flags, at in [
            ("--dmverity", 36),
            ("--dmverity", 4608),
            ("--dmverity --dmcrypt", 4608),
            ("--dmcrypt|--dmverity", 4608),
        ]:
            with self.subTest(flags=flags, at=at):
                vif = self.create_archive(flags, vab_archive(layer, at=at))
                before = devices()
                output = self.fails(
                    "vif mount --imagerecord record",
                    vif,
                    chain=[FAILED, "Failed to create loopdev", ...],
                )
                self.assertRegex(
                    output.chain[2],
                    rf"^Cannot read '/dev/dm-\d+' from byte {at} through a loop device: .* a 4096-byte ",
                )
                self.assertEqual((devices(), os.path.exists(f"{vif}.mnt")), (before, False))

    def test_verity_corrects_light_damage_and_never_passes_on_heavy_damage(self):
        image = self.squashfs()
        big = self.files["bin/big"]
        expected = [big[offset:][:4096] for offset in range(0, len(big), 4096)]
        # Mounted from the verity device itself, and from a loop device over it.
        for at, create in [(0, self.create), (4096, self.create_archive)]:
            for damaged_bytes in [5, 300_000]:
                with self.subTest(at=at, damaged_bytes=damaged_bytes):
                    vif = create("--dmverity", vab_archive(image, at=at) if at else image)
                    with open(vif, "r+b") as file:
                        file.seek(at + 400_000)
                        file.write(bytes(byte ^ 0xFF for byte in image[400_000:][:damaged_bytes]))
                    self.out("vif mount --imagerecord record", vif)
                    if damaged_bytes == 5:
                        self.assertEqual(snapshot(f"{vif}.mnt"), self.files)
                        continue
                    steps = read_in_steps(f"{vif}.mnt/bin/big")
                    self.assertIn(None, steps)
                    wrong = [i for i, step in enumerate(steps) if step not in (None, expected[i])]
                    self.assertEqual(wrong, [])

    def test_crypt_and_verity_stack_either_way_over_an_unaligned_source(self):
        image = self.squashfs("-nopad")
        write("source", image + bytes(-len(image) % 512))
        self.assertNotEqual(os.path.getsize("source") % 4096, 0)
        orders = [["dmverity", "dmcrypt"], ["dmcrypt", "dmverity"]]
        profile = 'name = "m"\nversion = "1"\n'
        for order in orders:
            name = "-".join(order)
            profile += f"""
[[components]]
name = "{name}"
type = "rootfs"
src_file = "source"
image_name = "{name}"
transforms = {json.dumps(order)}
"""
        write("profile.toml", profile)
        self.out("imagefs init", self.store)
        self.out("imagefs manifest create profile.toml")
        for order in orders:
            with self.subTest(order):
                name = "-".join(order)
                write("record", self.out("imagefs image describe", name))
                blob = Path(self.out("imagefs image path", name).strip())
                self.out("vif mount --imagerecord record", blob)
                self.assertEqual(snapshot(f"{blob.name}.mnt"), self.files)

    def test_a_second_mapping_fails_and_leaves_the_first(self):
        source = self.squashfs()
        for flag in ["--dmverity", "--dmcrypt"]:
            vif = self.create(flag, source)
            self.out("vif mount --imagerecord record", vif)
            before = devices()
            stages = [
                f"Failed to map dmcrypt transform for '{vif}'",
                f"Failed to map DM '{vif}-crypt'",
            ]
            chain = [
                FAILED,
                *(stages if flag == "--dmcrypt" else []),
                "Failed to create DM device",
                ...,
            ]
            output = self.fails("vif mount -t again --imagerecord record", vif, chain=chain)
            self.assertRegex(
                output.err,
                f"^Dropping LoopDev: /dev/loop[0-9]+\nRemoving Dir: again/{vif}.mnt\nError",
            )
            self.assertEqual((devices(), os.listdir("again")), (before, []))
            self.assertEqual(snapshot(f"{vif}.mnt"), self.files)

    def test_refused_table_or_name_leaves_no_device_and_shows_no_key(self):
        vif = self.create("--dmcrypt", bytes(4096))
        record = json.loads(Path("record").read_text())
        record["transforms"][0]["key"] = "5ec4e75ec4e7"
        before = devices()
        output = self.fails(
            "vif mount --imagerecord", write("record", record), vif, chain=[FAILED, ...]
        )
        self.assertEqual(output.chain[3], "Failed to setup DM table")
        self.assertRegex(output.err, f"^Dropping DM: {vif}-crypt\nDropping LoopDev: ")
        self.assertNotIn("5ec4e7", output.err)

        for name in ["x" * 122, "é"]:
            output = self.fails(
                "vif mount --imagerecord record", write(name, bytes(4096)), chain=[FAILED, ...]
            )
            self.assertEqual(output.chain[3], "Failed to create DM name")
        self.assertEqual(devices(), before)

    def test_a_failed_mount_removes_only_what_it_made(self):
        vif = self.create("--encrypt", bytes(4096))
        before = devices()
        output = self.fails("vif mount", vif, chain=[FAILED, ...])
        self.assertRegex(
            "\n".join(output.chain[1:]),
            r"^Failed to mount '/dev/loop\d+'\nEINVAL: Invalid argument$",
        )
        self.assertEqual((devices(), os.path.exists(f"{vif}.mnt")), (before, False))

        os.mkdir(f"{vif}.mnt")
        self.fails(
            "vif mount --imagerecord record",
            vif,
            chain=[FAILED, "Crypt Transform does not support mapping"],
        )
        record = json.loads(Path("record").read_text())
        write("record", {**record, "transforms": ["new"]})
        self.fails(
            "vif mount --imagerecord record", vif, chain=[FAILED, "Unknown tranform type: 'new'"]
        )
        self.assertTrue(os.path.isdir(f"{vif}.mnt"))

        write("record.mnt", "")
        self.fails(
            "vif mount record", chain=[FAILED, "Mount path './record.mnt' is not a directory"]
        )
        self.fails("vif mount tree", chain=[FAILED, "Image 'tree' is not a regular file"])
        self.fails("vif mount tree/..", chain=["Failed to parse mountpoint"])

    def test_a_busy_kernel_is_asked_eleven_times(self):
        self.squashfs()
        before = devices()
        # The first two requests find a device and bind it; the fourteenth unbinds it again.
        busy = self.strace("-e", "trace=ioctl", "-e", "inject=ioctl:error=EAGAIN:when=3..13")
        self.fails(
            "vif mount image",
            chain=[FAILED, "Failed to create loopdev", "Could not attach loopdev", ...],
            **busy,
        )
        self.assertEqual(devices(), before)
        self.out("vif mount image", **self.strace("-e", "inject=ioctl:error=EAGAIN:when=3..12"))
