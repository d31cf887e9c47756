"""End-to-end tests of the profile merger dynfold: .dyn sets to database bytes, dump text,
freshness, messages and exit statuses, run as a user runs the program."""
import os
import random
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import unittest

import harness
from dynfile import (DEFAULT_DPI, DYN_MAGIC, SIG_DEBUG, SIG_FIRST_ARCH, SIG_WIDE, Routine,
                     dyn_bytes, expected_record, f32_sum, read_dpi, read_dpi_file,
                     record_offsets, routine_key, same_records, write_dyn)

# A user's own settings must not leak into the runs.
for _name in ("PROF_DIR", "PROF_DPI", "PROF_MERGE_DEBUG", "PROF_NO_CLOBBER", "PROF_MERGE_THREADS"):
    os.environ.pop(_name, None)

SEP = "\\" if harness.WINDOWS else "/"
USAGE = "Usage: %s -ta|-tb -ilp32|-lp64|-ilp64 [-prof_dir <>] [-prof_dpi <>]\n"
CORRUPT_HEADER = "ERROR: corrupt .dyn file.\n"
CORRUPT = "ERROR: corrupt .dyn file\n"
SIG_WARNING = "WARNING: Signatures do not match\n"
DEBUG_ERROR = "ERROR: Both files or neither file must have debug\n"

_prog = []


def prog_name():
    """The name dynfold gives itself in messages: argv[0] as its run time delivers it."""
    if not _prog:
        result = harness.run("dynfold")
        m = re.match(r"Usage: (.*) -ta\|-tb ", text(result.stderr))
        assert m, "no usage line from dynfold without arguments: %r" % result.stderr
        _prog.append(m.group(1))
    return _prog[0]


def text(data):
    out = data.decode("latin-1")
    # The Windows run time writes its text-mode streams with CR LF line ends.
    return out.replace("\r\n", "\n") if harness.WINDOWS else out


def r(file, name, blocks=(1,), others=(), signature=SIG_FIRST_ARCH, block=0, **kw):
    """A one-entry routine; with SIG_FIRST_ARCH the stored name gets the character that
    the reader drops ("_" here)."""
    stored = ("_" + name) if signature & SIG_FIRST_ARCH else name
    return Routine(file=file, entries=[(stored, block)], blocks=list(blocks), others=list(others),
                   signature=signature, **kw)


class MergerTestCase(harness.TempDirTestCase):
    """A profile directory per test and helpers to run dynfold on it."""

    def setUp(self):
        super().setUp()
        self.prof = self.path("prof")
        os.makedirs(self.prof)
        self.dir = harness.host_path(self.prof)

    def dyn(self, name, routines, **kw):
        return write_dyn(os.path.join(self.prof, name), routines, **kw)

    def fresh(self):
        """Empties the profile directory between the cases of one test."""
        for name in os.listdir(self.prof):
            os.remove(os.path.join(self.prof, name))

    def raw(self, name, data):
        with open(os.path.join(self.prof, name), "wb") as f:
            f.write(data)

    def at(self, name):
        """The path dynfold builds for `name` inside the profile directory."""
        return self.dir + SEP + name

    def merging(self, *names):
        return "".join("%s: merging dynamic file:\t%s\n" % (prog_name(), self.at(n)) for n in names)

    def snapshot(self):
        """The regular files of the profile directory: name -> (bytes, time in ns)."""
        files = {}
        for name in os.listdir(self.prof):
            path = os.path.join(self.prof, name)
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    files[name] = (f.read(), os.stat(path).st_mtime_ns)
        return files

    def restore(self, files):
        for name in os.listdir(self.prof):
            path = os.path.join(self.prof, name)
            if os.path.isfile(path) and not os.path.islink(path):
                os.remove(path)
        for name, (data, mtime) in files.items():
            path = os.path.join(self.prof, name)
            with open(path, "wb") as f:
                f.write(data)
            os.utime(path, ns=(mtime, mtime))

    def merge(self, args=("-ta", "-ilp32"), env=None, with_dir=True, **kw):
        """Runs dynfold with PROF_MERGE_THREADS=3, puts the directory back as it was,
        runs it again with 1, and checks that both runs gave the same status, output
        and files; returns the single-threaded run. A caller that sets the variable
        gets one run."""
        full = list(args) + (["-prof_dir", self.dir] if with_dir else [])
        if env and "PROF_MERGE_THREADS" in env:
            result = harness.run("dynfold", full, env=env, **kw)
        else:
            before = self.snapshot()
            threaded = harness.run("dynfold", full, env=dict(env or {}, PROF_MERGE_THREADS="3"), **kw)
            after = {name: data for name, (data, _) in self.snapshot().items()}
            self.restore(before)
            result = harness.run("dynfold", full, env=dict(env or {}, PROF_MERGE_THREADS="1"), **kw)
            self.assertEqual((threaded.returncode, text(threaded.stderr)), (result.returncode, text(result.stderr)),
                             "three threads and one give different runs")
            self.assertEqual(after, {name: data for name, (data, _) in self.snapshot().items()},
                             "three threads and one leave different files")
        self.assertEqual(result.stdout, b"", "dynfold writes nothing to standard output")
        result.err = text(result.stderr)
        return result

    def db_path(self, name=DEFAULT_DPI):
        return os.path.join(self.prof, name)

    def db(self, name=DEFAULT_DPI):
        return read_dpi_file(self.db_path(name))

    def assertRun(self, result, status, stderr):
        self.assertEqual((result.returncode, result.err), (status, stderr))

    def assertNoDatabase(self, name=DEFAULT_DPI):
        self.assertFalse(os.path.exists(self.db_path(name)), "a database was written")

    def leftovers(self):
        return sorted(n for n in os.listdir(self.prof) if not n.endswith(".dyn"))


class CommandLineTest(MergerTestCase):

    def setUp(self):
        super().setUp()
        self.dyn("a.dyn", [r("a.c", "f")])

    def test_refused_shapes_print_usage(self):
        d = self.dir
        cases = [
            [],
            ["-ta"],
            ["-ilp32", "-ta"],
            ["-TA", "-ilp32"],
            ["-ta", "-ILP32"],
            ["-tc", "-ilp32"],
            ["-ta", "-lp32"],
            ["-ta", "-ilp32", "-x"],
            ["-ta", "-ilp32", "-prof_dir"],
            ["-ta", "-ilp32", "-prof_dir", d, "-prof_dpi"],
            ["-ta", "-ilp32", "-prof_dir", d, "-x", "n"],
            ["-ta", "-ilp32", "-prof_dir", d, "-prof_dir", d],
            ["-ta", "-ilp32", "-prof_dpi"],
            ["-ta", "-ilp32", "-prof_dpi", DEFAULT_DPI, "x"],
            ["-ta", "-ilp32", "-prof_dpi", DEFAULT_DPI, "-prof_dir", d],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = harness.run("dynfold", args, cwd=self.prof)
                self.assertEqual((result.returncode, text(result.stderr), result.stdout),
                                 (1, USAGE % prog_name(), b""))
                self.assertNoDatabase()

    def test_accepted_shapes(self):
        d = self.dir
        cases = [
            (["-ta", "-ilp32"], True),
            (["-ta", "-ilp32", "-prof_dir", d], False),
            (["-ta", "-ilp32", "-prof_dpi", DEFAULT_DPI], True),
            (["-ta", "-ilp32", "-prof_dir", d, "-prof_dpi", DEFAULT_DPI], False),
            # After -prof_dir and -prof_dpi nothing more is examined.
            (["-ta", "-ilp32", "-prof_dir", d, "-prof_dpi", DEFAULT_DPI, "junk", "-x"], False),
        ]
        for args, in_cwd in cases:
            with self.subTest(args=args):
                if os.path.exists(self.db_path()):
                    os.remove(self.db_path())
                result = harness.run("dynfold", args, cwd=self.prof)
                where = "." if in_cwd else d
                self.assertEqual((result.returncode, text(result.stderr)),
                                 (0, "%s: merging dynamic file:\t%s\n" % (prog_name(), where + SEP + "a.dyn")))
                self.assertTrue(same_records(self.db()[1], [expected_record(r("a.c", "f"))]))

    def test_options_set_the_expected_signature(self):
        # Each record differs from the options' word in one bit; only bits 4 to 7 are
        # left out of the check.
        cases = [
            (["-ta", "-ilp32"], 0x1),
            (["-tb", "-ilp32"], 0x0),
            (["-ta", "-lp64"], 0x7),
            (["-tb", "-lp64"], 0x6),
            (["-ta", "-ilp64"], 0xF),
            (["-tb", "-ilp64"], 0xE),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                routines, warn = [], []
                for k, bit in enumerate([0, 0x1, 0x2, 0x10, 0x20, 0x40, 0x80, 0x4, 0x8, 0x100, 0x80000000]):
                    sig = expected ^ bit
                    if not sig & (SIG_FIRST_ARCH | SIG_WIDE):
                        continue  # that layout has no room for its file-name offset
                    routines.append(r("f%d.c" % k, "g", signature=sig))
                    warn.append(bit not in (0, 0x10, 0x20, 0x40, 0x80))
                self.fresh()
                self.dyn("a.dyn", routines)
                result = self.merge(args)
                self.assertRun(result, 0, self.merging("a.dyn") + SIG_WARNING * sum(warn))
                self.assertTrue(same_records(self.db()[1],
                                             sorted((expected_record(x) for x in routines), key=routine_key)))

    @unittest.skipIf(harness.WINDOWS, "the run time decides argv[0] under the emulator")
    def test_usage_names_the_program_as_invoked(self):
        for argv0 in ["dynfold", "/some/where/My Merger", harness.binary("dynfold")]:
            with self.subTest(argv0=argv0):
                result = subprocess.run([argv0, "-ta"], executable=harness.binary("dynfold"),
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                self.assertEqual((result.returncode, result.stderr.decode()), (1, USAGE % argv0))


class EnvironmentTest(MergerTestCase):

    def test_prof_dir_beats_the_option(self):
        os.makedirs(self.path("other"))
        self.dyn("a.dyn", [r("a.c", "f")])
        result = harness.run("dynfold", ["-ta", "-ilp32", "-prof_dir", harness.host_path(self.path("other"))],
                             env={"PROF_DIR": self.dir})
        self.assertEqual((result.returncode, text(result.stderr)), (0, self.merging("a.dyn")))
        self.assertEqual(len(self.db()[1]), 1)
        self.assertEqual(os.listdir(self.path("other")), [])

    def test_prof_dpi_beats_the_option_and_must_match_the_files(self):
        self.dyn("a.dyn", [r("a.c", "f")], dpi_name="env.dpi")
        self.dyn("b.dyn", [r("b.c", "f")], dpi_name="opt.dpi")
        result = self.merge(["-ta", "-ilp32", "-prof_dir", self.dir, "-prof_dpi", "opt.dpi"], with_dir=False,
                            env={"PROF_DPI": "env.dpi"})
        self.assertRun(result, 0, self.merging("a.dyn", "b.dyn")
                       + "WARNING: %s prof_dpi difference.\n" % self.at("b.dyn"))
        files_opened, records = self.db("env.dpi")
        self.assertEqual((files_opened, [x.file for x in records]), (2, ["a.c"]))
        self.assertFalse(os.path.exists(self.db_path("opt.dpi")))

    def test_default_directory_is_the_current_one(self):
        self.dyn("a.dyn", [r("a.c", "f")])
        result = harness.run("dynfold", ["-ta", "-ilp32"], cwd=self.prof)
        self.assertEqual((result.returncode, text(result.stderr)),
                         (0, "%s: merging dynamic file:\t.%sa.dyn\n" % (prog_name(), SEP)))
        self.assertEqual(len(self.db()[1]), 1)

    def test_defined_but_empty_flags_count(self):
        self.dyn("a.dyn", [r("a.c", "f")])
        result = self.merge(env={"PROF_MERGE_DEBUG": ""})
        self.assertIn("BLACK:  a.c(f)\n", result.err)
        os.utime(self.db_path(), (1000, 1000))
        result = self.merge(env={"PROF_NO_CLOBBER": ""})
        self.assertIn("PROF_NO_CLOBBER is defined", result.err)


class ReaderTest(MergerTestCase):

    def merged(self, routines, args=("-ta", "-ilp32"), stderr=None, **kw):
        """Writes one file of `routines`, merges it and returns the database's records."""
        self.fresh()
        self.dyn("a.dyn", routines, **kw)
        result = self.merge(args)
        self.assertRun(result, 0, self.merging("a.dyn") + (stderr or ""))
        return self.db()[1]

    def test_every_record_layout(self):
        def full(sig, file):
            return Routine(file=file, entries=[("xmain", 3), ("yalt", 9)], blocks=[5, 0, 7, 1, 2],
                           others=[11, 12, 13], signature=sig,
                           lines=[(100 + i, 7 * i) for i in range(5)] if sig & SIG_DEBUG else None)
        cases = [
            (["-ta", "-ilp32"], [0x1, 0x11]),
            (["-ta", "-lp64"], [0x7, 0x17]),
            (["-tb", "-lp64"], [0x6, 0x16]),
            (["-ta", "-ilp64"], [0xF, 0x1F]),
        ]
        for args, sigs in cases:
            for strings in ("end", "inline"):
                with self.subTest(args=args, strings=strings):
                    routines = [full(sig, "s%d.c" % sig) for sig in sigs]
                    records = self.merged(routines, args, strings=strings)
                    expected = sorted((expected_record(x) for x in routines), key=routine_key)
                    self.assertTrue(same_records(records, expected), records)

    def test_layouts_mixed_in_one_file_follow_each_record(self):
        routines = [
            r("a.c", "first", blocks=[1, 2], signature=0x1),
            r("b.c", "wide", blocks=[3], others=[4], signature=0x3),
            r("c.c", "second", blocks=[5, 6, 7], signature=0x2),
            r("d.c", "debug", blocks=[8], signature=0x13, lines=[(42, 3)]),
            r("e.c", "plain", blocks=[9], signature=0x1),
        ]
        # 0x3 and 0x13 differ from -ta -ilp32 in SIG_WIDE, 0x2 in both low bits.
        records = self.merged(routines, stderr=SIG_WARNING * 3)
        self.assertTrue(same_records(records, [expected_record(x) for x in routines]))
        self.assertEqual([x.entries[0][0] for x in records], ["first", "wide", "second", "debug", "plain"])

    def test_names_and_strings(self):
        cases = [
            # (routine, file name and first entry name in the database)
            (Routine("a.c", [("xmain", 0)], signature=0x1), ("a.c", "main")),
            (Routine("a.c", [("xmain", 0)], signature=0x6), ("a.c", "xmain")),
            (Routine("x" * 600, [("y" * 700, 0)], signature=0x1), ("x" * 515, "y" * 514)),
            (Routine("x" * 515, [("_" + "y" * 515, 0)], signature=0x6), ("x" * 515, "_" + "y" * 514)),
            (Routine("line\nrest.c", [("_f\ng", 0)], signature=0x1), ("line\n", "f\n")),
            (Routine("h\xe9llo.c", [("_\xff", 0)], signature=0x1), ("h\xe9llo.c", "\xff")),
        ]
        for routine, (file, name) in cases:
            with self.subTest(file=file[:20], name=name[:20]):
                args = ["-tb", "-lp64"] if routine.signature == 0x6 else ["-ta", "-ilp32"]
                records = self.merged([routine], args)
                self.assertEqual([(x.file, x.entries[0][0]) for x in records], [(file, name)])

    def test_records_sharing_strings_get_their_own_copies(self):
        routines = [Routine("same.c", [("_f", 0), ("_g", 1)]), Routine("same.c", [("_g", 0), ("_f", 1)])]
        data = self.dyn("a.dyn", routines)
        # The pool holds each string once, so both records point at the same bytes.
        self.assertEqual(data.count(b"same.c\0"), 1)
        self.assertRun(self.merge(), 0, self.merging("a.dyn"))
        records = self.db()[1]
        self.assertEqual([(x.file, x.entries) for x in records],
                         [("same.c", [("f", 0), ("g", 1)]), ("same.c", [("g", 0), ("f", 1)])])

    def test_counts_become_single_precision(self):
        blocks = [0, 1, 2 ** 24, 2 ** 24 + 1, 2 ** 24 + 3, 123456789, 0xFFFFFFFF]
        records = self.merged([r("a.c", "f", blocks=blocks, others=[0xFFFFFFFF, 7])])
        self.assertEqual(records[0].blocks,
                         [0.0, 1.0, 16777216.0, 16777216.0, 16777220.0, 123456792.0, 4294967296.0])
        self.assertEqual(records[0].others, [4294967296.0, 7.0])

    def test_database_name_in_the_file(self):
        cases = [
            # (stored name, N written, PROF_DPI, accepted)
            (None, None, None, True),
            (None, None, "other.dpi", False),
            ("pgopti.dpi", None, None, True),       # N = 11, the NUL included
            ("PGOPTI.DPI", None, None, False),
            ("pgopti.dp", None, None, False),
            ("other.dpi", None, "other.dpi", True),
        ]
        for stored, n, dpi, accepted in cases:
            with self.subTest(stored=stored, dpi=dpi):
                self.fresh()
                self.dyn("a.dyn", [r("a.c", "f")], dpi_name=stored, name_length=n)
                env = {"PROF_DPI": dpi} if dpi else None
                result = self.merge(env=env)
                warning = "" if accepted else "WARNING: %s prof_dpi difference.\n" % self.at("a.dyn")
                self.assertRun(result, 0, self.merging("a.dyn") + warning)
                files_opened, records = self.db(dpi or DEFAULT_DPI)
                self.assertEqual((files_opened, len(records)), (1, 1 if accepted else 0))

    def test_file_without_records_counts(self):
        self.raw("a.dyn", struct.pack("<II", DYN_MAGIC, 0))
        self.raw("b.dyn", struct.pack("<II", DYN_MAGIC, 11) + b"pgopti.dpi\0")
        self.raw("c.dyn", struct.pack("<II", 12345, 0) + b"anything")
        self.dyn("d.dyn", [r("a.c", "f")])
        result = self.merge()
        self.assertRun(result, 0, self.merging("a.dyn", "b.dyn", "c.dyn")
                       + "WARNING: %s has bad magic number.\n" % self.at("c.dyn") + self.merging("d.dyn"))
        self.assertEqual(self.db()[0], 4)

    def test_shapes_we_accept_beyond_the_sound_ones(self):
        one = [r("a.c", "f", blocks=[2])]
        pool_end = dyn_bytes(one)
        # N = 10 holding "pgopti.dpi" with no room for its NUL.
        no_nul = bytearray(dyn_bytes(one, dpi_name="pgopti.dp"))
        no_nul[8 + 9] = ord("i")
        no_nul = bytes(no_nul)
        # Without SIG_FIRST_ARCH and SIG_WIDE the file-name offset is the word after the
        # 32-byte header, which is also the first block count.
        second_short = bytearray(struct.pack("<II", DYN_MAGIC, 0)
                                 + struct.pack("<8I", 0x0, 0, 0, 0, 0, 1, 1, 0)
                                 + struct.pack("<III", 0, 0, 3) + b"s.c\0")
        struct.pack_into("<II", second_short, 8 + 32, len(second_short) - 4, len(second_short) - 4)
        cases = [
            ("stored name without its NUL", no_nul, None,
             [("a.c", [("f", 0)], [2.0])]),
            ("last string runs into the end", pool_end[:-1], None, [("a.c", [("f", 0)], [2.0])]),
            ("empty entry name", dyn_bytes([Routine("a.c", [("", 4)], [1])]), None, [("a.c", [("", 4)], [1.0])]),
            ("short second-architecture header", bytes(second_short), ["-tb", "-ilp32"],
             [("s.c", [("s.c", 3)], [float(len(second_short) - 4)])]),
        ]
        for what, data, args, expected in cases:
            with self.subTest(what):
                self.fresh()
                self.raw("a.dyn", data)
                self.assertRun(self.merge(args or ["-ta", "-ilp32"]), 0, self.merging("a.dyn"))
                self.assertEqual([(x.file, x.entries, x.blocks) for x in self.db()[1]], expected)

    def test_next_may_end_at_the_end_of_the_file(self):
        routines = [r("a.c", "f"), r("b.c", "g")]
        data = bytearray(dyn_bytes(routines, strings="inline"))
        second = record_offsets(bytes(data))[1]
        struct.pack_into("<I", data, second + 4, len(data))
        self.raw("a.dyn", bytes(data))
        self.assertRun(self.merge(), 0, self.merging("a.dyn"))
        self.assertEqual([x.file for x in self.db()[1]], ["a.c", "b.c"])

    def test_next_may_jump_over_gaps(self):
        # Records need not follow each other: the chain may jump forward past junk.
        routines = [r("a.c", "f"), r("b.c", "g")]
        data = bytearray(dyn_bytes(routines))
        first, second = record_offsets(bytes(data))
        moved = bytes(data[second:second + routines[1].size()])
        data[second:second + routines[1].size()] = b"\xee" * len(moved)
        struct.pack_into("<I", data, first + 4, len(data) + 8)
        data += b"\xee" * 8 + moved
        self.raw("a.dyn", bytes(data))
        self.assertRun(self.merge(), 0, self.merging("a.dyn"))
        self.assertEqual([x.file for x in self.db()[1]], ["a.c", "b.c"])


def _patched(routines, offset_of, value, **kw):
    """The .dyn bytes of `routines` with the 32-bit word at offset_of(data, records) replaced."""
    data = bytearray(dyn_bytes(routines, **kw))
    struct.pack_into("<I", data, offset_of(bytes(data), record_offsets(bytes(data))), value)
    return bytes(data)


class DamagedFileTest(MergerTestCase):
    """Damaged and hostile files end the run with status 1 and write nothing, not even
    the records of the sound files read before."""

    def check(self, data, message):
        self.fresh()
        self.dyn("a.dyn", [r("sound_a.c", "f")])
        self.raw("b.dyn", data)
        self.dyn("c.dyn", [r("sound_c.c", "f")])
        with open(self.db_path(), "wb") as f:
            f.write(b"old database")
        os.utime(self.db_path(), (1000, 1000))
        result = self.merge()
        self.assertRun(result, 1, "WARNING: Existing %s will be overwritten.\n" % self.at(DEFAULT_DPI)
                       + self.merging("a.dyn", "b.dyn") + message)
        with open(self.db_path(), "rb") as f:
            self.assertEqual(f.read(), b"old database")
        self.assertEqual(self.leftovers(), [DEFAULT_DPI])

    def test_damaged_file_header(self):
        good = dyn_bytes([r("a.c", "f")], dpi_name=DEFAULT_DPI)
        cases = {
            "empty file": b"",
            "short magic": struct.pack("<I", DYN_MAGIC)[:3],
            "no name length": struct.pack("<I", DYN_MAGIC),
            "short name length": struct.pack("<I", DYN_MAGIC) + b"\0\0",
            "name cut short": good[:14],
            "name length past the end": struct.pack("<II", DYN_MAGIC, 0xFFFFFFFF) + b"pgopti.dpi\0",
            "part of a signature after the name": good[:19] + b"\x01\x00",
        }
        for what, data in cases.items():
            with self.subTest(what):
                self.check(data, CORRUPT_HEADER)

    def test_damaged_record(self):
        # The second record is wide, so its header is followed by the signature warning.
        sound = [r("a.c", "f", blocks=[1, 2, 3], others=[4, 5]),
                 Routine("b.c", [("_g", 0), ("_h", 1)], blocks=[1], signature=0x13)]
        field = lambda k: (lambda data, recs: recs[0] + k)          # a word of the first header
        wide_field = lambda k: (lambda data, recs: recs[1] + k)     # ... of the second (wide)
        name_offset = lambda data, recs: recs[0] + 32 + 4 * 3 + 4 * 2
        wide_names = lambda data, recs: recs[1] + 40 + 4 * 1
        cases = {
            "header cut short": dyn_bytes(sound[:1])[:8 + 20],
            "wide header cut short": dyn_bytes(sound[1:], strings="inline")[:8 + 36],
            "block counts cut short": dyn_bytes(sound[:1], strings="inline")[:8 + 32 + 6],
            "line/column pairs cut short": (dyn_bytes(sound[1:], strings="inline")[:8 + 40 + 4 + 16 + 8 + 4],
                                            SIG_WARNING),
            "entry count 0xFFFFFFFF": _patched(sound, field(16), 0xFFFFFFFF),
            "block count 0xFFFFFFFF": _patched(sound, field(20), 0xFFFFFFFF),
            "other count 0xFFFFFFFF": _patched(sound, field(24), 0xFFFFFFFF),
            "wide block count 0xFFFFFFFF": (_patched(sound, wide_field(20), 0xFFFFFFFF), SIG_WARNING),
            # 4 * 0x40000001 wraps to 4 in 32 bits; 12 * 0x15555556 wraps to 8.
            "block count wrapping": _patched(sound, field(20), 0x40000001),
            "entry count wrapping": _patched(sound, field(16), 0x15555556),
            "arrays past the end of the file": _patched(sound, field(20), 1000),
            "file name past the end": _patched(sound, field(28), 0x7FFFFFF0),
            "file name at the end": _patched(sound, field(28), len(dyn_bytes(sound))),
            "entry name past the end": _patched(sound, name_offset, 0xFFFFFFFF),
            "wide entry name past the end": (_patched(sound, wide_names, 1 << 20), SIG_WARNING),
            "next past the end": _patched(sound, field(4), 1 << 24),
            "next to itself": _patched(sound, field(4), 8),
            "next back to the first": (_patched(sound, wide_field(4), 8), SIG_WARNING),
            # A routine is keyed by its first entry name: a record without one is refused.
            "record without entries": dyn_bytes([Routine("a.c", [], blocks=[1])]),
        }
        for what, data in cases.items():
            with self.subTest(what):
                data, warning = data if isinstance(data, tuple) else (data, "")
                self.check(data, warning + CORRUPT)

    def test_records_before_the_damage_are_merged_first(self):
        # Warnings of the records before the damage come out, then the error.
        sound = [r("x.c", "f", signature=0x101), r("y.c", "g")]
        data = _patched(sound, lambda d, recs: recs[1] + 20, 0xFFFFFFFF)
        self.check(data, SIG_WARNING + CORRUPT)


class MergeTest(MergerTestCase):

    def test_counts_add_in_single_precision(self):
        self.dyn("a.dyn", [r("a.c", "f", blocks=[3, 2 ** 24, 1], others=[1, 10])])
        self.dyn("b.dyn", [r("a.c", "f", blocks=[4, 1, 2 ** 31], others=[2, 20])])
        self.dyn("c.dyn", [r("a.c", "f", blocks=[0, 1, 2 ** 31], others=[3, 0xFFFFFFFF])])
        self.assertRun(self.merge(), 0, self.merging("a.dyn", "b.dyn", "c.dyn"))
        files_opened, records = self.db()
        self.assertEqual(files_opened, 3)
        self.assertEqual(records[0].blocks, [7.0, 16777216.0, f32_sum(1, 2 ** 31, 2 ** 31)])
        self.assertEqual(records[0].others, [6.0, f32_sum(10, 20, 0xFFFFFFFF)])

    def test_mismatches(self):
        base = dict(file="m.c", entries=[("_f", 1), ("_g", 2)], blocks=[1, 2], others=[3], signature=0x1)

        def rec(**change):
            fields = dict(base)
            fields.update(change)
            return Routine(**fields)

        w = lambda what: "WARNING: %s mismatch: m.c(f)\n" % what
        cases = [
            ("signature", rec(signature=0x101), SIG_WARNING + w("signature"), [2, 4], [6]),
            ("flag bits", rec(signature=0x81), w("signature"), [2, 4], [6]),
            ("entry count", rec(entries=[("_f", 1), ("_g", 2), ("_h", 3)]),
             "2 != 3\n" + w("entry count"), [2, 4], [6]),
            ("block count", rec(blocks=[10, 20, 30]), "2 != 3\n" + w("block count"), [11, 22], [6]),
            ("other count", rec(others=[5, 6]), "1 != 2\n" + w("other count"), [2, 4], [8]),
            ("entry name", rec(entries=[("_f", 1), ("_x", 2)]), w("entry name"), [2, 4], [6]),
            ("entry block", rec(entries=[("_f", 1), ("_g", 5)]), w("entry block number"), [2, 4], [6]),
            ("everything", rec(signature=0x201, entries=[("_f", 4), ("_y", 5), ("_z", 6)],
                               blocks=[1, 1, 1], others=[1, 1]),
             SIG_WARNING + w("signature") + "2 != 3\n" + w("entry count") + "2 != 3\n" + w("block count")
             + "1 != 2\n" + w("other count") + w("entry block number") + w("entry name")
             + w("entry block number"), [2, 3], [4]),
        ]
        for what, incoming, stderr, blocks, others in cases:
            with self.subTest(what):
                self.fresh()
                self.dyn("a.dyn", [rec()])
                self.dyn("b.dyn", [incoming])
                self.assertRun(self.merge(), 0, self.merging("a.dyn", "b.dyn") + stderr)
                files_opened, records = self.db()
                self.assertEqual(len(records), 1)
                # The stored record keeps all but its sums.
                self.assertTrue(same_records(records, [expected_record(rec(), blocks=blocks, others=others)]))

    def test_fewer_counts_in_the_incoming_record(self):
        self.dyn("a.dyn", [Routine("m.c", [("_f", 1), ("_g", 2)], blocks=[1, 2, 3], others=[4, 5])])
        self.dyn("b.dyn", [Routine("m.c", [("_f", 1)], blocks=[10], others=[])])
        w = lambda what: "WARNING: %s mismatch: m.c(f)\n" % what
        result = self.merge()
        # What stands in for the missing elements is ours to choose; the messages and
        # the sums of the common elements are not.
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.err.startswith(self.merging("a.dyn", "b.dyn") + "2 != 1\n" + w("entry count")
                                              + "3 != 1\n" + w("block count") + "2 != 0\n" + w("other count")),
                        result.err)
        record = self.db()[1][0]
        self.assertEqual((record.blocks[0], len(record.blocks), len(record.others)), (11.0, 3, 2))
        self.assertEqual(record.entries, [("f", 1), ("g", 2)])

    def test_debug_must_be_on_both_or_neither(self):
        for first, second in [(0x1, 0x11), (0x11, 0x1)]:
            with self.subTest(first=first):
                with open(self.db_path(), "wb") as f:
                    f.write(b"old")
                os.utime(self.db_path(), (1000, 1000))
                self.dyn("a.dyn", [r("x.c", "f", signature=first)])
                self.dyn("b.dyn", [r("y.c", "g"), r("x.c", "f", signature=second), r("z.c", "h")])
                result = self.merge()
                self.assertRun(result, 1, "WARNING: Existing %s will be overwritten.\n" % self.at(DEFAULT_DPI)
                               + self.merging("a.dyn", "b.dyn")
                               + "WARNING: signature mismatch: x.c(f)\n" + DEBUG_ERROR)
                with open(self.db_path(), "rb") as f:
                    self.assertEqual(f.read(), b"old")

    def test_first_record_read_is_kept(self):
        # Files are read in ascending byte order of their names: "B.dyn" before "a.dyn".
        self.dyn("a.dyn", [Routine("k.c", [("_f", 9)], blocks=[1], signature=0x11, lines=[(9, 9)])])
        self.dyn("B.dyn", [Routine("k.c", [("_f", 4)], blocks=[2], signature=0x11, lines=[(4, 4)])])
        result = self.merge()
        self.assertRun(result, 0, self.merging("B.dyn", "a.dyn") + "WARNING: entry block number mismatch: k.c(f)\n")
        record = self.db()[1][0]
        self.assertEqual((record.entries, record.lines, record.blocks), ([("f", 4)], [(4, 4)], [3.0]))

    def test_routines_are_keyed_by_file_and_first_entry(self):
        self.dyn("a.dyn", [r("z.c", "f"), r("a.c", "f"), r("a.c", "g"), r("a.c", "F"),
                           r("a.c", "\xe9"), r("A.c", "f"), r("a.c", "ff")])
        self.dyn("b.dyn", [r("a.c", "g", blocks=[5]), Routine("a.c", [("_f", 0), ("_other", 0)], [1])])
        result = self.merge()
        self.assertRun(result, 0, self.merging("a.dyn", "b.dyn") + "1 != 2\nWARNING: entry count mismatch: a.c(f)\n")
        files_opened, records = self.db()
        self.assertEqual([routine_key(x) for x in records],
                         [b"A.c(f)", b"a.c(F)", b"a.c(f)", b"a.c(ff)", b"a.c(g)", b"a.c(\xe9)", b"z.c(f)"])
        self.assertEqual([x.blocks for x in records], [[1.0], [1.0], [2.0], [1.0], [6.0], [1.0], [1.0]])


    def test_pieces_that_join_to_one_key_are_one_routine(self):
        # Whatever the threads, "x(y" with "z" and "x" with "y(z" meet as "x(y(z)"; so do
        # pieces whose first names are eight bytes or longer.
        self.dyn("a.dyn", [r("x(y", "z"), r("x", "y(z"), r("f(abcd", "efgh(ijklmnop"),
                           r("f", "abcd(efgh(ijklmnop")])
        result = self.merge()
        self.assertRun(result, 0, self.merging("a.dyn") + "WARNING: entry name mismatch: x(y(z)\n"
                       + "WARNING: entry name mismatch: f(abcd(efgh(ijklmnop)\n")
        self.assertEqual([routine_key(x) for x in self.db()[1]], [b"f(abcd(efgh(ijklmnop)", b"x(y(z)"])


class DumpTest(MergerTestCase):

    DEBUG = {"PROF_MERGE_DEBUG": "1"}

    def dump(self, stderr, names):
        prefix = self.merging(*names)
        self.assertTrue(stderr.startswith(prefix), stderr)
        return stderr[len(prefix):]

    def test_empty_table(self):
        self.raw("a.dyn", b"not a profile")
        result = self.merge(env=self.DEBUG)
        self.assertRun(result, 0, self.merging("a.dyn") + "WARNING: %s has bad magic number.\n" % self.at("a.dyn")
                       + "BLACK: nil\n\n\n")
        self.assertEqual(self.db(), (1, []))

    def test_one_routine(self):
        self.dyn("a.dyn", [Routine("a.c", [("xmain", 7), ("yalt", 12)], blocks=[1, 2, 3, 4, 5], others=[],
                                   signature=0x1)])
        result = self.merge(env=self.DEBUG)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.dump(result.err, ["a.dyn"]), "".join([
            "BLACK:  a.c(main)\n",
            "  ----------------\n",
            "  FILE:         a.c\n",
            "  SIGNATURE:    1\n",
            "  ENTRIES:      2\n",
            "      (   7) main\n",
            "      (  12) alt\n",
            "\n",
            "  BLOCKS:       5\n",
            "         0(1.000000)       1(2.000000)       2(3.000000)       3(4.000000)\n",
            "         4(5.000000)\n",
            "\n",
            "  OTHER:        0\n",
            "  ----------------\n",
            "\n",
            "  BLACK: nil\n",
            "  BLACK: nil\n",
            "\n\n"]))

    def test_full_lines_leave_their_indentation(self):
        # Lists of exactly four values: the indentation after the last full line stays.
        self.dyn("a.dyn", [Routine("d.c", [("_f", 0)], blocks=[1, 2, 3, 4], others=[0xFFFFFFFF, 6, 7, 8],
                                   signature=0xF1, lines=[(10, 1), (11, 22), (123456, 3), (0, 4)])])
        result = self.merge(env=self.DEBUG)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.dump(result.err, ["a.dyn"]), "".join([
            "BLACK:  d.c(f)\n",
            "  ----------------\n",
            "  FILE:         d.c\n",
            "  SIGNATURE:    f1\n",
            "  ENTRIES:      1\n",
            "      (   0) f\n",
            "\n",
            "  BLOCKS:       4\n",
            "         0(1.000000)       1(2.000000)       2(3.000000)       3(4.000000)\n",
            "  \n",
            "  OTHER:        4\n",
            "         0(4294967296.000000)       1(6.000000)       2(7.000000)       3(8.000000)\n",
            "  \n",
            "  LINE/COLUMN INFO:        4\n",
            "      0(    10/     1)    1(    11/    22)    2(123456/     3)    3(     0/     4)\n",
            "    ----------------\n",
            "\n",
            "  BLACK: nil\n",
            "  BLACK: nil\n",
            "\n\n"]))

    def test_short_lists(self):
        # No blocks, one other counter and debug information without blocks.
        self.dyn("a.dyn", [Routine("e.c", [("_f", 0)], blocks=[], others=[0], signature=0x11, lines=[]),
                           Routine("e.c", [("_g", 0)], blocks=[3], others=[1, 2, 3, 4], signature=0x1)])
        result = self.merge(env=self.DEBUG)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.dump(result.err, ["a.dyn"]), "".join([
            "BLACK:  e.c(f)\n",
            "  ----------------\n",
            "  FILE:         e.c\n",
            "  SIGNATURE:    11\n",
            "  ENTRIES:      1\n",
            "      (   0) f\n",
            "\n",
            "  BLOCKS:       0\n",
            "  \n",
            "  OTHER:        1\n",
            "         0(0.000000)\n",
            "\n",
            "  LINE/COLUMN INFO:        0\n",
            "  ----------------\n",
            "\n",
            "  BLACK: nil\n",
            "  RED:    e.c(g)\n",
            "    ----------------\n",
            "    FILE:         e.c\n",
            "    SIGNATURE:    1\n",
            "    ENTRIES:      1\n",
            "        (   0) g\n",
            "\n",
            "    BLOCKS:       1\n",
            "           0(3.000000)\n",
            "\n",
            "    OTHER:        4\n",
            "           0(1.000000)       1(2.000000)       2(3.000000)       3(4.000000)\n",
            "        ----------------\n",
            "\n",
            "    BLACK: nil\n",
            "    BLACK: nil\n",
            "\n\n"]))

    def test_a_short_line_column_list_and_signed_entry_blocks(self):
        self.dyn("a.dyn", [Routine("e.c", [("_f", 0xFFFFFFFF)], blocks=[1, 2], others=[], signature=0x11,
                                   lines=[(10, 1), (20, 2)])])
        result = self.merge(env=self.DEBUG)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.dump(result.err, ["a.dyn"]), "".join([
            "BLACK:  e.c(f)\n",
            "  ----------------\n",
            "  FILE:         e.c\n",
            "  SIGNATURE:    11\n",
            "  ENTRIES:      1\n",
            "      (  -1) f\n",
            "\n",
            "  BLOCKS:       2\n",
            "         0(1.000000)       1(2.000000)\n",
            "\n",
            "  OTHER:        0\n",
            "\n",
            "  LINE/COLUMN INFO:        2\n",
            "      0(    10/     1)    1(    20/     2)\n",
            "  ----------------\n",
            "\n",
            "  BLACK: nil\n",
            "  BLACK: nil\n",
            "\n\n"]))

    def shape(self, dump):
        """(depth, colour, key) of every node line of a dump, in the order printed."""
        nodes = []
        for line in dump.split("\n"):
            m = re.match(r"^((?:  )*)(BLACK:  |RED:    )(.*)$", line)
            if m:
                nodes.append((len(m.group(1)) // 2, m.group(2).split(":")[0], m.group(3)))
        return nodes

    def test_tree_shape_after_ascending_insertions(self):
        cases = [
            ("abc", [(0, "BLACK", "b"), (1, "RED", "a"), (1, "RED", "c")]),
            ("abcdefg", [(0, "BLACK", "b"), (1, "BLACK", "a"), (1, "RED", "d"), (2, "BLACK", "c"),
                         (2, "BLACK", "f"), (3, "RED", "e"), (3, "RED", "g")]),
            # Descending, and a zig-zag that needs the double rotation.
            ("cba", [(0, "BLACK", "b"), (1, "RED", "a"), (1, "RED", "c")]),
            ("acb", [(0, "BLACK", "b"), (1, "RED", "a"), (1, "RED", "c")]),
            ("cab", [(0, "BLACK", "b"), (1, "RED", "a"), (1, "RED", "c")]),
        ]
        for order, expected in cases:
            with self.subTest(order=order):
                self.fresh()
                self.dyn("a.dyn", [r(c + ".c", "f") for c in order])
                result = self.merge(env=self.DEBUG)
                self.assertEqual(result.returncode, 0)
                dump = self.dump(result.err, ["a.dyn"])
                self.assertEqual(self.shape(dump), [(d, c, k + ".c(f)") for d, c, k in expected])
                # Every absent child has its own line: n nodes have n + 1 of them.
                self.assertEqual(dump.count("BLACK: nil\n"), len(order) + 1)
                self.assertTrue(dump.endswith("BLACK: nil\n\n\n"))

    def test_dump_changes_nothing_in_the_database(self):
        self.dyn("a.dyn", [r("a.c", "f", blocks=[1, 2]), r("b.c", "g", signature=0x11)])
        self.dyn("b.dyn", [r("a.c", "f", blocks=[3, 4]), r("c.c", "h")])
        self.assertEqual(self.merge().returncode, 0)
        with open(self.db_path(), "rb") as f:
            plain = f.read()
        os.remove(self.db_path())
        self.assertEqual(self.merge(env=self.DEBUG).returncode, 0)
        with open(self.db_path(), "rb") as f:
            self.assertEqual(f.read(), plain)


class RunTest(MergerTestCase):

    def no_files(self):
        return "%s: no .dyn files to merge.\n" % prog_name()

    def test_nothing_to_merge(self):
        os.makedirs(os.path.join(self.prof, "sub.dyn.d"))
        self.raw("x.dyn.bak", b"")
        self.raw("dyn", b"")
        if not harness.WINDOWS:
            self.raw("upper.DYN", b"")
        cases = [("no matching name", self.dir), ("missing directory", harness.host_path(self.path("nowhere")))]
        for what, directory in cases:
            with self.subTest(what):
                result = self.merge(["-ta", "-ilp32", "-prof_dir", directory], with_dir=False)
                self.assertRun(result, 0, self.no_files())
                self.assertNoDatabase()

    def test_no_files_left_with_a_database(self):
        with open(self.db_path(), "wb") as f:
            f.write(b"old")
        self.assertRun(self.merge(), 0, self.no_files())
        with open(self.db_path(), "rb") as f:
            self.assertEqual(f.read(), b"old")

    def test_files_in_ascending_byte_order(self):
        names = ["b.dyn", "a.dyn", "B.dyn", "a_.dyn", "a.b.dyn", "~.dyn", "0.dyn"]
        for n in names:
            self.dyn(n, [r(n + ".c", "f")])
        self.raw("upper.DYN", dyn_bytes([r("upper.c", "f")]))
        taken = sorted(names + (["upper.DYN"] if harness.WINDOWS else []), key=lambda s: s.encode())
        result = self.merge()
        self.assertRun(result, 0, self.merging(*taken))
        self.assertEqual(self.db()[0], len(taken))

    def test_a_matching_directory_is_reported_and_skipped(self):
        self.dyn("a.dyn", [r("a.c", "f")])
        os.makedirs(os.path.join(self.prof, "b.dyn"))
        self.dyn("c.dyn", [r("c.c", "f")])
        result = self.merge()
        self.assertEqual(result.returncode, 0)
        lines = result.err.splitlines(True)
        self.assertEqual(lines[:2], self.merging("a.dyn", "b.dyn").splitlines(True))
        self.assertTrue(lines[2].startswith(self.at("b.dyn") + ": ") and len(lines[2]) > len(self.at("b.dyn")) + 3,
                        lines[2])
        self.assertEqual(lines[3:], self.merging("c.dyn").splitlines(True))
        files_opened, records = self.db()
        self.assertEqual((files_opened, [x.file for x in records]), (2, ["a.c", "c.c"]))

    def test_freshness(self):
        def prepare(db_time, dyn_times):
            for n in os.listdir(self.prof):
                os.remove(os.path.join(self.prof, n))
            with open(self.db_path(), "wb") as f:
                f.write(b"old database")
            os.utime(self.db_path(), (db_time, db_time))
            for k, t in enumerate(dyn_times):
                name = "%d.dyn" % k
                self.dyn(name, [r("f%d.c" % k, "g")])
                os.utime(os.path.join(self.prof, name), (t, t))

        overwrite = "WARNING: Existing %s will be overwritten.\n" % self.at(DEFAULT_DPI)
        refused = ("WARNING: file %s already exists and PROF_NO_CLOBBER is defined.  Merge not done.\n"
                   % self.at(DEFAULT_DPI))
        t = 1700000000
        cases = [
            # (what, database time, .dyn times, PROF_NO_CLOBBER, merged, stderr before the merge lines)
            ("same time is not newer", t, [t, t], False, False, ""),
            ("older files", t, [t - 100, t - 1], False, False, ""),
            ("one newer file merges all", t, [t - 100, t + 1, t - 5], False, True, overwrite),
            ("no clobber", t, [t - 100, t + 1], True, False, refused),
            ("no clobber, up to date", t, [t, t - 1], True, False, ""),
        ]
        for what, db_time, dyn_times, no_clobber, merged, stderr in cases:
            with self.subTest(what):
                prepare(db_time, dyn_times)
                env = {"PROF_NO_CLOBBER": "1"} if no_clobber else None
                result = self.merge(env=env)
                names = ["%d.dyn" % k for k in range(len(dyn_times))]
                self.assertRun(result, 0, stderr + (self.merging(*names) if merged else ""))
                with open(self.db_path(), "rb") as f:
                    data = f.read()
                if merged:
                    self.assertEqual([x.file for x in read_dpi(data)[1]], ["f%d.c" % k for k in range(len(names))])
                else:
                    self.assertEqual(data, b"old database")
                    self.assertEqual(int(os.stat(self.db_path()).st_mtime), db_time)

    def test_no_clobber_without_a_database_merges(self):
        self.dyn("a.dyn", [r("a.c", "f")])
        self.assertRun(self.merge(env={"PROF_NO_CLOBBER": "yes"}), 0, self.merging("a.dyn"))
        self.assertEqual(len(self.db()[1]), 1)

    def test_all_files_skipped_still_replaces_the_database(self):
        with open(self.db_path(), "wb") as f:
            f.write(b"old database")
        os.utime(self.db_path(), (1000, 1000))
        self.raw("a.dyn", b"\0\0\0\0\0\0\0\0")
        self.dyn("b.dyn", [r("a.c", "f")], dpi_name="elsewhere.dpi")
        result = self.merge()
        self.assertRun(result, 0, "WARNING: Existing %s will be overwritten.\n" % self.at(DEFAULT_DPI)
                       + self.merging("a.dyn") + "WARNING: %s has bad magic number.\n" % self.at("a.dyn")
                       + self.merging("b.dyn") + "WARNING: %s prof_dpi difference.\n" % self.at("b.dyn"))
        with open(self.db_path(), "rb") as f:
            self.assertEqual(f.read(), struct.pack("<III", 56331, 2, 0))

    @unittest.skipIf(harness.WINDOWS, "a backslash separates names on Windows")
    def test_backslash_is_an_ordinary_character(self):
        name = "odd\\name.dpi"
        self.dyn("a.dyn", [r("a.c", "f")], dpi_name=name)
        result = self.merge(env={"PROF_DPI": name})
        self.assertRun(result, 0, self.merging("a.dyn"))
        self.assertEqual(len(self.db(name)[1]), 1)
        self.assertEqual(self.leftovers(), [name])


class SpecialPathTest(MergerTestCase):
    """Empty directory names, file times within one second, and paths that are not
    regular files."""

    def test_an_empty_directory_name_is_the_current_directory(self):
        self.dyn("a.dyn", [r("a.c", "f")])
        for what, args, env in [("PROF_DIR", ["-ta", "-ilp32"], {"PROF_DIR": ""}),
                                ("-prof_dir", ["-ta", "-ilp32", "-prof_dir", ""], None)]:
            with self.subTest(what):
                if os.path.exists(self.db_path()):
                    os.remove(self.db_path())
                result = self.merge(args, env=env, with_dir=False, cwd=self.prof)
                self.assertRun(result, 0, "%s: merging dynamic file:\ta.dyn\n" % prog_name())
                self.assertEqual([x.file for x in self.db()[1]], ["a.c"])
                self.assertEqual(self.leftovers(), [DEFAULT_DPI])

    def test_a_file_past_2_gib_is_read_like_a_small_one(self):
        # A 32-bit ftell cannot tell such a size; the records before the padding still merge.
        self.dyn("a.dyn", [r("a.c", "f")])
        with open(os.path.join(self.prof, "a.dyn"), "r+b") as f:
            f.truncate((2 << 30) + 4096)  # sparse: no disk is used
        result = self.merge(env={"PROF_MERGE_THREADS": "1"})
        self.assertRun(result, 0, self.merging("a.dyn"))
        self.assertEqual([x.file for x in self.db()[1]], ["a.c"])

    def test_a_file_newer_within_the_same_second_is_merged(self):
        t = 1700000000 * 10**9
        for what, offset, merged in [("a microsecond later", 1000, True), ("the same time", 0, False)]:
            with self.subTest(what):
                self.fresh()
                with open(self.db_path(), "wb") as f:
                    f.write(b"old database")
                os.utime(self.db_path(), ns=(t, t))
                self.dyn("a.dyn", [r("a.c", "f")])
                os.utime(os.path.join(self.prof, "a.dyn"), ns=(t + offset, t + offset))
                result = self.merge()
                overwrite = "WARNING: Existing %s will be overwritten.\n" % self.at(DEFAULT_DPI)
                self.assertRun(result, 0, overwrite + self.merging("a.dyn") if merged else "")
                self.assertEqual(self.db_path() and os.path.getsize(self.db_path()) != len(b"old database"), merged)

    @unittest.skipIf(harness.WINDOWS, "FIFOs are a POSIX file type")
    def test_fifos_are_refused_without_waiting(self):
        self.dyn("a.dyn", [r("a.c", "f")])
        os.mkfifo(os.path.join(self.prof, "b.dyn"))
        result = self.merge(timeout=20)
        self.assertRun(result, 0, self.merging("a.dyn", "b.dyn") + "%s: not a regular file\n" % self.at("b.dyn"))
        self.assertEqual(self.db()[0], 1)

        self.fresh()
        self.dyn("a.dyn", [r("a.c", "f")])
        os.mkfifo(self.db_path())
        result = self.merge(timeout=20)
        self.assertRun(result, 1, "ERROR: %s is not a regular file\n" % self.at(DEFAULT_DPI))
        self.assertEqual(self.leftovers(), [DEFAULT_DPI])

    def test_a_directory_at_the_database_path_is_an_error(self):
        self.dyn("a.dyn", [r("a.c", "f")])
        os.makedirs(self.db_path())
        result = self.merge()
        self.assertRun(result, 1, "ERROR: %s is not a regular file\n" % self.at(DEFAULT_DPI))
        self.assertEqual(os.listdir(self.db_path()), [])


class HelpTest(MergerTestCase):

    def test_help_and_version_answer_on_standard_output(self):
        result = harness.run("dynfold", ["--help"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertTrue(text(result.stdout).startswith(USAGE % prog_name()), result.stdout)
        self.assertIn("PROF_MERGE_THREADS", text(result.stdout))
        result = harness.run("dynfold", ["--version"])
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertRegex(text(result.stdout), r"^dynfold \(ostrel-tools\) \d+\.\d+\.\d+\n$")


class ThreadsTest(MergerTestCase):
    """PROF_MERGE_THREADS, and runs on many threads that give the single-threaded run."""

    def test_thread_counts_that_are_no_positive_number(self):
        self.dyn("a.dyn", [r("a.c", "f")])
        for value in ["0", "-2", "x", "", "3x", " 2", "+2", "1025", "99999999999999999999"]:
            with self.subTest(value=value):
                result = self.merge(env={"PROF_MERGE_THREADS": value})
                self.assertRun(result, 1, 'ERROR: PROF_MERGE_THREADS must be a number from 1 to 1024, not "%s"\n'
                               % value)
                self.assertNoDatabase()
        for value in ["1", "16", "0016"]:
            with self.subTest(value=value):
                self.assertRun(self.merge(env={"PROF_MERGE_THREADS": value}), 0, self.merging("a.dyn"))
                os.remove(self.db_path())

    def random_directory(self, rng, ending):
        """Dozens of files over thousands of routines: count and name mismatches,
        signature differences, debug records, skipped files, and an ending ("ok",
        "corrupt" or "debug") that decides how the run stops."""
        files = ["src/m%d.c" % k for k in range(40)]
        universe = []
        for k in range(3000):
            debug = rng.random() < 0.05
            blocks = rng.randrange(0, 12)
            routine = r(rng.choice(files), "r%d" % k, blocks=[0] * blocks, others=[0] * rng.randrange(0, 3),
                        signature=SIG_FIRST_ARCH | (SIG_DEBUG if debug else 0))
            if rng.random() < 0.2:
                routine.entries.append(("_r%d_alt" % k, rng.randrange(0, 5)))
            universe.append(routine)
        count = rng.randrange(24, 40)
        for n in range(count):
            records = []
            for base in universe:
                if rng.random() < 0.25:
                    continue
                rec = Routine(file=base.file, entries=list(base.entries), blocks=[rng.randrange(0, 1 << 26)
                              for _ in base.blocks], others=[rng.randrange(0, 1000) for _ in base.others],
                              signature=base.signature)
                roll = rng.random()
                if roll < 0.01:
                    rec.blocks.append(5)
                elif roll < 0.02 and rec.blocks:
                    rec.blocks.pop()
                elif roll < 0.03:
                    rec.entries = [rec.entries[0], ("_other", 1)]
                elif roll < 0.04:
                    rec.signature |= 0x100
                elif roll < 0.045:
                    rec.entries = [(rec.entries[0][0], 7)] + rec.entries[1:]
                if rec.signature & SIG_DEBUG:
                    rec.lines = [(rng.randrange(1, 900), rng.randrange(1, 80)) for _ in rec.blocks]
                records.append(rec)
            rng.shuffle(records[: len(records) // 10])
            self.dyn("f%02d.dyn" % n, records, dpi_name=DEFAULT_DPI if n % 3 else None,
                     strings="inline" if n % 2 else "end")
        self.raw("bad.dyn", b"\x02\xdc\0\0" + b"\0" * 40)
        self.dyn("other.dyn", [universe[0]], dpi_name="other.dpi")
        os.makedirs(os.path.join(self.prof, "dir.dyn"))
        if ending == "corrupt":
            data = dyn_bytes(universe[:200], dpi_name=DEFAULT_DPI, strings="inline")
            self.raw("f%02d_cut.dyn" % (count // 2), data[: len(data) * 2 // 3])
        elif ending == "debug":
            flipped = universe[count % 100]
            self.dyn("f%02d_debug.dyn" % (count // 2),
                     universe[:50] + [Routine(file=flipped.file, entries=flipped.entries, blocks=flipped.blocks,
                                              signature=flipped.signature ^ SIG_DEBUG,
                                              lines=[(1, 1)] * len(flipped.blocks))] + universe[50:80])

    def test_many_threads_give_the_single_threaded_run(self):
        for seed, ending in [(1, "ok"), (2, "corrupt"), (3, "debug"), (4, "ok")]:
            with self.subTest(seed=seed, ending=ending):
                shutil.rmtree(self.prof)
                os.makedirs(self.prof)
                self.random_directory(random.Random(seed), ending)
                before = self.snapshot()
                runs = {}
                for threads in ["1", "2", "5", "16"]:
                    self.restore(before)
                    result = self.merge(env={"PROF_MERGE_THREADS": threads, "PROF_MERGE_DEBUG": "1"})
                    database = self.snapshot().get(DEFAULT_DPI, (None,))[0]
                    runs[threads] = (result.returncode, result.err, database)
                status, err, database = runs["1"]
                self.assertEqual(status, {"ok": 0, "corrupt": 1, "debug": 1}[ending])
                self.assertEqual(database is not None, ending == "ok")
                self.assertIn("mismatch", err)
                if ending == "ok":
                    self.assertIn("RED:", err)
                for threads, run in runs.items():
                    self.assertTrue(run == runs["1"], "%s threads differ from one" % threads)


    def test_a_file_read_in_parts_stops_where_one_thread_stops(self):
        """Files long enough to be read in parts by several threads, with warnings in
        every part and the end of the run (a damaged record, a debug mismatch) in one
        part before others: every thread count stops at the same record, with the same
        messages."""
        routines = [r("m%d.c" % (k % 9), "f%d" % k, blocks=[k, 1]) for k in range(6000)]
        later = [Routine(file=x.file, entries=list(x.entries), blocks=[3, 4], others=x.others,
                         signature=x.signature | (0x100 if k % 1500 == 7 or k == 5500 else 0))
                 for k, x in enumerate(routines)]
        later[2000].blocks.append(9)
        flipped = later[2800]
        debug = later[:2800] + [Routine(file=flipped.file, entries=flipped.entries, blocks=flipped.blocks,
                                        signature=flipped.signature | SIG_DEBUG, lines=[(1, 1)] * 2)] + later[2801:]
        damaged = bytearray(dyn_bytes(later, dpi_name=DEFAULT_DPI, strings="inline"))
        struct.pack_into("<I", damaged, record_offsets(damaged)[2500] + 20, 0x7FFFFFFF)
        for ending, last in [("ok", later), ("corrupt", damaged), ("debug", debug)]:
            with self.subTest(ending=ending):
                self.fresh()
                self.dyn("a.dyn", routines, dpi_name=DEFAULT_DPI)
                if ending == "corrupt":
                    self.raw("b.dyn", bytes(damaged))
                else:
                    self.dyn("b.dyn", last, dpi_name=DEFAULT_DPI, strings="inline")
                self.dyn("c.dyn", routines[:10], dpi_name=DEFAULT_DPI)
                before = self.snapshot()
                runs = {}
                for threads in ["1", "5", "16"]:
                    self.restore(before)
                    result = self.merge(env={"PROF_MERGE_THREADS": threads})
                    runs[threads] = (result.returncode, result.err, self.snapshot().get(DEFAULT_DPI, (None,))[0])
                status, err, database = runs["1"]
                self.assertEqual(status, 0 if ending == "ok" else 1)
                self.assertEqual(err.count(SIG_WARNING), {"ok": 5, "corrupt": 2, "debug": 2}[ending])
                self.assertIn("block count mismatch", err)
                self.assertEqual(err.endswith(self.merging("c.dyn")), ending == "ok")
                for threads, run in runs.items():
                    self.assertTrue(run == runs["1"], "%s threads differ from one" % threads)

class MemoryLimitTest(MergerTestCase):
    """Memory that runs out, in the table, the reader or a thread of the parallel merge,
    ends the run with the out-of-memory error and status 1 after the messages of the
    files before, never an abort."""

    def test_exhausted_memory_is_an_error(self):
        if harness.WINDOWS:
            raise unittest.SkipTest("the address-space limit is set with prlimit on native programs")
        marker = os.path.join(harness.BUILD, "faultinject.txt")
        if os.path.isfile(marker) and "sanitizer" in open(marker).read():
            raise unittest.SkipTest("a sanitizer reserves more address space than the limits allow")
        # b.dyn holds a 16 MB record: under these limits the whole file, its copy for the
        # merging threads, the node or a thread's stack finds no room.
        self.dyn("a.dyn", [r("a.c", "f")])
        self.dyn("b.dyn", [r("a.c", "f", blocks=(2,)), r("b.c", "g", blocks=[0] * (4 << 20))])
        self.dyn("c.dyn", [r("a.c", "f")])
        ran_out = set()
        for megabytes in (24, 32, 40):
            for threads in ("1", "3"):
                with self.subTest(megabytes=megabytes, threads=threads):
                    if os.path.exists(self.db_path()):
                        os.remove(self.db_path())
                    result = subprocess.run(["prlimit", "--as=%d" % (megabytes << 20), harness.binary("dynfold"),
                                             "-ta", "-ilp32", "-prof_dir", self.dir],
                                            env=dict(os.environ, PROF_MERGE_THREADS=threads),
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                    self.assertIn(result.returncode, (0, 1), text(result.stderr))
                    if result.returncode == 1:
                        ran_out.add(threads)
                        self.assertEqual(text(result.stderr), self.merging("a.dyn", "b.dyn") + "ERROR: out of memory\n")
                        self.assertNoDatabase()
        self.assertEqual(ran_out, {"1", "3"}, "the limits are too wide to exhaust the memory")

    def native_only(self):
        if harness.WINDOWS:
            raise unittest.SkipTest("memory is limited and measured on native programs")
        marker = os.path.join(harness.BUILD, "faultinject.txt")
        if os.path.isfile(marker) and "sanitizer" in open(marker).read():
            raise unittest.SkipTest("a sanitizer reserves more address space than the limits allow")

    def peak_kb(self, threads, limit_mb=None):
        """Runs dynfold on the directory with `threads` threads (under an address-space
        limit when given); returns its status, messages, database, peak resident memory
        and peak address space in KB. A process of its own waits for it and watches its
        address space while it runs."""
        if os.path.exists(self.db_path()):
            os.remove(self.db_path())
        cmd = [harness.binary("dynfold"), "-ta", "-ilp32", "-prof_dir", self.dir]
        if limit_mb:
            cmd = ["prlimit", "--as=%d" % (limit_mb << 20)] + cmd
        waiter = ("import resource, subprocess, sys, time\n"
                  "p = subprocess.Popen(sys.argv[1:], stderr=subprocess.PIPE)\n"
                  "vm = 0\n"
                  "while p.poll() is None:\n"
                  "    try:\n"
                  "        for line in open('/proc/%d/status' % p.pid):\n"
                  "            if line.startswith('VmPeak:'): vm = max(vm, int(line.split()[1]))\n"
                  "    except OSError: pass\n"
                  "    time.sleep(0.001)\n"
                  "err = p.stderr.read()\n"
                  "sys.stdout.write('%d %d %d\\n' % (p.wait(), resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss, vm))\n"
                  "sys.stdout.write(err.decode('latin-1'))\n")
        out = subprocess.run([sys.executable, "-c", waiter] + cmd, env=dict(os.environ, PROF_MERGE_THREADS=threads),
                             stdout=subprocess.PIPE, timeout=120).stdout.decode("latin-1")
        first, _, messages = out.partition("\n")
        status, peak, address_space = (int(x) for x in first.split())
        database = open(self.db_path(), "rb").read() if os.path.exists(self.db_path()) else None
        return status, messages, database, peak, address_space

    def training_runs(self, files, routines):
        """Files of one program's training runs, strings beside their records."""
        rng = random.Random(5)
        universe = [r("src/m%d.c" % (k % 50), "f%d" % k, blocks=[0] * rng.randrange(5, 40),
                      others=[0] * rng.randrange(0, 4)) for k in range(routines)]
        for n in range(files):
            records = []
            for base in universe:
                if rng.random() < 0.85:
                    records.append(Routine(file=base.file, entries=base.entries, others=base.others,
                                           blocks=[rng.randrange(0, 1000) for _ in base.blocks]))
            self.dyn("run%d.dyn" % n, records, dpi_name=DEFAULT_DPI, strings="inline")

    def test_threads_cost_little_memory_each(self):
        """Memory does not grow with the thread count: many threads asked for on one small
        file cost about what one thread costs."""
        self.native_only()
        self.dyn("a.dyn", [r("a.c", "f")])
        status, messages, database, one, _ = self.peak_kb("1")
        self.assertEqual((status, messages), (0, self.merging("a.dyn")))
        for threads in ("256", "1024"):
            with self.subTest(threads=threads):
                got = self.peak_kb(threads, limit_mb=4096)
                self.assertEqual(got[:3], (status, messages, database))
                self.assertLess(got[3], one + 16 * 1024, "%s threads: %d KB, one: %d KB" % (threads, got[3], one))

    def test_several_threads_fit_where_one_thread_fits(self):
        """Threads reserve little address space of their own (their stacks), none for
        their allocations: a merge that fits on one thread fits on sixteen, with the
        same database."""
        self.native_only()
        self.training_runs(4, 16000)
        status, messages, database, _, one = self.peak_kb("1")
        self.assertEqual(status, 0, messages)
        got = self.peak_kb("16")
        self.assertEqual(got[:3], (status, messages, database))
        allowance = 24 << 10  # KB per thread: an 8 MB stack and its share of the parts
        self.assertLess(got[4], one + 16 * allowance, "16 threads: %d KB, one: %d KB" % (got[4], one))
        limit_mb = (one + 16 * allowance) >> 10
        for attempt in range(3):
            with self.subTest(limit_mb=limit_mb, attempt=attempt):
                self.assertEqual(self.peak_kb("16", limit_mb=limit_mb)[:3], (status, messages, database))


class DatabaseTest(MergerTestCase):

    def test_records_in_key_order_with_their_strings(self):
        routines = [
            Routine("zz.c", [("_main", 1), ("_alt1", 2), ("_b", 3)], blocks=[1, 2, 3], others=[4, 5],
                    signature=0x1),
            Routine("ab.c", [("_fg", 0)], blocks=[6], signature=0x1),         # strings end on 4
            Routine("ab.c", [("_w", 0)], blocks=[1, 2, 3], signature=0x11,
                    lines=[(1, 2), (3, 4), (5, 0xFFFFFFFF)]),
            Routine("wide.c", [("_w", 7)], blocks=[9], others=[1], signature=0x1F),
        ]
        self.dyn("b.dyn", routines[:2], strings="inline")
        self.dyn("a.dyn", routines[2:])
        result = self.merge()
        self.assertRun(result, 0, self.merging("a.dyn") + SIG_WARNING + self.merging("b.dyn"))
        files_opened, records = self.db()
        self.assertEqual(files_opened, 2)
        self.assertTrue(same_records(records, sorted((expected_record(x) for x in routines), key=routine_key)))
        self.assertEqual([(x.offset, x.length) for x in records], [(12, 48), (60, 80), (140, 64), (204, 92)])

    def test_empty_table_gives_the_header_alone(self):
        self.raw("a.dyn", struct.pack("<II", DYN_MAGIC, 0))
        self.raw("b.dyn", struct.pack("<II", DYN_MAGIC, 0))
        self.assertRun(self.merge(), 0, self.merging("a.dyn", "b.dyn"))
        with open(self.db_path(), "rb") as f:
            self.assertEqual(f.read(), struct.pack("<III", 56331, 2, 0))


def _limit_file_size(size):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    return apply


class DatabaseFailureTest(MergerTestCase):
    """A database that cannot be written leaves the old one as it was, and says so."""

    def assertReported(self, result, dpi_path, prefix):
        self.assertEqual(result.returncode, 1, result.err)
        self.assertTrue(result.err.startswith(prefix), result.err)
        report = result.err[len(prefix):]
        self.assertTrue(report.startswith(dpi_path + ": ") and report.endswith("\n")
                        and report.count("\n") == 1 and len(report) > len(dpi_path) + 3, report)

    def test_write_fails_midway(self):
        old = dyn_bytes([r("old.c", "f")])
        with open(self.db_path(), "wb") as f:
            f.write(old)
        os.utime(self.db_path(), (1000, 1000))
        self.dyn("a.dyn", [r("f%d.c" % k, "g", blocks=range(50)) for k in range(100)])
        cmd = harness.command(harness.binary("dynfold"), ["-ta", "-ilp32", "-prof_dir", self.dir])
        # The file-size limit makes the database's writes fail past 4 KB with the old
        # database in place.
        proc = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              preexec_fn=_limit_file_size(4096))
        proc.err = text(proc.stderr)
        self.assertReported(proc, self.at(DEFAULT_DPI),
                            "WARNING: Existing %s will be overwritten.\n" % self.at(DEFAULT_DPI) + self.merging("a.dyn"))
        with open(self.db_path(), "rb") as f:
            self.assertEqual(f.read(), old)
        self.assertEqual(self.leftovers(), [DEFAULT_DPI])

    def test_database_cannot_be_created(self):
        name = "missing" + SEP + DEFAULT_DPI
        self.dyn("a.dyn", [r("a.c", "f")], dpi_name=name)
        result = self.merge(env={"PROF_DPI": name})
        self.assertReported(result, self.at(name), self.merging("a.dyn"))
        self.assertEqual(self.leftovers(), [])

    def test_success_leaves_no_temporary_file(self):
        with open(self.db_path(), "wb") as f:
            f.write(b"old")
        os.utime(self.db_path(), (1000, 1000))
        self.dyn("a.dyn", [r("a.c", "f")])
        self.assertEqual(self.merge().returncode, 0)
        self.assertEqual(self.leftovers(), [DEFAULT_DPI])
        self.assertEqual(len(self.db()[1]), 1)


class ShippedExampleTest(MergerTestCase):
    """The example that scripts/example.sh shows a newcomer still merges as described."""

    def test_example_profile(self):
        example = os.path.join(harness.SOURCE, "examples", "profile")
        names = sorted(n for n in os.listdir(example) if n.endswith(".dyn"))
        for n in names:
            with open(os.path.join(example, n), "rb") as f:
                self.raw(n, f.read())
        result = self.merge(env={"PROF_MERGE_DEBUG": "1"})
        self.assertEqual(result.returncode, 0, result.err)
        self.assertTrue(result.err.startswith(self.merging(*names)), result.err)
        warnings = [line for line in result.err.splitlines() if line.startswith("WARNING")]
        self.assertEqual(len(warnings), 1, warnings)
        self.assertRegex(warnings[0], r"^WARNING: block count mismatch: src/.*\.c\(\w+\)$")
        self.assertIn("LINE/COLUMN INFO:", result.err)
        files_opened, records = self.db()
        self.assertEqual((files_opened, len(records)), (3, 5))


if __name__ == "__main__":
    unittest.main()
