"""From a profile to a device, and the two commands that create manifests."""

import json
import os
import shutil
from pathlib import Path

from support.harness import ENOENT, StoreCase, keys_file, sha256, snapshot, write
from support.pki import Identity

PROFILE = """
name = "appliance"
version = "1.0"

[[components]]
name = "root"
type = "rootfs"
src_file = "root.img"
image_name = "rootfs"
transforms = ["dmverity", "dmcrypt"]
cmdline_append = "quiet"

[[components]]
name = "app"
type = "layer"
src_file = "app.img"
image_name = "app"
src_transforms = ["vab"]

[oem.content]
zebra = 1
apple = { when = 1979-05-27, ratio = 1e16 }

[meta_oem]
src_file = "meta.json"

[signature]
key_file = "../signer.key"
cert_files = ["../signer.pem"]
"""


class Journey(StoreCase):
    def test_two_releases_reach_a_device_and_the_first_is_collected(self):
        Identity("signer", root := Identity("root", ca=True))
        root.trusted_in("trust")
        write("release/p.toml", PROFILE)
        write("release/root.img", os.urandom(16384))
        write("release/app.img", "app 1")
        write("release/meta.json", {"manifestId": "r1"})

        _, app_line, first = self.lines("imagefs manifest create -a 0 release/p.toml")
        short = sha256(b"app 1")[:8]
        self.assertEqual(
            app_line, f"Created new image '{short} app ()' for component source file 'app.img'"
        )
        self.assertRegex(first, r"^\w{8}-\w{4}-4\w{3}-[89ab]\w{3}-\w{12}  appliance / 1.0$")
        first_file = f"manifests/{first[:36]}.vmf"
        document = json.loads((self.store / first_file).read_text())
        self.assertEqual(list(document), ["uuid", "name", "version", "components", "oem", "meta"])
        self.assertEqual(list(document["oem"]), ["zebra", "apple"])
        self.assertEqual(list(document["meta"].items())[1:], [("oem", {"manifestId": "r1"})])
        system, app = document["components"]
        self.assertEqual([entry["type"] for entry in system["transforms"]], ["dmverity", "dmcrypt"])
        self.assertEqual((system["cmdlineAppend"], app["transforms"]), ("quiet", [{"type": "vab"}]))

        self.out("imagefs export -a 0 -m @0 device")
        self.out("vmf verify --trustdir trust", f"device/{first_file}")
        self.assertEqual(
            self.out("--imagefsdir device imagefs manifest list-dependencies -m @0"), ""
        )

        keys_file("keys", ("device", "aes", os.urandom(32)))
        write("velmora.conf", 'keys = "keys"')
        self.out("imagefs export -a 0 -k keys -m @0 sealed")
        write("opened.vmf", self.out("vmf decrypt -k keys", f"sealed/manifests/{first[:36]}.evmf"))
        self.out("vmf verify --trustdir trust opened.vmf")
        self.assertEqual(
            self.out("--imagefsdir sealed imagefs manifest list-dependencies -m @0"), ""
        )

        write("release/app.img", "app 2")
        _, out, err = self.succeeds("vmf create --profile release/p.toml --version 2.0 two.vmf")
        self.assertEqual(out, f"Created new image '{sha256(b'app 2')[:8]} app ()'\ntwo.vmf\n")
        self.assertEqual(err, "Found existing blob matching component file 'root.img'\n")

        self.out("--imagefsdir device vmf install -a -S store/blobs two.vmf")
        before = snapshot("device")
        self.out("--imagefsdir device imagefs gc --prune 1")
        for gone in [first_file, "active/01", f"blobs/{app['sha256']}"]:
            del before[gone]
        self.assertEqual(snapshot("device"), before)
        self.assertEqual(self.out("--imagefsdir device imagefs manifest query version @0"), "2.0\n")
        self.assertEqual(self.out("--imagefsdir device vmf list-dependencies -m two.vmf"), "")


class Creation(StoreCase):
    def test_where_the_new_manifest_goes(self):
        write("in/p.toml", 'components = []\nsignature = { cert_files = ["unused"] }')
        for flags, file, installed, active in [
            ("", "name", 0, 0),
            ("-t out", "out/name", 0, 0),
            ("--install", None, 1, 0),
            ("-a", None, 1, 1),
            ("-a -t out", "out/name", 1, 1),
        ]:
            with self.subTest(flags):
                self.new_store()
                shutil.rmtree(self.store / "tmp")
                os.makedirs("out", exist_ok=True)
                self.assertEqual(self.out(f"vmf create --profile in/p.toml {flags} name"), "name\n")
                self.assertEqual(
                    (len(self.names("manifests")), len(self.order().split())), (installed, active)
                )
                written = [path for path in ["name", "in/name", "out/name"] if os.path.exists(path)]
                self.assertEqual(written, [file] if file else [])
                if file:
                    self.assertEqual(
                        list(json.loads(Path(file).read_text())), ["uuid", "components"]
                    )
                    os.remove(file)

        line = self.out("imagefs manifest create -a 5 --queue q in/p.toml")
        self.assertEqual((line[36:], self.order("queues/q")), ("  () / ()\n", f"05={line[:36]}"))

    def test_a_component_can_name_an_image_of_the_store(self):
        self.out("imagefs image create web:stable", write("one", "one"))
        write("p.toml", '[[components]]\nname = "c"\ntype = "t"\nimage_filter = "web:stable"')
        self.out("imagefs manifest create -a 0 p.toml")
        self.assertEqual(self.lines("imagefs manifest list-dependencies @0"), [sha256(b"one")])

    def test_a_failed_creation_adds_no_manifest(self):
        write("bad.json", "{")
        write("deep.json", "[" * 127 + "]" * 127)
        cap = 4 << 20
        write("largest.json", json.dumps("x" * (cap - 2)))
        write("larger.json", json.dumps("x" * (cap - 1)))
        too_large = "holds a document larger than 4 MiB"
        part = '[[components]]\nname = "c"\ntype = "t"\n'
        empty = "components = []\n"
        for profile, chain in [
            (part, ["Insufficient information to populate component 'c'"]),
            (part + 'image_filter = "abc"', ["Failed to parse image filter", ...]),
            (part + 'image_filter = "web"', ["No images match image filter"]),
            (part + 'src_file = "bad.json"', ["Failed to create image", "Image must include name"]),
            (
                part + 'src_file = "bad.json\\u0000x"\nimage_name = "i"',
                ["Failed to create image", ...],
            ),
            (empty + 'oem.src_file = "missing"', ["Failed to read OEM file", ENOENT]),
            (empty + 'meta_oem.src_file = "missing"', ["Failed to read meta OEM file", ENOENT]),
            (empty + 'meta_oem.src_file = "bad.json"', ["Failed to parse OEM file as JSON", ...]),
            (
                empty + 'oem.src_file = "/dev/zero"',
                ["Failed to read OEM file", f"'/dev/zero' {too_large}"],
            ),
            (
                empty + 'oem.src_file = "larger.json"',
                ["Failed to read OEM file", f"'larger.json' {too_large}"],
            ),
            # Read, but the manifest that holds it would be larger than a reader takes.
            (empty + 'meta_oem.src_file = "largest.json"', ["Failed to write VMF", ...]),
            (
                empty + 'oem.src_file = "deep.json"',
                ["Failed to set VMF OEM data", "recursion limit exceeded"],
            ),
            (empty + 'signature = ["missing", []]', ["Failed to sign VMF", "invalid data"]),
            (b"\xff", ["Failed to parse manifest profile", "stream did not contain valid UTF-8"]),
            (
                empty + "#" * (1 << 20),
                [
                    "Failed to parse manifest profile",
                    "'p.toml' holds a TOML text larger than 1 MiB",
                ],
            ),
        ]:
            with self.subTest(profile):
                self.assert_refused(
                    "imagefs manifest create", write("p.toml", profile), chain=chain
                )

    def test_a_profile_may_hold_1_mib_of_text(self):
        head = 'components = []\noem.content = ""\n'
        content = "x" * ((1 << 20) - len(head))
        write("p.toml", head.replace('""', f'"{content}"'))
        self.assertEqual(os.path.getsize("p.toml"), 1 << 20)
        self.out("vmf create --profile p.toml m.vmf")
        self.assertEqual(json.loads(Path("m.vmf").read_text())["oem"], content)

    def test_a_fault_in_the_profile_is_shown_in_its_line(self):
        write("p.toml", "components = []\nname = 123\n")
        self.assertEqual(
            self.invoke("imagefs manifest create p.toml").err,
            "TOML parse error at line 2, column 8\n  |\n2 | name = 123\n  |        ^^^\n"
            "invalid type: integer `123`, expected a string\n\n"
            "Error: Failed to parse manifest profile\n\nCaused by:\n    invalid data\n",
        )
