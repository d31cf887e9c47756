"""End-to-end tests of the profile readers on files far larger than what they hold: a
.dyn file of gigabytes (sparse) whose few records lie far apart, link backwards and keep
their strings at its end, and a database followed by gigabytes. dynfold and dynshow read
them in bounded memory and time."""
import os
import struct
import subprocess
import unittest

import harness
from dynfile import DEFAULT_DPI, DPI_MAGIC, DYN_MAGIC, SIG_FIRST_ARCH, read_dpi_file

for _name in ("PROF_DIR", "PROF_DPI", "PROF_MERGE_DEBUG", "PROF_NO_CLOBBER", "PROF_MERGE_THREADS"):
    os.environ.pop(_name, None)

GB = 1 << 30


def sparse_dyn(path, size, records, strings_at):
    """A .dyn file of `size` bytes, sparse, for "pgopti.dpi": `records` are (offset, next,
    name, count) of one-entry, one-block records of "a.c", written where they are; their
    strings go to `strings_at` and after."""
    with open(path, "wb") as f:
        f.truncate(size)
        name = DEFAULT_DPI.encode() + b"\0"
        f.write(struct.pack("<II", DYN_MAGIC, len(name)) + name)
        at = strings_at
        f.seek(at)
        f.write(b"a.c\0")
        file_offset, at = at, at + 4
        for offset, next_offset, routine, count in records:
            f.seek(at)
            f.write(b"_" + routine.encode() + b"\0")
            header = struct.pack("<IIIIIIII", SIG_FIRST_ARCH, next_offset, 0, 0, 1, 1, 0, file_offset)
            f.seek(offset)
            f.write(header + struct.pack("<III", count, at, 0))
            at += len(routine) + 2


class LimitTestCase(harness.TempDirTestCase):

    def setUp(self):
        super().setUp()
        self.prof = self.path("prof")
        os.makedirs(self.prof)
        self.dir = harness.host_path(self.prof)

    def run_limited(self, program, args, env=None, limit_mb=400, timeout=60):
        """Runs a tool under an address-space limit (natively; the Windows programs have
        their 32-bit space, far smaller than the files) and a time limit."""
        if harness.WINDOWS:
            return harness.run(program, args, env=env, timeout=timeout)
        marker = os.path.join(harness.BUILD, "faultinject.txt")
        sanitized = os.path.isfile(marker) and "sanitizer" in open(marker).read()
        cmd = [harness.binary(program)] + list(args)
        if not sanitized:
            cmd = ["prlimit", "--as=%d" % (limit_mb << 20)] + cmd
        return subprocess.run(cmd, env=dict(os.environ, **(env or {})), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=timeout)


class FarApartTest(LimitTestCase):

    def test_records_far_apart_with_strings_at_the_end(self):
        """Three records of a 3 GB file: the first links 2.9 GB ahead, that one back to
        1 GB; the strings lie at the end. Neither program holds the file."""
        size = 3 * GB
        records = [(19, 2900 * (1 << 20), "r0", 5), (2900 * (1 << 20), GB, "r1", 6), (GB, 0, "r2", 7)]
        path = os.path.join(self.prof, "a.dyn")
        sparse_dyn(path, size, records, size - 4096)
        for threads in ("1", "4"):
            with self.subTest(threads=threads):
                db = os.path.join(self.prof, DEFAULT_DPI)
                if os.path.exists(db):
                    os.remove(db)
                result = self.run_limited("dynfold", ["-ta", "-ilp32", "-prof_dir", self.dir],
                                          env={"PROF_MERGE_THREADS": threads})
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertNotIn(b"ERROR", result.stderr)
                files_opened, stored = read_dpi_file(db)
                self.assertEqual([(x.file, x.entries[0][0], x.blocks) for x in stored],
                                 [("a.c", "r0", [5.0]), ("a.c", "r1", [6.0]), ("a.c", "r2", [7.0])])
        result = self.run_limited("dynshow", ["--check", harness.host_path(path)])
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"", b""))


class TrailingBytesTest(LimitTestCase):

    def test_a_database_followed_by_20_gb(self):
        """The header says no record; 20 GB follow. The check names how many, at once."""
        path = os.path.join(self.prof, DEFAULT_DPI)
        with open(path, "wb") as f:
            f.write(struct.pack("<III", DPI_MAGIC, 1, 0))
            f.truncate(20 * GB)
        result = self.run_limited("dynshow", ["--check", harness.host_path(path)], timeout=30)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn(b"offset 12: %d bytes after the last record" % (20 * GB - 12),
                      result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
