"""What a packager gets, and what it costs on a device."""

import os
import re
from pathlib import Path

from support.harness import BUILD, StoreCase, tool

PROGRAMS = ["velmora", "vos-bootauth", "vos-manifest-blockcheck", "vos-manifest-id"]


class Release(StoreCase):
    def test_install_puts_the_four_hardened_programs_in_place(self):
        tool(
            "cmake",
            "--install",
            BUILD,
            "--prefix",
            "/opt/v",
            env={**os.environ, "DESTDIR": str(self.dir / "root")},
        )
        installed = sorted(path for path in Path("root").rglob("*") if path.is_file())
        self.assertEqual(installed, [Path("root/opt/v/bin", name) for name in PROGRAMS])
        for program in installed:
            elf = tool(
                "readelf", "--wide", "--segments", "--dynamic", "--dyn-syms", program
            ).decode()
            for mark in ["GNU_RELRO", "BIND_NOW", "Flags: NOW PIE", "__stack_chk_fail"]:
                self.assertIn(mark, elf, program)
            self.assertRegex(elf, r"__\w+_chk@", program)

    def test_the_id_hooks_need_only_the_c_library(self):
        for program in PROGRAMS[2:]:
            libraries = re.findall(r"(\S+) =>", tool("ldd", self.bin / program).decode())
            self.assertEqual(libraries, ["libc.so.6"])

    def test_memory_does_not_grow_with_the_image(self):
        with open("large", "wb") as file:
            file.truncate(64 << 20)
        for command in [
            "vif create",
            "vif create --dmcrypt --encrypt",
            "imagefs blob add",
            "imagefs image create i",
        ]:
            kibibytes = self.succeeds(command, "large", via=["/usr/bin/time", "--format=%M"]).err
            self.assertLessEqual(int(kibibytes), 16 << 10, command)
