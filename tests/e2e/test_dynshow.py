"""End-to-end tests of dynshow, the inspector of .dyn files and profile databases: every
record layout, databases written by the real dynfold, the JSON document, damaged files,
--check and --overlap, special files, exhausted memory and names on a terminal, run as
a user runs the program."""
import json
import os
import struct
import subprocess
import unittest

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


class SpecialFilesTest(ShowTestCase):
    """Only regular files are read: a FIFO or a device among the files is reported by
    name, never waited on or read without end, and the other files are still handled."""

    def specials(self):
        if harness.WINDOWS:
            # A FIFO of the host's file system, and the null device.
            fifo = self.path("stray.dyn")
            os.mkfifo(fifo)
            return [self.at(fifo), "NUL"]
        fifo = self.path("stray.dyn")
        os.mkfifo(fifo)
        return [fifo, "/dev/zero", "/dev/null"]

    def run_limited(self, args, status):
        """As show(), bounded in time: a hang fails the case instead of lasting."""
        host = [harness.host_path(a) if os.path.isabs(a) else a for a in args]
        result = harness.run("dynshow", host, timeout=30)
        self.assertEqual(result.returncode, status, (result.stdout, result.stderr))
        return text(result.stdout), text(result.stderr)

    def test_every_mode_reports_special_files_and_goes_on(self):
        sound = self.write("sound.dyn", [r("a.c", "f", blocks=[3])])
        for special in self.specials():
            with self.subTest(special=special):
                refused = "%s: not a regular file" % special
                out, err = self.run_limited(["--check", sound, special, sound], 1)
                self.assertEqual((out, err), (refused + "\n", ""))

                out, err = self.run_limited([sound, special, sound], 1)
                self.assertEqual(out.count(": .dyn file, "), 2, out)
                self.assertEqual(err, "dynshow: %s\n" % refused)

                result = harness.run("dynshow", ["--json", self.at(sound), special], timeout=30)
                self.assertEqual(result.returncode, 1)
                doc = json.loads(result.stdout.decode("utf-8"))
                self.assertEqual(doc["files"][1], {"path": special,
                                                   "error": {"message": "not a regular file"}})
                self.assertEqual(doc["files"][0]["records"], 1)

                out, err = self.run_limited(["--overlap", sound, special], 1)
                self.assertEqual((out, err), ("", "dynshow: %s\n" % refused))


@unittest.skipIf(harness.WINDOWS, "address-space limits of the native programs")
class MemoryLimitTest(ShowTestCase):
    """Under a limit on the address space dynshow either manages or reports "out of
    memory" for the file it was reading, with status 1, and goes on with the others; it
    never aborts. The files are sparse: their bytes cost no disk."""

    LIMIT = 300 << 20

    def setUp(self):
        super().setUp()
        if harness.sanitized():
            self.skipTest("a sanitizer's mappings exceed any useful limit")

    def sparse(self, name, entries=1, blocks=0):
        """One record of `entries` entries and `blocks` block counts, all zero: every name
        is the string at offset 0 (the magic number's bytes)."""
        path = self.path(name)
        with open(path, "wb") as f:
            f.write(struct.pack("<II", DYN_MAGIC, 0))
            f.write(struct.pack("<8I", SIG_FIRST_ARCH, 0, 0, 0, entries, blocks, 0, 0))
            f.truncate(8 + 32 + 4 * blocks + 8 * entries)
        return path

    def limited(self, *args):
        result = subprocess.run(["prlimit", "--as=%d" % self.LIMIT, harness.binary("dynshow")] + list(args),
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        return result.returncode, result.stdout, text(result.stderr)

    def test_a_record_of_six_million_entries(self):
        wide = self.sparse("wide.dyn", entries=6_000_000)
        sound = self.write("sound.dyn", [r("a.c", "f", blocks=[3])])
        # Checked and summed without copying the record: well within the limit.
        self.assertEqual(self.limited("--check", wide), (0, b"", ""))
        status, out, err = self.limited(wide)
        self.assertEqual((status, err), (0, ""))
        self.assertIn(b"  records:      1\n", out)
        # Its JSON listing does not fit: the file says so, the document stays whole.
        status, out, err = self.limited("--json", "--routines", wide, sound)
        self.assertEqual((status, err), (1, "dynshow: %s: offset 8: out of memory\n" % wide))
        doc = json.loads(out.decode("utf-8"))
        self.assertEqual(doc["files"][0], {
            "path": wide, "kind": "dyn", "size": os.path.getsize(wide),
            "database_name": "pgopti.dpi", "routine_list": [],
            "error": {"offset": 8, "message": "out of memory"}})
        self.assertEqual(len(doc["files"][1]["routine_list"]), 1)

    def test_an_overlap_side_too_large(self):
        long = self.sparse("long.dyn", blocks=40_000_000)
        sound = self.write("sound.dyn", [r("a.c", "f", blocks=[3])])
        for args in [(long, sound), (sound, long)]:
            with self.subTest(args=args):
                self.assertEqual(self.limited("--overlap", *args),
                                 (1, b"", "dynshow: %s: offset 8: out of memory\n" % long))


class CountValuesTest(ShowTestCase):
    """Counts a database cannot hold as dynfold writes it: JSON gives null for what it
    cannot hold, and --check reports a count below zero or not a number as damage."""

    def patched_database(self, offset, value, fmt="<f"):
        db = self.database({"a.dyn": [r("a.c", "f", blocks=[1, 2], others=[4])]})
        with open(db, "r+b") as f:
            f.seek(offset)
            f.write(struct.pack(fmt, value))
        return db

    def test_overlap_json_stays_valid(self):
        base = self.write("base.dyn", [r("a.c", "f", blocks=[1, 2])])
        for value in (float("nan"), float("inf"), -1.0):
            with self.subTest(value=value):
                db = self.patched_database(12 + 28, value)
                result = harness.run("dynshow", ["--json", "--overlap", self.at(base), self.at(db)])
                self.assertEqual(result.returncode, 0, result.stderr)
                doc = json.loads(result.stdout.decode("utf-8"))
                if value == -1.0:
                    self.assertIsInstance(doc["overlap"], float)
                else:
                    self.assertEqual((doc["overlap"], doc["routines"][0]["overlap"]), (None, None))
        out, _ = self.show("--overlap", base, self.patched_database(12 + 28, float("nan")))
        self.assertIn(": nan\n", out)

    def test_check_reports_counts_the_writer_cannot_write(self):
        # The record at 12: seven words, the block counts at 40 and 44, the other at 48.
        cases = [
            (40, float("nan"), "offset 40: block count is not a number"),
            (44, -2.5, "offset 44: block count -2.5 is below zero"),
            (48, float("-inf"), "offset 48: other count -inf is below zero"),
            (44, struct.unpack("<f", struct.pack("<I", 0xFFC00001))[0], "offset 44: block count is not a number"),
        ]
        for offset, value, message in cases:
            with self.subTest(message=message):
                db = self.patched_database(offset, value)
                out, err = self.show("--check", db, status=1)
                self.assertEqual((out, err), ("%s: %s\n" % (self.at(db), message), ""))
        # Infinity, negative zero and the largest value are counts it can hold.
        for value in (float("inf"), -0.0, 3.4028234e38):
            with self.subTest(value=value):
                self.assertEqual(self.show("--check", self.patched_database(40, value)), ("", ""))


class TerminalTest(ShowTestCase):
    """Names go to a terminal with their control bytes escaped, so that a name cannot set
    the window title, clear the screen or forge a line; a file or a pipe gets the bytes
    themselves. Natively and, where its console is a terminal, under the emulator."""

    FILE = b"t\x1b]0;owned\x07\x9b2J.c"
    NAME = b"_f\r\n"
    SHOWN_FILE = b"t\\033]0;owned\\a\\2332J.c"
    SHOWN_NAME = b"f\\r\\n"

    def test_names_are_escaped_on_a_terminal_only(self):
        path = self.write("a.dyn", [Routine(self.FILE, [(self.NAME, 0)], blocks=[7])])
        for args in ([], ["--routines"], ["--check"]):
            with self.subTest(args=args):
                status, shown = harness.run_on_terminal("dynshow", args + [self.at(path)])
                self.assertEqual(status, 0, shown)
                shown = harness.terminal_text(shown)
                for raw in (b"\x07", b"\x9b", b"\x1b]"):
                    self.assertNotIn(raw, shown)
                if args != ["--check"]:
                    self.assertIn(self.SHOWN_FILE, shown)
                    self.assertIn(self.SHOWN_NAME, shown)
        piped = harness.run("dynshow", [self.at(path)]).stdout
        self.assertIn(b"  " + self.FILE + b"  f\r", piped)

    def test_paths_in_messages_and_json_on_a_terminal(self):
        missing = self.path("gone\x1b[2J\x07.dyn")
        status, shown = harness.run_on_terminal("dynshow", ["--check", self.at(missing)])
        self.assertEqual(status, 1)
        self.assertIn(b"gone\\033[2J\\a.dyn: ", harness.terminal_text(shown))
        status, shown = harness.run_on_terminal("dynshow", [self.at(missing)])
        self.assertEqual(status, 1)
        self.assertIn(b"dynshow: " + harness.host_path(missing).encode().replace(b"\x1b", b"\\033")
                      .replace(b"\x07", b"\\a"), harness.terminal_text(shown))
        # JSON escapes every control character itself, C1 included.
        path = self.write("a.dyn", [Routine(self.FILE, [(self.NAME, 0)], blocks=[7])])
        status, shown = harness.run_on_terminal("dynshow", ["--json", "--routines", self.at(path)])
        self.assertEqual(status, 0)
        self.assertIn(b'"t\\u001b]0;owned\\u0007\\u009b2J.c"', harness.terminal_text(shown))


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
