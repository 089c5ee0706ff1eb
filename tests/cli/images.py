"""imagefs image: named images, their meta objects and their tags."""

import json
import os

from support.harness import ENOENT, PrivateMounts, StoreCase, mode, sha256, snapshot, write

ONE, TWO = bytes(512), b"\1" * 512
SHORT = sha256(ONE)[:8]
# What separates the fields of a reference line.
WHITESPACE = " \t\n\f\r"


class Images(StoreCase):
    def setUp(self):
        super().setUp()
        write("one", ONE)
        write("two", TWO)
        self.references = self.store / "meta/images/web"

    def listed(self, *words):
        """Without the hashes."""
        return sorted(line[9:] for line in self.lines("imagefs image list", *words))

    def objects(self):
        return [path for path in (self.store / "meta/objects").glob("*/*")]

    def test_a_version_is_a_blob_a_meta_object_and_a_line(self):
        self.assertEqual(
            self.out("imagefs image create web:1:x one"), f"Created new image '{SHORT} web 1'\n"
        )
        record = json.loads(self.out("imagefs image describe web"))
        self.assertEqual((record.pop("name"), record.pop("tags")), ("web", ["1"]))

        vitals = {key: record.pop(key) for key in ["filesize", "sha256"]}
        info = json.dumps({"vitals": vitals, "origin": record}, separators=(",", ":"))
        content = f"{sha256(ONE)}\njson\n{info}"
        meta = f"blobinfo {len(content)}\0{content}".encode()
        self.assertEqual(
            snapshot(self.store),
            {
                "version": b"1\n",
                f"blobs/{sha256(ONE)}": ONE,
                f"meta/objects/{sha256(meta)[:2]}/{sha256(meta)[2:]}": meta,
                "meta/images/web": f"{sha256(ONE)} {sha256(meta)} - web 1\n".encode(),
            },
        )
        self.assertEqual(mode(self.objects()[0]), 0o644)

    def test_the_built_file_is_moved_in_without_being_read_again(self):
        self.out("imagefs image create --dmcrypt web one", **self.strace("-y", "-e", "trace=read"))
        self.assertNotIn(str(self.store), "".join(self.traced_calls()))
        [blob], [meta] = self.lines("imagefs image path web"), self.objects()
        self.assertEqual((mode(blob), mode(meta)), (0o600, 0o600))
        self.assertRegex(self.out("imagefs image describe web"), '"key": "[0-9a-f]{64}"')

    def test_an_equivalent_image_is_reused_while_it_has_its_blob(self):
        self.out("imagefs image create web one")
        exists = f"Equivalent image already exists: '{SHORT} web ()'"
        self.assertEqual(self.out("imagefs image create other:1 one"), exists + "\n")
        self.assert_refused("imagefs image create --error-if-exists other one", chain=[exists])
        for words in ["--force forced one", "--encrypt sealed one", "different two"]:
            self.assertIn("Created", self.out(f"imagefs image create {words}"))

        self.out("imagefs blob remove", SHORT)
        self.assertEqual(self.out("imagefs image path web"), "()\n")
        self.assertIn("Created", self.out("imagefs image create web one"))

    def test_adding_with_a_record(self):
        record = json.loads(self.out("vif create --name web one"))
        add = "imagefs image add --imagerecord"
        self.assertEqual(self.out(add, write("r", record), "-", stdin=ONE), f"{SHORT} web ()\n")
        self.out(
            add, write("r", {**record, "tags": ["t"], "created": "2001-01-01T00:00:00Z"}), "one"
        )

        for change, file, chain in [
            (
                {},
                "one",
                ["Failed to add image reference to ImageFS", "Image reference already present"],
            ),
            ({}, "two", ["Failed to add image blob to ImageFS", "invalid data"]),
            ({"tags": ["t"]}, "one", ["Image tag(s) already in use"]),
            ({"name": None}, "one", ["ImageRecord must include name"]),
            ({"name": "../../version"}, "one", [...]),
            ({"tags": [""]}, "one", [...]),
        ]:
            write("r", {**record, **change})
            self.assert_refused(add, "r", file, chain=["Failed to add image to ImageFS", *chain])
        self.fails(
            add,
            "one",
            "one",
            chain=["Failed to parse ImageRecord", "Failed to parse JSON in 'one'", ...],
        )
        self.fails(add, "missing", "one", chain=["Failed to parse ImageRecord", ENOENT])
        hint = "ImageRecord must be provided. Use 'imagefs blob add' to add a raw blob."
        self.fails("imagefs image add -", chain=[hint])

    def test_a_meta_object_holds_no_more_than_a_reader_takes(self):
        cap = 4 << 20
        record = json.loads(self.out("vif create --name web one"))

        def with_transform(name, **info):
            transforms = [{"type": "x", **info}]
            return json.dumps(
                {**record, "name": name, "transforms": transforms}, separators=(",", ":")
            )

        def meta_json(name):
            """The JSON of the meta object of the image's one version."""
            [line] = (self.store / f"meta/images/{name}").read_text().splitlines()
            meta = line.split()[1]
            return (self.store / f"meta/objects/{meta[:2]}/{meta[2:]}").read_bytes().split(b"\n")[2]

        self.out(
            "imagefs image add --imagerecord", write("r", with_transform("edge", pad="")), "one"
        )
        padding = cap - len(meta_json("edge"))
        write("r", with_transform("largest", pad="x" * padding))
        self.out("imagefs image add --imagerecord r one")
        self.assertEqual(len(meta_json("largest")), cap)
        self.assertEqual(json.loads(self.out("imagefs image describe largest"))["name"], "largest")

        # Read back, each of these numbers is written in 18 digits.
        numbers = with_transform("wider", n=["@"] * ((cap - 1000) // 5)).replace('"@"', "1E15")
        self.assertLessEqual(len(numbers), cap)
        self.assert_refused(
            "imagefs image add --imagerecord",
            write("r", numbers),
            "one",
            chain=[
                "Failed to add image to ImageFS",
                "Failed to write image record to ImageFS",
                "The meta object would be larger than the 4 MiB that a reader takes",
            ],
        )

    def test_a_record_is_taken_as_deep_as_its_meta_object_reads(self):
        # A transform's info stands one level deeper in the meta object than in the record.
        record = json.loads(self.out("vif create --name web one"))

        def nested(depth):
            arrays = "[" * (depth - 3) + "]" * (depth - 3)
            text = json.dumps({**record, "transforms": [{"type": "x", "x": "X"}]})
            return write("r", text.replace('"X"', arrays))

        self.out("imagefs image add --imagerecord", nested(126), "one")
        shown = json.loads(self.out("imagefs image describe web"))
        self.assertEqual(shown, json.loads(nested(126).read_text()))
        self.assert_refused(
            "imagefs image add --imagerecord",
            nested(127),
            "one",
            chain=[
                "Failed to add image to ImageFS",
                "Failed to write image record to ImageFS",
                "The meta object would nest deeper than the 127 levels that a reader takes",
            ],
        )

    def test_names_and_tags_cannot_forge_fields_or_lines(self):
        self.out("imagefs image create web one")
        for name_tag in ["a b", "a\nb", "a/b", "..", "web:a b", b"\xff"]:
            self.assert_refused(
                "imagefs image create", name_tag, "two", chain=["Failed to create image", ...]
            )
        for tag in ["", "a b", "a\nb", b"\xff"]:
            self.assert_refused(
                "imagefs image tag add web", tag, chain=["Failed to tag image", ...]
            )
        self.fails(
            "imagefs image create :1 one", chain=["NAMETAG string invalid (name is required)"]
        )

    def test_an_append_keeps_the_old_lines_byte_for_byte(self):
        self.out("imagefs image create web one")
        old = (
            self.references.read_bytes()
            .replace(b" - ", b"\tfuture  ")
            .replace(b"\n", b"\r\n\xff junk")
        )
        write(self.references, old).chmod(0o640)
        self.out("imagefs image create web:2 two")
        self.assertTrue(self.references.read_bytes().startswith(old + b"\n"))
        self.assertEqual((self.listed(), mode(self.references)), (["web ()", "web 2"], 0o640))

        self.out("imagefs image tag add web: 1")
        self.assertRegex(
            self.references.read_text(), r"\A\w+ \w+ future web 1\n\w+ \w+ - web 2\n\Z"
        )

    def test_blank_lines_are_passed_over_and_go_when_the_file_is_written(self):
        write("three", b"3")
        self.out("imagefs image create web:1 one")
        self.out("imagefs image create web:2 two")
        first, second = self.references.read_text().splitlines()
        # The file is read in blocks of 64 KiB: a line or a run of blanks may end past one.
        blanks = " " * 100_000
        for shape, text in [
            ("empty lines", f"\n\n{first}\n\n\n{second}\n\n"),
            ("lines of blanks", f" \t\r\n{first}\r\n \f \n{second}"),
            ("runs of blanks longer than a block", f"{blanks}\n{blanks}{first}\n{second}{blanks}"),
            ("a line across the end of a block", "\n" * 65_500 + f"{first}\n{second}\n"),
        ]:
            with self.subTest(shape):
                write(self.references, text)
                self.assertEqual(self.listed(), ["web 1", "web 2"])
                self.out("imagefs image create web:3 three")
                # The other lines stay, from their first field on.
                lines = [line.lstrip(WHITESPACE) for line in text.split("\n")]
                kept = "".join(f"{line}\n" for line in lines if line.strip(WHITESPACE))
                appended = self.references.read_bytes().decode()
                self.assertEqual(appended[: len(kept)], kept)
                self.assertRegex(appended[len(kept) :], r"\A\w{64} \w{64} - web 3\n\Z")
                self.out("imagefs image remove web:3")

                write(self.references, text)
                self.out("imagefs image tag add web:1 new")
                self.assertEqual(self.references.read_text(), f"{first} new\n{second}\n")

    def test_filters(self):
        for words in ["web:1 one", "web two", "cafe:1 two"]:
            self.out(f"imagefs image create --force {words}")
        for text, expected in [
            ("", ["cafe 1", "web ()", "web 1"]),
            ("web", ["web ()", "web 1"]),
            ("web:", ["web ()"]),
            (":1", ["cafe 1", "web 1"]),
            ("cafe", []),
            ("cafe:1", ["cafe 1"]),
            (SHORT.upper(), ["web 1"]),
        ]:
            self.assertEqual(self.listed(text), expected)
        unparsed = "Failed to parse filter string"
        self.fails(
            "imagefs image list abc",
            chain=[unparsed, "Failed to parse hash", "Odd number of digits"],
        )
        self.fails("imagefs image list", "a" * 66, chain=[unparsed, "Hex filter string too long"])

    def test_tags_go_to_the_selected_version_even_if_two_share_a_blob(self):
        self.out("imagefs image create web:1 one")
        self.out("imagefs image create --force web:2 one")
        for words, printed, after in [
            ("add web:2 new", "2,new", ["1", "2,new"]),
            ("add web:2 new", "2,new", ["1", "2,new"]),
            ("add --replace web:1 new", "1,new", ["1,new", "2"]),
            ("remove web:2 new", "2", ["1,new", "2"]),
            ("remove web:1", "new", ["2", "new"]),
        ]:
            self.assertEqual(self.out(f"imagefs image tag {words}"), f"{SHORT} web {printed}\n")
            self.assertEqual(self.listed(), [f"web {tags}" for tags in after])

        elsewhere = "Tag already present on another ref, and replace not specified"
        for words, chain in [
            ("add web:2 new", ["Failed to tag image", elsewhere]),
            ("add web x", ["Failed to filter images", "More than one image matches filter"]),
            ("remove web:x", ["Failed to filter images", "No images match image filter"]),
            ("remove web:", ["Must either supply tag name in filter or as a separate argument"]),
        ]:
            self.assert_refused(f"imagefs image tag {words}", chain=chain)

    def test_removal_takes_the_blob_with_its_last_user(self):
        for name in ["web:1", "web:2", "other"]:
            self.out("imagefs image create --force", name, "one")
        several = "Image Specification matches more than one image"
        self.assert_refused(
            "imagefs image remove web", chain=["Failed to remove image(s)", several]
        )
        self.assertEqual(self.out("imagefs image remove --multiple web"), "Removed 2 images\n")
        self.assertEqual((self.names("meta/images"), len(self.objects())), (["other"], 1))
        self.assert_blobs(ONE)
        self.out("imagefs image remove other")
        self.assertEqual(snapshot(self.store), {"version": b"1\n"})

    def test_removal_keeps_a_blob_that_something_needs_or_might_need(self):
        def unreadable_references():
            return self.unreadable(write(self.store / "meta/images/secret", ""))

        for reason, arrange in [
            ("manifest", lambda: self.put("m", ONE)),
            ("pin", lambda: self.out("imagefs blob pin", SHORT) or None),
            ("sealed manifest", lambda: write(self.store / "manifests/m.evmf", "{}") and None),
            ("unreadable references", unreadable_references),
        ]:
            with self.subTest(reason):
                self.new_store()
                self.out("imagefs image create web one")
                self.assertEqual(
                    self.out("imagefs image remove web", **arrange() or {}), "Removed 1 images\n"
                )
                self.assert_blobs(ONE)

    def test_a_damaged_meta_object_is_reported_and_passed_over(self):
        self.out("imagefs image create web one")
        [meta] = self.objects()
        good = meta.read_bytes()
        for content, report in [
            (b"", ""),
            (good.replace(b"blobinfo", b"other"), ""),
            (b"\xff" + good, "Failed utf8 parse\n"),
            (good.replace(b" ", b" -", 1), "Failed usize parse\n"),
            (good.replace(b"json", b"xml"), "ERROR: Unrecognized blobinfo encoding: xml\n"),
            (good[: good.index(b"json") + 4], "ERROR: Unrecognized blobinfo encoding: jso\n"),
            (
                good + b"x",
                f"JSON Parse Error: trailing characters at line 1 column {len(good[good.index(b'{'):]) + 1}\n",
            ),
        ]:
            write(meta, content)
            self.assertEqual(self.invoke("imagefs image describe web"), (0, "", report))
        os.remove(meta)
        self.assertEqual(self.out("imagefs image remove web"), "Removed 1 images\n")


class OnAFullDisk(PrivateMounts, StoreCase):
    def test_blank_lines_stay_where_a_rewrite_in_place_leaves_them(self):
        self.small_disk(self.store, "tmpfs")
        self.out("imagefs init", self.store)
        for tag, data in [("1", ONE), ("2", TWO)]:
            self.out(f"imagefs image create --force app:{tag}", write(tag, data))
        references = self.store / "meta/images/app"
        first, second = references.read_text().splitlines()
        # The first line runs across the end of the first block that is read, at 64 KiB.
        text = "\n" * 65_500 + f"{first}\n" + " \n" * 1000 + f" {second}\n\n"
        write(references, text)
        os.rmdir(self.store / "tmp")
        self.fill(self.store, inodes=True)
        untagged = text.replace(f"{first}\n", f"{first[:-1]} \n")
        for command, after in [
            ("image tag remove app:1", untagged),
            ("image remove app:2", untagged.replace(f" {second}", f"  {second[1:]}")),
        ]:
            self.out(f"imagefs {command}")
            self.assertEqual(references.read_text(), after)
        self.assertEqual(self.lines("imagefs image list"), [f"{first[:8]} app ()"])
