"""The profile loop with the real tools: C files compiled by clang-22 -flto, linked by
ipodrive -qipo with ccback's -mIPOPT_prof_gen, run under Wine, their .dyn files merged
by dynfold and shown by dynshow, then built again with -mIPOPT_prof_use.

ccback is a Linux program. The Windows build runs this suite too, with the native
build's ipodrive and ccback (build the native preset first) and its own dynfold.exe and
dynshow.exe under its Wine: so both forms of the merger meet real profiles."""
import json
import os
import re
import shutil
import subprocess
import time
import unittest

import harness

CLANG = "clang-22"
OBJDUMP = "llvm-objdump-22"
TARGET = "--target=i686-pc-windows-msvc"
MINGW_LIB = "/usr/i686-w64-mingw32/lib"
KERNEL32 = os.path.join(MINGW_LIB, "libkernel32.a")
MSVCRT = os.path.join(MINGW_LIB, "libmsvcrt.a")
# mingw-w64's import libraries carry no safe exception handler tables.
LINK_OPTIONS = ["/ENTRY:start", "/SUBSYSTEM:CONSOLE", "/NODEFAULTLIB", "/SAFESEH:NO"]
GEN = "-qipo_opts=-mIPOPT_prof_gen"
USE = "-qipo_opts=-mIPOPT_prof_use"

# What the test programs share: the number their command line ends with, and output.
ARGS_H = r"""
__declspec(dllimport) char *__stdcall GetCommandLineA(void);
__declspec(dllimport) void *__stdcall GetStdHandle(unsigned long);
__declspec(dllimport) int __stdcall WriteFile(void *, const void *, unsigned long,
                                              unsigned long *, void *);
static unsigned last_number(void) {
  unsigned n = 0;
  for (const char *s = GetCommandLineA(); *s; s++)
    n = *s >= '0' && *s <= '9' ? n * 10 + (unsigned)(*s - '0') : 0;
  return n;
}
static void say_number(unsigned v) {
  char text[12];
  int n = 11;
  text[n] = '\n';
  do { text[--n] = (char)('0' + v % 10); v /= 10; } while (v);
  unsigned long done;
  WriteFile(GetStdHandle((unsigned long)-11), text + n, (unsigned long)(12 - n), &done, 0);
}
"""

# leaf() runs n times, the loop body of spin() 3n + 1 times (a loop left whole, so that
# its body is one block).
COUNTS_C = r"""#include "args.h"
volatile unsigned sink;
__attribute__((noinline)) void leaf(unsigned i) { sink += i; }
__attribute__((noinline)) void spin(unsigned m) {
#pragma clang loop unroll(disable)
  for (unsigned i = 0; i < m; i++)
    sink ^= i * 7u;  /* loop body */
}
int start(void) {
  unsigned n = last_number();
  for (unsigned i = 0; i < n; i++) leaf(i);
  spin(3 * n + 1);
  return 0;
}
"""

# Ends as the command line says: 0 by returning from its entry, 1 through ExitProcess,
# 2 through exit() of the C run time, each deep in a chain of calls.
ENDS_C = r"""#include "args.h"
volatile unsigned sink;
__declspec(dllimport) void __stdcall ExitProcess(unsigned);
#ifdef WITH_CRT
void exit(int);
int puts(const char *);
#endif
__attribute__((noinline)) void leaf(unsigned i) { sink += i; }
__attribute__((noinline)) unsigned down(unsigned depth, unsigned how) {
  if (depth == 0) {
    if (how == 1) ExitProcess(7);
#ifdef WITH_CRT
    puts("ending");
    if (how == 2) exit(8);
#endif
    return 5;
  }
  unsigned r = down(depth - 1, how);
  sink += r;
  return r;
}
int start(void) {
  unsigned how = last_number();
  for (unsigned i = 0; i < 4; i++) leaf(i);
  return (int)down(10, how);
}
"""

# helper() defined weak in one file and strong in another, whichever the link sees first.
WEAK_HELPER_C = r"""volatile unsigned sink;
__attribute__((weak, noinline)) void helper(unsigned i) { sink -= i; }
"""
HELPER_C = r"""extern volatile unsigned sink;
__attribute__((noinline)) void helper(unsigned i) { sink += i; }
"""
CALLS_HELPER_C = r"""#include "args.h"
void helper(unsigned i);
int start(void) {
  for (unsigned i = 0; i < 6; i++) helper(i);
  return 0;
}
"""

# Says it is ready in the file "ready<n>", then waits for a file "go" before it ends.
WAITER_C = r"""#include "args.h"
__declspec(dllimport) void *__stdcall CreateFileA(const char *, unsigned long, unsigned long,
                                                  void *, unsigned long, unsigned long, void *);
__declspec(dllimport) int __stdcall CloseHandle(void *);
__declspec(dllimport) unsigned long __stdcall GetFileAttributesA(const char *);
__declspec(dllimport) void __stdcall Sleep(unsigned long);
volatile unsigned sink;
__attribute__((noinline)) void leaf(void) { sink++; }
int start(void) {
  char ready[] = "ready0";
  ready[5] = (char)('0' + last_number());
  CloseHandle(CreateFileA(ready, 0x40000000u, 0, 0, 2, 0x80, 0));
  while (GetFileAttributesA("go") == 0xFFFFFFFFu) Sleep(1);
  leaf();
  return 3;
}
"""

# mix() is too large to inline where no profile says that its call is hot; the keys of
# its callers stay in its table, so that its slow path runs rarely.
MIX_C = r"""#include "args.h"
unsigned tag[16], value[16], misses;
static unsigned mix(unsigned x) {
  unsigned slot = x & 15;
  if (tag[slot] == x + 1) return value[slot];
  misses++;
  unsigned h = x * 2654435761u;
  for (unsigned i = 0; i < 64; i++) {
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    if (h & 1) h += i * 40503u; else h ^= i << 7;
    if (h & 2) value[i & 15] += h >> 3; else value[(i * 5) & 15] ^= h << 2;
  }
  for (unsigned i = 0; i < 16; i++) value[(slot + i) & 15] ^= h >> i;
  for (unsigned i = 0; i < 16; i++) if (value[i] == h) value[i] = ~h; else value[i] += i;
  tag[slot] = x + 1;
  value[slot] = h;
  return h;
}
__attribute__((noinline)) unsigned hot_caller(unsigned n) {
  unsigned s = 0;
  for (unsigned i = 0; i < n; i++) s += mix(i & 7);
  return s;
}
__attribute__((noinline)) unsigned other_caller(unsigned n) {
  unsigned s = 0;
  for (unsigned i = 0; i < n; i++) s ^= mix((i * 3) & 7);
  return s;
}
__attribute__((noinline)) unsigned never_called(unsigned n) { return mix(n) + mix(n + 1); }
int start(void) {
  unsigned n = last_number();
  unsigned r = hot_caller(n) + other_caller(n) + (n == 12345 ? never_called(n) : 0);
  say_number(r);
  say_number(misses);
  return (int)(r & 63);
}
"""
# The same program with other_caller() changed since the training runs: a branch more.
CHANGED_MIX_C = MIX_C.replace("s ^= mix((i * 3) & 7);",
                              "s ^= mix((i * 3) & 7);\n    if ((s & 255) == 77u) misses++;")
assert CHANGED_MIX_C != MIX_C


def native_bin():
    """Where ipodrive and ccback are: this build's, or the native build's beside this
    Windows build (OSTREL_NATIVE_BIN names another)."""
    if not harness.WINDOWS:
        return harness.BIN
    return os.environ.get("OSTREL_NATIVE_BIN", os.path.join(harness.SOURCE, "build", "native", "bin"))


class ProfileLoopTest(harness.TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        for tool in (CLANG, OBJDUMP, "lld-link", "wine"):
            if not shutil.which(tool):
                raise AssertionError("missing tool: %s (scripts/setup.sh installs it)" % tool)
        for lib in (KERNEL32, MSVCRT):
            if not os.path.isfile(lib):
                raise AssertionError("missing %s (scripts/setup.sh installs mingw-w64)" % lib)
        cls.tools = native_bin()
        if not os.path.isfile(os.path.join(cls.tools, "ccback")):
            if harness.WINDOWS:
                raise unittest.SkipTest("no native ccback in %s: build the native preset first"
                                        % cls.tools)
            raise AssertionError("missing binary: ccback in %s (build it first)" % cls.tools)
        harness.binary("dynfold")
        harness.binary("dynshow")
        if harness.EMULATOR:
            # The Windows build's own Wine prefix, for its tools and the programs alike.
            cls.wine = [harness.EMULATOR]
            cls.wine_env = dict(os.environ)
        else:
            cls.wine = ["wine"]
            cls.wine_env = dict(os.environ, **harness.private_wine_env("profile-loop-wineprefix"))
            prefix = cls.wine_env["WINEPREFIX"]
            cls.addClassCleanup(harness.stop_wine_server, cls.wine_env)
            # Made before the first case, whose messages would else tell of it.
            if not os.path.exists(os.path.join(prefix, "system.reg")):
                subprocess.run(["wineboot", "-i"], env=cls.wine_env, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
                subprocess.run(["wineserver", "-w"], env=cls.wine_env, timeout=300)

    def setUp(self):
        super().setUp()
        self.tmpdir = self.path("tmp")
        os.makedirs(self.tmpdir)
        with open(self.path("args.h"), "w") as f:
            f.write(ARGS_H)

    # -- building

    def compile(self, name, text, *flags):
        """The object of C source `text`, named relative to the test directory."""
        with open(self.path(name + ".c"), "w") as f:
            f.write(text)
        subprocess.run([CLANG, TARGET, "-O2", "-flto", "-ffreestanding", *flags, "-c", name + ".c",
                        "-o", name + ".obj"], cwd=self.tmp, check=True, timeout=120)
        return name + ".obj"

    def drive(self, *args, env=None):
        """ipodrive with the back end on its search path; returns status and messages."""
        full_env = dict(os.environ, TMP=self.tmpdir, PATH=self.tools + os.pathsep + os.environ["PATH"])
        full_env.update(env or {})
        r = subprocess.run([os.path.join(self.tools, "ipodrive"), *args], cwd=self.tmp, env=full_env,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=300)
        return r.returncode, r.stderr.decode(errors="replace")

    def link(self, program, objects, *options, libs=(KERNEL32,), env=None):
        code, err = self.drive("-qipo", *options, "/OUT:" + program, *LINK_OPTIONS, *objects, *libs,
                               env=env)
        self.assertEqual(code, 0, err)
        return err

    # -- running

    def start_program(self, program, *args, prof_dir=None, env=None):
        """Starts a Windows program in the test directory with its output in files; the
        profile goes to `prof_dir` (relative to the test directory) when given."""
        full_env = dict(self.wine_env)
        full_env.pop("PROF_DIR", None)
        full_env.pop("PROF_DPI", None)
        if prof_dir is not None:
            full_env["PROF_DIR"] = prof_dir
        full_env.update(env or {})
        out = open(self.path(program + ".out"), "wb")
        err = open(self.path(program + ".err"), "wb")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        # Files, not pipes: a Wine server that this run starts would hold pipes open.
        return subprocess.Popen(self.wine + [program, *args], cwd=self.tmp, env=full_env,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=err)

    def run_program(self, program, *args, prof_dir=None, env=None):
        """Runs a Windows program to its end: its status, output and messages."""
        p = self.start_program(program, *args, prof_dir=prof_dir, env=env)
        try:
            code = p.wait(timeout=300)
        finally:
            if p.poll() is None:
                p.kill()
        with open(self.path(program + ".out"), "rb") as f:
            out = f.read().decode(errors="replace")
        with open(self.path(program + ".err"), "rb") as f:
            err = f.read().decode(errors="replace")
        return code, out, err

    def dyn_files(self, directory):
        return sorted(n for n in os.listdir(self.path(directory)) if n.endswith(".dyn"))

    def merge(self, directory, env=None):
        """dynfold -ta -ilp32 on the directory; returns its messages, which must hold no
        warning."""
        r = harness.run("dynfold", ["-ta", "-ilp32", "-prof_dir", harness.host_path(self.path(directory))],
                        env=env, timeout=300)
        err = r.stderr.decode(errors="replace")
        self.assertEqual(r.returncode, 0, err)
        return err

    def routines(self, path):
        """What dynshow --json --routines shows of one file: routine name to its record."""
        r = harness.run("dynshow", ["--json", "--routines", harness.host_path(path)], timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr)
        listing = json.loads(r.stdout.decode())["files"][0]
        return {record["name"]: record for record in listing["routine_list"]}

    # -- the cases

    def test_counts_are_exact_and_three_runs_sum(self):
        objects = [self.compile("counts", COUNTS_C, "-g")]
        self.link("counts.exe", objects, GEN)
        body_line = 1 + COUNTS_C.split("\n").index("    sink ^= i * 7u;  /* loop body */")
        runs = (3, 5, 11)
        os.makedirs(self.path("all"))
        for n in runs:
            directory = "run%d" % n
            os.makedirs(self.path(directory))
            code, _, err = self.run_program("counts.exe", str(n), prof_dir=directory)
            self.assertEqual((code, err), (0, ""))
            files = self.dyn_files(directory)
            self.assertEqual(len(files), 1, files)
            shutil.copy(self.path(directory, files[0]), self.path("all", "%d.dyn" % n))
            got = self.routines(self.path(directory, files[0]))
            with self.subTest(run=n):
                self.assertEqual(got["leaf"]["blocks"][0], n)  # its calls
                self.assertEqual(got["start"]["blocks"][0], 1)
                spin = got["spin"]
                self.assertEqual(spin["blocks"][0], 1)
                # Line/column pairs where the debug information has them: the loop body's block.
                body = [count for count, (line, _) in zip(spin["blocks"], spin["lines"]) if line == body_line]
                self.assertEqual(body, [3 * n + 1])
        err = self.merge("all")
        self.assertNotIn("WARNING", err)
        merged = self.routines(self.path("all", "pgopti.dpi"))
        self.assertEqual(merged["leaf"]["blocks"][0], sum(runs))
        self.assertEqual(merged["spin"]["blocks"][0], len(runs))
        self.assertIn(sum(3 * n + 1 for n in runs), merged["spin"]["blocks"])
        self.assertEqual(merged["start"]["file"], "counts.c")

    def test_every_way_of_ending_writes_the_profile(self):
        cases = [  # with the C run time, how it ends, its status
            (False, 0, 5), (False, 1, 7), (True, 0, 5), (True, 1, 7), (True, 2, 8)]
        plain = self.compile("ends", ENDS_C)
        crt = self.compile("ends_crt", ENDS_C, "-DWITH_CRT")
        self.link("ends.exe", [plain], GEN)
        self.link("ends_crt.exe", [crt], GEN, libs=(KERNEL32, MSVCRT))
        for with_crt, how, status in cases:
            with self.subTest(with_crt=with_crt, how=how):
                directory = "prof_%d_%d" % (with_crt, how)
                os.makedirs(self.path(directory))
                code, out, err = self.run_program("ends_crt.exe" if with_crt else "ends.exe", str(how),
                                                  prof_dir=directory)
                self.assertEqual((code, err), (status, ""))
                self.assertEqual(out, "ending\r\n" if with_crt and how != 1 else "")
                files = self.dyn_files(directory)
                self.assertEqual(len(files), 1, files)
                got = self.routines(self.path(directory, files[0]))
                self.assertEqual(got["leaf"]["blocks"][0], 4)
                self.assertEqual(got["down"]["blocks"][0], 11)
                self.assertEqual(got["start"]["blocks"][0], 1)

    def test_a_routine_defined_weak_and_strong_has_one_record(self):
        objects = [self.compile("main", CALLS_HELPER_C), self.compile("weak", WEAK_HELPER_C),
                   self.compile("helper", HELPER_C)]
        for order in (objects, [objects[0], objects[2], objects[1]]):
            with self.subTest(order=order):
                directory = "prof_" + order[1][:-4]
                os.makedirs(self.path(directory))
                self.link("prog.exe", order, GEN)
                self.assertEqual(self.run_program("prog.exe", prof_dir=directory)[0], 0)
                files = self.dyn_files(directory)
                self.assertEqual(len(files), 1, files)
                r = harness.run("dynshow", ["--json", "--routines", harness.host_path(self.path(directory, files[0]))])
                records = json.loads(r.stdout.decode())["files"][0]["routine_list"]
                helpers = [(x["file"], x["blocks"]) for x in records if x["name"] == "helper"]
                self.assertEqual(helpers, [("helper.c", [6])])

    def test_two_runs_that_end_at_once_leave_two_files(self):
        self.link("waiter.exe", [self.compile("waiter", WAITER_C)], GEN)
        os.makedirs(self.path("prof"))
        runs = [self.start_program("waiter.exe", str(i), prof_dir="prof") for i in (1, 2)]
        try:
            deadline = time.monotonic() + 120
            while not all(os.path.exists(self.path("ready%d" % i)) for i in (1, 2)):
                self.assertLess(time.monotonic(), deadline, "the programs never got ready")
                time.sleep(0.05)
            open(self.path("go"), "w").close()
            self.assertEqual([p.wait(timeout=120) for p in runs], [3, 3])
        finally:
            for p in runs:
                if p.poll() is None:
                    p.kill()
        self.assertEqual(len(self.dyn_files("prof")), 2)
        err = self.merge("prof")
        self.assertEqual(err.count("merging dynamic file"), 2, err)
        self.assertEqual(self.routines(self.path("prof", "pgopti.dpi"))["leaf"]["blocks"][0], 2)

    def test_an_unwritable_profile_directory_keeps_the_status(self):
        self.link("ends.exe", [self.compile("ends", ENDS_C)], GEN)
        open(self.path("a_file"), "w").close()
        for directory in ("missing", "a_file"):
            with self.subTest(prof_dir=directory):
                code, _, err = self.run_program("ends.exe", "1", prof_dir=directory)
                self.assertEqual(code, 7)
                self.assertRegex(err, r"^ends: cannot create '%s\\ends_[0-9a-f]{8}_0\.dyn' \(Windows error \d+\);"
                                 r" its profile is lost\r?\n$" % directory)
        self.assertEqual([n for n in os.listdir(self.tmp) if n.endswith(".dyn")], [])

    def train(self, source, runs):
        """The instrumented program of `source`, run once per argument into prof/, merged."""
        self.link("train.exe", [self.compile("mix", source)], GEN)
        os.makedirs(self.path("prof"), exist_ok=True)
        for n in runs:
            code, _, err = self.run_program("train.exe", str(n), prof_dir="prof")
            self.assertEqual(err, "")
        self.merge("prof")

    def calls_mix(self, obj, routine):
        """Whether `routine` of the optimized object still calls mix(): a relocation
        names it within the routine."""
        text = subprocess.run([OBJDUMP, "-d", "-r", obj], cwd=self.tmp, check=True,
                              stdout=subprocess.PIPE, timeout=120).stdout.decode()
        m = re.search(r"^[0-9a-f]+ <_%s>:\n(.*?)(?:\n\n|\Z)" % routine, text, re.M | re.S)
        self.assertIsNotNone(m, "no routine %s in:\n%s" % (routine, text))
        return re.search(r"IMAGE_REL_I386_REL32\s+_mix$", m.group(1), re.M) is not None

    def test_profile_use_inlines_the_hot_calls_and_gives_the_plain_output(self):
        self.train(MIX_C, (200, 300, 400))
        env = {"PROF_DIR": "prof"}
        plain_err = self.link("plain.exe", ["mix.obj"])
        use_err = self.link("use.exe", ["mix.obj"], USE, env=env)
        self.assertNotIn("warning", use_err)
        for n in ("50", "1000"):
            with self.subTest(n=n):
                self.assertEqual(self.run_program("use.exe", n), self.run_program("plain.exe", n))
        code, err = self.drive("-qipo_c", "-qipo_out=plain_opt", "mix.obj")
        self.assertEqual(code, 0, err)
        code, err = self.drive("-qipo_c", "-qipo_out=use_opt", USE, "mix.obj", env=env)
        self.assertEqual(code, 0, err)
        self.assertTrue(self.calls_mix("plain_opt.obj", "hot_caller"), plain_err)
        self.assertFalse(self.calls_mix("use_opt.obj", "hot_caller"))
        self.assertFalse(self.calls_mix("use_opt.obj", "other_caller"))

    def test_a_changed_routine_is_named_and_the_others_keep_their_profile(self):
        self.train(MIX_C, (200, 300))
        self.compile("mix", CHANGED_MIX_C)
        code, err = self.drive("-qipo_c", "-qipo_out=use_opt", USE, "mix.obj", env={"PROF_DIR": "prof"})
        self.assertEqual(code, 0, err)
        warnings = [line for line in err.splitlines() if line.startswith("ccback:")]
        self.assertEqual(len(warnings), 1, err)
        self.assertIn("other_caller", warnings[0])
        self.assertTrue(self.calls_mix("use_opt.obj", "other_caller"))
        self.assertFalse(self.calls_mix("use_opt.obj", "hot_caller"))

    def test_the_database_is_found_as_dynfold_finds_it(self):
        self.link("counts.exe", [self.compile("counts", COUNTS_C)], GEN)
        # Without PROF_DIR the profile goes to the current directory.
        self.assertEqual(self.run_program("counts.exe", "4"), (0, "", ""))
        self.assertEqual(len(self.dyn_files(".")), 1)
        os.makedirs(self.path("prof"))
        code, _, err = self.run_program("counts.exe", "4", prof_dir="prof", env={"PROF_DPI": "other.dpi"})
        self.assertEqual((code, err), (0, ""))
        # The run recorded the database name it was given.
        r = harness.run("dynfold", ["-ta", "-ilp32", "-prof_dir", harness.host_path(self.path("prof"))])
        self.assertIn("prof_dpi difference", r.stderr.decode())
        self.merge("prof", env={"PROF_DPI": "other.dpi"})
        self.assertTrue(os.path.isfile(self.path("prof", "other.dpi")))
        env = {"PROF_DIR": "prof", "PROF_DPI": "other.dpi"}
        self.assertNotIn("warning", self.link("use.exe", ["counts.obj"], USE, env=env))
        self.assertNotIn("warning", self.link("named.exe", ["counts.obj"], "-qipo_opts=-mIPOPT_prof_use=prof/other.dpi"))

    def test_a_missing_or_damaged_database_is_an_error_naming_it(self):
        obj = self.compile("counts", COUNTS_C)
        with open(self.path("short.dpi"), "wb") as f:
            f.write(b"\x0b\xdc\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00")
        cases = [
            ("missing.dpi", "ccback: error: cannot read the profile database 'missing.dpi': No such file or directory\n"),
            ("short.dpi", "ccback: error: 'short.dpi' is not a profile database: file ends where 1 more records "
                          "should be (at offset 12)\n"),
        ]
        for name, message in cases:
            with self.subTest(name=name):
                code, err = self.drive("-qipo", "-qipo_opts=-mIPOPT_prof_use=" + name, "/OUT:x.exe",
                                       *LINK_OPTIONS, obj, KERNEL32)
                self.assertEqual(code, 1)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(self.path("x.exe")))

    def test_the_database_is_read_only_as_a_regular_file_and_never_replaced(self):
        obj = self.compile("counts", COUNTS_C)
        os.mkfifo(self.path("fifo.dpi"))
        code, err = self.drive("-qipo", "-qipo_opts=-mIPOPT_prof_use=fifo.dpi", "/OUT:x.exe",
                               *LINK_OPTIONS, obj, KERNEL32)
        self.assertEqual(code, 1)
        self.assertIn("ccback: error: cannot read the profile database 'fifo.dpi': not a regular file\n", err)
        # An output that would replace the database (one of no records) is refused before
        # anything is written.
        empty_database = b"\x0b\xdc\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00"
        with open(self.path("same.obj"), "wb") as f:
            f.write(empty_database)
        code, err = self.drive("-qipo_c", "-qipo_out=same", "-qipo_opts=-mIPOPT_prof_use=same.obj", obj)
        self.assertEqual(code, 1, err)
        self.assertIn("ccback: error: output 'same.obj' is the input 'same.obj': nothing written\n", err)
        with open(self.path("same.obj"), "rb") as f:
            self.assertEqual(f.read(), empty_database)


if __name__ == "__main__":
    unittest.main()
