"""End-to-end tests of dynshow, the inspector of .dyn files and profile databases: every
record layout, databases written by the real dynfold, the JSON document, damaged files,
--check and --overlap, run as a user runs the program."""
import json
import os
import struct

import harness
from dynfile import (DYN_MAGIC, SIG_DEBUG, SIG_FIRST_ARCH, SIG_WIDE, Routine, dyn_bytes,
                     expected_record, f32, read_dpi_file, record_offsets, routine_key, write_dyn)

for _name in ("PROF_DIR", "PROF_DPI", "PROF_MERGE_DEBUG", "PROF_NO_CLOBBER"):
    os.environ.pop(_name, None)


def text(data):
    out = data.decode("latin-1")
    # The Windows run time writes its text-mode streams with CR LF line ends.
    return out.replace("\r\n", "\n") if harness.WINDOWS else out


def r(file, name, blocks=(1,), others=(), signature=SIG_FIRST_ARCH, **kw):
    """A one-entry routine; with SIG_FIRST_ARCH the stored name gets the character that
    the reader drops ("_" here)."""
    stored = ("_" + name) if signature & SIG_FIRST_ARCH else name
    return Routine(file=file, entries=[(stored, 0)], blocks=list(blocks), others=list(others),
                   signature=signature, **kw)


def listed(record):
    """A DpiRecord as the JSON routine list gives it."""
    item = {"file": record.file, "name": record.entries[0][0] if record.entries else "",
            "signature": record.signature,
            "entries": [{"name": n, "block": b} for n, b in record.entries],
            "blocks": record.blocks, "other": record.others}
    if record.lines is not None:
        item["lines"] = [list(p) for p in record.lines]
    return item


FIELDS = ("file", "name", "signature", "entries", "blocks", "other", "lines")


def trimmed(items):
    return [{k: v for k, v in item.items() if k in FIELDS} for item in items]


class ShowTestCase(harness.TempDirTestCase):

    def write(self, name, routines, **kw):
        path = self.path(name)
        write_dyn(path, routines, **kw)
        return path

    def raw(self, name, data):
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_show(self, args, status):
        host = [harness.host_path(a) if os.path.isabs(a) else a for a in args]
        result = harness.run("dynshow", host, timeout=60)
        self.assertEqual(result.returncode, status, (result.stdout, result.stderr))
        return result

    def show(self, *args, status=0):
        """Runs dynshow with `args` (paths turned into the program's own form) and returns
        (stdout, stderr) as text after checking the exit status."""
        result = self.run_show(args, status)
        return text(result.stdout), text(result.stderr)

    def document(self, *args, status=0):
        """The JSON document of a run with --json (UTF-8), and its stderr as text."""
        result = self.run_show(("--json",) + args, status)
        return json.loads(result.stdout.decode("utf-8")), text(result.stderr)

    def database(self, files):
        """Writes the .dyn files {name: routines} into a profile directory, merges them with
        the real dynfold and returns the database's path."""
        prof = self.path("prof")
        os.makedirs(prof, exist_ok=True)
        for name, routines in files.items():
            write_dyn(os.path.join(prof, name), routines)
        result = harness.run("dynfold", ["-ta", "-ilp32", "-prof_dir", harness.host_path(prof)])
        self.assertEqual(result.returncode, 0, result.stderr)
        return os.path.join(prof, "pgopti.dpi")

    def at(self, path):
        return harness.host_path(path)


class CommandLineTest(ShowTestCase):

    def test_help_and_version(self):
        out, err = self.show("--help")
        self.assertTrue(out.startswith("Usage: dynshow [options] FILE...\n"), out)
        self.assertIn("--overlap BASE TEST", out)
        out, err = self.show("--version")
        self.assertRegex(out, r"^dynshow \(ostrel-tools\) \d+\.\d+\.\d+\n$")
        self.assertEqual(err, "")

    def test_refused_command_lines(self):
        cases = [
            ([], "no file given"),
            (["--bogus", "a"], "unknown option '--bogus'"),
            (["--top"], "option '--top' needs a value"),
            (["--top", "ten", "a"], "--top needs a count, not 'ten'"),
            (["--top", "-1", "a"], "--top needs a count, not '-1'"),
            (["--overlap", "a"], "--overlap needs two files"),
            (["--overlap", "a", "b", "c"], "--overlap takes its two files and no others"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                out, err = self.show(*args, status=1)
                self.assertEqual((out, err), ("", "dynshow: %s\nTry 'dynshow --help'.\n" % message))


class LayoutTest(ShowTestCase):

    def test_every_layout_in_file_order(self):
        def full(sig, file):
            return Routine(file=file, entries=[("xmain", 3), ("yalt", 9)], blocks=[5, 0, 7, 1, 2],
                           others=[11, 12, 13], signature=sig,
                           lines=[(100 + i, 7 * i) for i in range(5)] if sig & SIG_DEBUG else None)
        # Signatures of every layout, in no key order, so that file order shows.
        sigs = [0x1F, 0x1, 0x16, 0x7, 0x11, 0x6, 0xF, 0x17, 0x2]
        routines = [full(sig, "s%02x.c" % sig) for sig in sigs]
        for strings in ("end", "inline"):
            with self.subTest(strings=strings):
                path = self.write("a.dyn", routines, strings=strings)
                doc, err = self.document("--routines", path)
                self.assertEqual(err, "")
                (shown,) = doc["files"]
                self.assertEqual((shown["kind"], shown["size"], shown["database_name"]),
                                 ("dyn", os.path.getsize(path), "pgopti.dpi"))
                self.assertEqual(trimmed(shown["routine_list"]),
                                 [listed(expected_record(x)) for x in routines])
                with open(path, "rb") as f:
                    offsets = record_offsets(f.read())
                self.assertEqual([x["offset"] for x in shown["routine_list"]], offsets)
                self.assertEqual((shown["records"], shown["routines"]), (len(sigs), len(sigs)))

    def test_short_second_architecture_header(self):
        # Without SIG_FIRST_ARCH and SIG_WIDE the file-name offset is the word after the
        # 32-byte header, which is also the first block count: dynfold reads it so.
        data = bytearray(struct.pack("<II", DYN_MAGIC, 0)
                         + struct.pack("<8I", 0x0, 0, 0, 0, 0, 1, 1, 0)
                         + struct.pack("<III", 0, 0, 3) + b"s.c\0")
        struct.pack_into("<II", data, 8 + 32, len(data) - 4, len(data) - 4)
        doc, _ = self.document("--routines", self.raw("a.dyn", bytes(data)))
        (item,) = doc["files"][0]["routine_list"]
        self.assertEqual((item["file"], item["entries"], item["blocks"]),
                         ("s.c", [{"name": "s.c", "block": 3}], [float(len(data) - 4)]))

    def test_summary_text(self):
        path = self.write("a.dyn", [
            r("b.c", "tie", blocks=[9, 40]),
            r("a.c", "hot", blocks=[1, 100, 3], others=[5]),
            r("a.c", "tie", blocks=[40]),
            r("c.c", "cold", blocks=[0]),
            r("a.c", "hot", blocks=[2]),          # the same routine again: one more record
        ], dpi_name="other.dpi")
        size = os.path.getsize(path)
        head = "%s: .dyn file, %d bytes, meant for database other.dpi\n" % (self.at(path), size)
        stats = ("  records:      5\n  routines:     4\n  block total:  195\n"
                 "  block max:    100\n")
        hot = "  hottest routines (largest block count, file, name):\n"
        cases = [
            ([], head + stats + hot + "           100  a.c  hot\n            40  a.c  tie\n"
             "            40  b.c  tie\n             2  a.c  hot\n             0  c.c  cold\n"),
            (["--top", "2"], head + stats + hot + "           100  a.c  hot\n"
             "            40  a.c  tie\n"),
            (["--top=0"], head + stats),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(self.show(*args, path), (expected, ""))

    def test_routine_listing_text_and_filter(self):
        path = self.write("a.dyn", [
            Routine("src/x.c", [("_main", 0), ("_entry2", 4)], blocks=[1, 2], others=[3],
                    signature=SIG_FIRST_ARCH | SIG_DEBUG, lines=[(10, 1), (12, 5)]),
            r("other.c", "f", blocks=[7]),
        ])
        out, _ = self.show("--routine", "entry2", "--top", "0", path)
        self.assertEqual(out, "%s: .dyn file, %d bytes, meant for database pgopti.dpi\n"
                         "  routine src/x.c: main\n"
                         "    offset:     8\n"
                         "    signature:  0x11 (SIG_FIRST_ARCH SIG_DEBUG)\n"
                         "    entries:    [main@0, entry2@4]\n"
                         "    blocks:     [1, 2]\n"
                         "    other:      [3]\n"
                         "    lines:      [10:1, 12:5]\n"
                         "  records:      2\n  routines:     2\n  block total:  10\n"
                         "  block max:    7\n" % (self.at(path), os.path.getsize(path)))
        for text_, files in [("other", ["other.c"]), ("x.c", ["src/x.c"]), (".c", ["src/x.c", "other.c"]),
                             ("nothing", [])]:
            with self.subTest(text_):
                doc, _ = self.document("--routine", text_, path)
                self.assertEqual([x["file"] for x in doc["files"][0]["routine_list"]], files)


class CountsAndNamesTest(ShowTestCase):

    def test_counts_read_back_as_the_same_single_precision_value(self):
        counts = [0, 1, 16777217, 0xFFFFFFFF, 123456789, 3000000001]
        path = self.write("a.dyn", [r("a.c", "f", blocks=counts, others=[16777219])])
        doc, _ = self.document("--routines", path)
        (item,) = doc["files"][0]["routine_list"]
        self.assertEqual(item["blocks"], [f32(c) for c in counts])
        self.assertEqual(item["other"], [f32(16777219)])
        out, _ = self.show("--routines", path)
        line = [x for x in out.splitlines() if x.strip().startswith("blocks:")][0]
        shown = line.split("[")[1].rstrip("]").split(", ")
        self.assertEqual([f32(float(x)) for x in shown], [f32(c) for c in counts])
        self.assertEqual(shown[2], "16777216")

    def test_fractions_in_a_database_print_as_their_shortest_decimal(self):
        db = self.database({"a.dyn": [r("a.c", "f", blocks=[1, 2, 3])]})
        with open(db, "r+b") as f:
            # The three block counts of the only record, which starts at offset 12.
            f.seek(12 + 28)
            f.write(struct.pack("<3f", 0.1, 1e-7, 3.4028234e38))
        out, _ = self.show("--routines", db)
        self.assertIn("    blocks:     [0.1, 1e-07, 3.4028235e+38]\n", out)
        doc, _ = self.document("--routines", db)
        self.assertEqual(doc["files"][0]["block_total"], f32(0.1) + f32(1e-7) + f32(3.4028234e38))
        # JSON gives the shortest decimal too: it reads back as the same single value.
        blocks = doc["files"][0]["routine_list"][0]["blocks"]
        self.assertEqual(blocks, [0.1, 1e-7, 3.4028235e38])
        self.assertEqual([f32(x) for x in blocks], [f32(0.1), f32(1e-7), f32(3.4028234e38)])

    def test_counts_json_cannot_hold_are_null(self):
        db = self.database({"a.dyn": [r("a.c", "f", blocks=[1, 2])]})
        with open(db, "r+b") as f:
            f.seek(12 + 28)
            f.write(struct.pack("<2f", float("inf"), float("nan")))
        doc, _ = self.document("--routines", db)
        (shown,) = doc["files"]
        self.assertEqual((shown["routine_list"][0]["blocks"], shown["block_total"]), ([None, None], None))

    def test_names_are_bytes(self):
        name = b"_caf\xe9\xff"
        path = self.write("a.dyn", [Routine(b"d\xfcr.c", [(name, 0)], blocks=[1])])
        doc, _ = self.document("--routines", path)
        item = doc["files"][0]["routine_list"][0]
        self.assertEqual((item["file"].encode("latin-1"), item["name"].encode("latin-1")),
                         (b"d\xfcr.c", b"caf\xe9\xff"))
        out = harness.run("dynshow", [self.at(path)]).stdout
        self.assertIn(b"  d\xfcr.c  caf\xe9\xff", out)


class DatabaseTest(ShowTestCase):

    def test_database_written_by_dynfold(self):
        a = [r("z.c", "last", blocks=[1, 2]),
             Routine("m.c", [("_mid", 0), ("_mid2", 1)], blocks=[5, 6], others=[1],
                     signature=SIG_FIRST_ARCH | SIG_DEBUG, lines=[(3, 4), (5, 6)])]
        b = [r("z.c", "last", blocks=[10, 20]), r("a.c", "first", blocks=[0])]
        db = self.database({"a.dyn": a, "b.dyn": b})
        files_opened, records = read_dpi_file(db)
        doc, err = self.document("--routines", db)
        self.assertEqual(err, "")
        (shown,) = doc["files"]
        self.assertEqual((shown["kind"], shown["size"], shown["files_opened"], shown["records"],
                          shown["routines"]), ("database", os.path.getsize(db), 2, 3, 3))
        self.assertNotIn("database_name", shown)
        self.assertEqual(trimmed(shown["routine_list"]), [listed(x) for x in records])
        self.assertEqual([x["file"] for x in shown["routine_list"]], ["a.c", "m.c", "z.c"])
        self.assertEqual([x["offset"] for x in shown["routine_list"]], [x.offset for x in records])
        self.assertEqual((shown["block_total"], shown["block_max"]), (44, 22))
        self.assertEqual(shown["hottest"][0], {"file": "z.c", "name": "last", "block_max": 22})

        out, _ = self.show("--top", "1", db)
        self.assertEqual(out, "%s: profile database, %d bytes, 2 .dyn files merged\n"
                         "  records:      3\n  routines:     3\n  block total:  44\n"
                         "  block max:    22\n"
                         "  hottest routines (largest block count, file, name):\n"
                         "            22  z.c  last\n" % (self.at(db), os.path.getsize(db)))

    def test_kinds_are_told_apart_by_magic_not_name(self):
        db = self.database({"a.dyn": [r("a.c", "f")]})
        dyn = self.write("x.dpi", [r("a.c", "f")])
        renamed = self.raw("y.dyn", open(db, "rb").read())
        doc, _ = self.document(dyn, renamed)
        self.assertEqual([x["kind"] for x in doc["files"]], ["dyn", "database"])


class DamageTest(ShowTestCase):

    def damaged(self):
        """(what, bytes, offset, message) of damaged .dyn files and databases."""
        sound = [r("a.c", "f", blocks=[1, 2, 3], others=[4, 5]), r("b.c", "g", blocks=[6])]
        dyn = dyn_bytes(sound)
        first, second = record_offsets(dyn)

        def patched(data, at, value):
            out = bytearray(data)
            struct.pack_into("<I", out, at, value)
            return bytes(out)
        # The third record's counts run past the end of the reader's first window (128 KB),
        # so that reading them moves the window before its file name is checked.
        far = dyn_bytes([r("m.c", "f%d" % i, blocks=[1] * 10920) for i in range(4)], strings="inline")
        third = record_offsets(far)[2]
        self.assertTrue(third + 32 < 128 << 10 < third + 32 + 4 * 10920, third)
        db_path = self.database({"a.dyn": sound})
        with open(db_path, "rb") as f:
            db = f.read()
        return [
            ("name length past the end", struct.pack("<II", DYN_MAGIC, 99) + b"pgopti.dpi\0", 8,
             "the database name runs past the end of the file"),
            ("block counts cut short", dyn_bytes(sound[:1], strings="inline")[:8 + 32 + 6],
             8, "the record does not fit"),
            ("block count too large", patched(dyn, first + 20, 0xFFFFFFFF), first,
             "the record does not fit"),
            ("second record's file name past the end", patched(dyn, second + 28, 1 << 20), second,
             "the record does not fit"),
            ("file name past the end where the window moves", patched(far, third + 28, 1 << 24),
             third, "the record does not fit"),
            ("next past the end", patched(dyn, first + 4, 1 << 24), first + 4,
             "the next-record link points past the end of the file"),
            ("next back to the first", patched(dyn, second + 4, first), second + 4,
             "the next-record link leads back to offset %d, a record already read" % first),
            ("part of a record header", patched(dyn + b"\x01\x00\x00\x00" + bytes(8), second + 4,
                                                len(dyn)), len(dyn),
             "the record's header runs past the end of the file"),
            ("part of a signature", patched(dyn + b"\x01\x00", second + 4, len(dyn)), len(dyn),
             "fewer than 4 bytes left for a record's signature"),
            ("neither kind", b"\x01\x02\x03\x04rest", 0, "magic number 67305985: neither"),
            ("too short for a magic number", b"\x01\xdc", 0, "too short for a magic number"),
            ("database cut short", db[:-4], 80, "record length 48 runs past the end of the file"),
            ("database record length", patched(db, 16, 6), 16, "record length 6 does not fit"),
            ("database with bytes after it", db + b"\0\0\0\0", len(db), "4 bytes after the last record"),
        ]

    def test_check_names_the_offset_and_reads_the_others(self):
        sound = self.write("sound.dyn", [r("a.c", "f")])
        for what, data, offset, message in self.damaged():
            with self.subTest(what):
                bad = self.raw("bad.file", data)
                out, err = self.show("--check", sound, bad, sound, status=1)
                prefix = "%s: offset %d: " % (self.at(bad), offset)
                self.assertTrue(out.startswith(prefix) and out.count("\n") == 1, out)
                if message:
                    self.assertIn(message, out)
                self.assertEqual(err, "")

    def test_sound_files_check_silently(self):
        db = self.database({"a.dyn": [r("a.c", "f")]})
        dyn = self.write("b.dyn", [r("a.c", "f", signature=SIG_FIRST_ARCH | SIG_WIDE | SIG_DEBUG),
                                   r("b.c", "g", signature=SIG_WIDE)])
        self.assertEqual(self.show("--check", db, dyn), ("", ""))

    def test_damage_and_missing_files_do_not_stop_the_others(self):
        good = self.write("good.dyn", [r("a.c", "f", blocks=[4])])
        bad = self.raw("bad.dyn", dyn_bytes([r("a.c", "f", blocks=[1] * 8)], strings="inline")[:50])
        missing = self.path("missing.dyn")
        out, err = self.show(missing, bad, good, status=1)
        self.assertIn("%s: .dyn file" % self.at(good), out)
        lines = err.splitlines()
        self.assertEqual(len(lines), 2, err)
        self.assertTrue(lines[0].startswith("dynshow: %s: " % self.at(missing)), err)
        self.assertTrue(lines[1].startswith("dynshow: %s: offset 8: " % self.at(bad)), err)
        # A directory opens as a stream on some systems and fails only when read.
        folder = self.path("folder")
        os.makedirs(folder)
        out, _ = self.show("--check", missing, good, folder, status=1)
        self.assertEqual([line.split(": ")[0] for line in out.splitlines()],
                         [self.at(missing), self.at(folder)])

        doc, _ = self.document("--routines", missing, bad, good, status=1)
        paths = [x["path"] for x in doc["files"]]
        self.assertEqual(paths, [self.at(missing), self.at(bad), self.at(good)])
        self.assertIn("message", doc["files"][0]["error"])
        self.assertNotIn("offset", doc["files"][0]["error"])
        self.assertEqual((doc["files"][1]["error"]["offset"], doc["files"][1]["routine_list"]), (8, []))
        self.assertNotIn("error", doc["files"][2])


class OverlapTest(ShowTestCase):

    PROFILE = [r("a.c", "main", blocks=[10, 20, 0]), r("b.c", "f", blocks=[3]),
               r("a.c", "g", blocks=[7, 1])]

    def overlap(self, base, test):
        doc, err = self.document("--overlap", base, test)
        self.assertEqual(err, "")
        return doc

    def test_with_itself_and_a_scaled_copy(self):
        base = self.write("base.dyn", self.PROFILE)
        scaled = self.write("scaled.dyn", [
            Routine(x.file, x.entries, [3 * c for c in x.blocks], signature=x.signature)
            for x in self.PROFILE])
        db = self.database({"a.dyn": self.PROFILE})
        for test in (base, scaled, db):
            with self.subTest(test=os.path.basename(test)):
                doc = self.overlap(base, test)
                self.assertEqual(doc["overlap"], 1)
                self.assertEqual([(x["file"], x["name"], x["overlap"]) for x in doc["routines"]],
                                 [("a.c", "g", 1), ("a.c", "main", 1), ("b.c", "f", 1)])
                self.assertEqual((doc["only_base"], doc["only_test"]), ([], []))
        out, _ = self.show("--overlap", base, scaled)
        self.assertEqual(out, "overlap of %s and %s: 1.000000\n"
                         "  routines in both: 3, only in the base: 0, only in the test: 0\n"
                         "  per routine (overlap, file, name):\n"
                         "    1.000000  a.c  g\n    1.000000  a.c  main\n    1.000000  b.c  f\n"
                         % (self.at(base), self.at(scaled)))

    def test_disjoint_profiles(self):
        base = self.write("base.dyn", self.PROFILE)
        test = self.write("test.dyn", [r("c.c", "h", blocks=[5]), r("a.c", "main2", blocks=[1])])
        doc = self.overlap(base, test)
        self.assertEqual((doc["overlap"], doc["routines"]), (0, []))
        self.assertEqual(doc["only_base"], [{"file": "a.c", "name": "g"}, {"file": "a.c", "name": "main"},
                                            {"file": "b.c", "name": "f"}])
        self.assertEqual(doc["only_test"], [{"file": "a.c", "name": "main2"}, {"file": "c.c", "name": "h"}])

    def test_partly_alike(self):
        # Base total 40, test total 20: shares 1/4, 1/4, 1/2 against 1/2, 1/2, 0.
        base = self.write("base.dyn", [r("a.c", "f", blocks=[10, 10]), r("b.c", "g", blocks=[20])])
        test = self.write("test.dyn", [r("a.c", "f", blocks=[10, 10]), r("b.c", "g", blocks=[0]),
                                       r("c.c", "new", blocks=[0])])
        doc = self.overlap(base, test)
        self.assertAlmostEqual(doc["overlap"], 0.5, places=12)
        self.assertEqual([x["overlap"] for x in doc["routines"]], [1, 0])
        self.assertEqual(doc["only_test"], [{"file": "c.c", "name": "new"}])

    def test_a_damaged_side_is_an_error(self):
        base = self.write("base.dyn", self.PROFILE)
        bad = self.raw("bad.dyn", b"\x01\xdc\x00\x00")
        out, err = self.show("--overlap", base, bad, status=1)
        self.assertEqual(out, "")
        self.assertTrue(err.startswith("dynshow: %s: offset 4: " % self.at(bad)), err)
