"""Keys from a real kernel key ring. Each test has a session ring of its own."""

import os

from support.harness import StoreCase, display, keys_file, manifest, tool, write


class KeyRing(StoreCase):
    def setUp(self):
        super().setUp()
        self.ring = tool("keyctl", "newring", "velmora-keys", "@s").decode().strip()
        self.key = os.urandom(32)
        self.file = write("m.vmf", manifest("m"))
        self.out("vmf encrypt m.vmf -k", keys_file("keys", ("k", "aes", self.key)))

    def add(self, description, kind="user", ring=None):
        tool("keyctl", "padd", kind, description, ring or self.ring, input=self.key)

    def test_a_key_in_the_ring_decrypts_files_and_stored_manifests(self):
        self.add("velmora:aes:a;b")
        self.assertEqual(self.out("vmf decrypt m.evmf"), self.file.read_text() + "\n")
        self.out("vmf install -a m.evmf")
        self.assertEqual(self.lines("imagefs active list"), [f"@0  [ ] - {display('m')}"])

    def test_nested_rings_are_not_searched(self):
        self.add(
            "velmora:aes:k", ring=tool("keyctl", "newring", "inner", self.ring).decode().strip()
        )
        output = self.fails("vmf decrypt m.evmf", chain=["Failed to decrypt VMF", ...])
        self.assertEqual(output.out, "")

    def test_unusable_entries_are_reported_and_the_others_still_count(self):
        self.add("velmora:aes:k", kind="logon")
        for description in ["velmora:aes:a:b", "other:aes:k", "velmora:des:k", "velmora:aes:"]:
            self.add(description)
        *reports, plaintext = self.lines("vmf decrypt m.evmf")
        self.assertEqual(plaintext, self.file.read_text())
        self.assertCountEqual(
            reports,
            [
                "Failed to import key: Invalid key type: logon",
                "Failed to import key: Invalid key description: velmora:aes:a:b",
                "Failed to import key: Invalid key description: other:aes:k",
                "Failed to import key: Invalid key type in description: des",
            ],
        )
