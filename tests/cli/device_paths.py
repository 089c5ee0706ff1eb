"""The fixed paths of a device: its kernel command line, default store, trust and configuration."""

import os

from support.harness import PrivateMounts, StoreCase, display, keys_file, manifest, write
from support.pki import Identity


class DevicePaths(PrivateMounts, StoreCase):
    def boot_with(self, command_line):
        self.bind(write("cmdline", command_line), "/proc/cmdline")

    def overlay(self, directory):
        """Puts ./DIRECTORY on top of /DIRECTORY."""
        self.mount(
            "-t",
            "overlay",
            "-o",
            f"lowerdir={self.dir}/{directory}:/{directory}",
            "overlay",
            f"/{directory}",
        )

    def test_live_follows_the_kernel_command_line(self):
        self.put("a")
        self.put("a=b")
        for command_line, live in [
            ("quiet vmf=a.vmf\n", "a"),
            (b"\xff\tvmf=a.vmf/ vmf=a=b.vmf", "a"),
            ("vmf=a=b.vmf", "a=b"),
            ("vmf vmf=a.vmf", None),
            ("xvmf=a.vmf vmf=x/a.vmf", None),
            ("", None),
        ]:
            self.boot_with(command_line)
            self.assertEqual(
                self.lines("imagefs manifest list @live"), [display(live)] if live else []
            )
        self.assertEqual(self.succeeds("imagefs manifest show").err, "Manifest not found\n")

    def test_the_live_manifest_survives_pruning_collection_and_removal(self):
        self.put("live", b"running")
        self.link("00=new 01=live 02=old")
        self.boot_with("vmf=live.vmf")
        chain = ["Failed to prune actives", "Failed to read kernel command line", ...]
        self.assert_refused(
            "imagefs active prune 0", chain=chain, **self.unreadable("/proc/cmdline")
        )
        self.out("imagefs active prune 1")
        self.assertEqual(self.order(), "00=new 01=live")

        self.out("imagefs manifest deactivate @live")
        self.out("imagefs gc")
        self.assertEqual(self.names("manifests"), ["live.vmf", "new.vmf"])
        self.assert_blobs(b"running")
        self.assert_refused(
            "imagefs manifest remove @live",
            chain=["Failed to remove manifest(s)", "Manifest is live"],
        )

    def test_the_default_store_and_trust_directory(self):
        self.tmpfs("/mnt")
        os.mkdir("/mnt/imagefs")
        self.assertEqual(
            self.out("imagefs path", via=["env", "-u", "VELMORA_IMAGEFS_DIR"]), "/mnt/imagefs\n"
        )

        Identity("signer").trusted_in("usr/share/velmora-certs")
        self.overlay("usr/share")
        self.out("vmf sign -k signer.key --cert signer.pem", write("m.vmf", manifest("m")))
        self.out("vmf verify m.vmf")
        self.assertEqual(self.invoke("vmf verify --trustdir store m.vmf").status, 1)

    def test_the_first_readable_configuration_counts_even_if_it_is_bad(self):
        self.out(
            "vmf install -k",
            keys_file("keys", ("k", "aes", bytes(32))),
            write("m.vmf", manifest("m")),
        )
        write("etc/velmora.conf", 'keys = "keys"')
        self.overlay("etc")
        for local, listed in [
            (b"\xff", display("m")),
            ("", "file:m.evmf"),
            ('keys = "keys"\n[datafs]', "file:m.evmf"),
            (None, display("m")),
        ]:
            if local is None:
                os.remove("velmora.conf")
            else:
                write("velmora.conf", local)
            self.assertEqual(self.succeeds("imagefs manifest list"), (0, listed + "\n", ""))
