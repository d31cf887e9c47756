"""ipodrive -qipo with the LLVM back end: C files compiled by clang-22 -flto are
optimized together by ccback, assembled by ipoasm where asked, linked by lld-link, and
the programs run under Wine with the exit status their code computes."""
import os
import re
import shutil
import subprocess
import unittest

import harness

CLANG = "clang-22"
# The oldest clang whose bitcode the back end reads, as a build that has not moved on has it.
OLD_CLANG = "clang-14"
OBJDUMP = "llvm-objdump-22"
TARGET = "--target=i686-pc-windows-msvc"
IPO_ERROR = "ipodrive: error: problem during multi-file optimization compilation.\n"

# start() returns 42 through a routine of another file; unused() is called by nobody.
MAIN_C = "int helper(int x);\nint start(void) { return helper(20) + 2; }\n"
HELPER_C = "int helper(int x) { return x * 2; }\nint unused(int x) { return x + 1; }\n"
# For the mixed link: an ordinary object that calls back into the bitcode.
TWICE_C = "int helper(int x);\nint twice(int x) { return helper(x) * 2; }\n"
# A weak stand-in that the strong definition of helper.c must replace, whichever comes first.
WEAK_HELPER_C = "__attribute__((weak)) int helper(int x) { return x; }\n"
MIXED_MAIN_C = "int twice(int x);\nint start(void) { return twice(10) + 2; }\n"

LINK_OPTIONS = ["/ENTRY:start", "/SUBSYSTEM:CONSOLE", "/NODEFAULTLIB"]


@unittest.skipIf(harness.WINDOWS, "the LLVM back end is a Linux program: this check runs in the Linux builds")
class LlvmBackendTest(harness.TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        for tool in (CLANG, OLD_CLANG, OBJDUMP, harness.DEFAULT_LINKER, "llvm-mc-22", "wine"):
            if not shutil.which(tool):
                raise AssertionError("missing tool: %s (scripts/setup.sh installs it)" % tool)
        harness.binary("ccback")
        harness.binary("ipoasm")
        # One Wine prefix for the suite, in the build tree; its server is stopped at the end.
        prefix = os.path.join(harness.BUILD or harness.SOURCE, "llvm-backend-wineprefix")
        cls.wine_env = dict(os.environ, WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all",
                            WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        cls.addClassCleanup(subprocess.run, ["wineserver", "-k"], env=cls.wine_env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def setUp(self):
        super().setUp()
        self.tmpdir = self.path("tmp")
        os.makedirs(self.tmpdir)

    def compile(self, source, text, lto=True, clang=CLANG):
        """The object's name relative to the test directory, where ipodrive runs: an
        absolute name begins with "/" and would be taken for a linker option."""
        path = self.path(source)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        obj = path[:-2] + ".obj"
        flags = ["-O2", "-flto"] if lto else ["-O2"]
        subprocess.run([clang, TARGET, *flags, "-c", path, "-o", obj], check=True, timeout=120)
        return os.path.relpath(obj, self.tmp)

    def drive(self, *args, cwd=None):
        """ipodrive with the build's programs on the search path; the run's temporary
        files go to a directory of the test's own, which must be empty afterwards."""
        r = harness.run("ipodrive", args, cwd=cwd or self.tmp, env={"TMP": self.tmpdir},
                        path_dirs=[harness.BIN], timeout=300)
        self.assertEqual(os.listdir(self.tmpdir), [], "temporary files left behind")
        return r.returncode, r.stderr.decode(errors="replace")

    def run_windows_program(self, program):
        # No pipes: a Wine server started by this run would hold them open while it lives.
        return subprocess.run(["wine", program], env=self.wine_env, cwd=self.tmp,
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL, timeout=300).returncode

    def disassembly(self, obj):
        return subprocess.run([OBJDUMP, "-d", "-t", obj], check=True, stdout=subprocess.PIPE,
                              timeout=120).stdout.decode()

    def routine(self, disassembly, name):
        """The instructions of one routine in an objdump listing."""
        m = re.search(r"^[0-9a-f]+ <%s>:\n(.*?)(?:\n\n|\Z)" % re.escape(name), disassembly, re.M | re.S)
        self.assertIsNotNone(m, "no routine %s in:\n%s" % (name, disassembly))
        return m.group(1)

    def assert_links_and_runs(self, objects, *driver_options, status=42, cwd=None):
        program = self.path("prog.exe")
        code, err = self.drive(*driver_options, "/OUT:" + program, *LINK_OPTIONS, *objects, cwd=cwd)
        self.assertEqual(code, 0, err)
        self.assertIn("ipodrive: executing '%s'\n" % harness.DEFAULT_LINKER, err)
        self.assertEqual(self.run_windows_program(program), status)

    def test_optimized_link_runs_with_the_default_linker(self):
        objects = [self.compile("main.c", MAIN_C), self.compile("helper.c", HELPER_C)]
        self.assert_links_and_runs(objects, "-qipo")

    def test_bitcode_of_an_older_clang_links_alone_and_with_the_newest(self):
        old_main = self.compile("old/main.c", MAIN_C, clang=OLD_CLANG)
        old_helper = self.compile("old/helper.c", HELPER_C, clang=OLD_CLANG)
        new_helper = self.compile("helper.c", HELPER_C)
        for objects in ([old_main, old_helper], [old_main, new_helper]):
            with self.subTest(objects=objects):
                self.assert_links_and_runs(objects, "-qipo")

    def test_strong_definition_replaces_a_weak_one(self):
        main_obj = self.compile("main.c", MAIN_C)
        weak_obj = self.compile("weak.c", WEAK_HELPER_C)
        helper_obj = self.compile("helper.c", HELPER_C)
        for objects in ([main_obj, weak_obj, helper_obj], [main_obj, helper_obj, weak_obj]):
            with self.subTest(objects=objects):
                self.assert_links_and_runs(objects, "-qipo")

    def test_object_mode_inlines_the_call_across_files(self):
        objects = [self.compile("main.c", MAIN_C), self.compile("helper.c", HELPER_C)]
        code, err = self.drive("-qipo_c", "-qipo_out=opt", *objects)
        self.assertEqual(code, 0, err)
        text = self.disassembly(self.path("opt.obj"))
        start = self.routine(text, "_start")
        self.assertNotIn("call", start)
        self.assertIn("$0x2a", start)
        # Without a keep list every routine stays for the linker's other inputs.
        self.routine(text, "_helper")
        self.routine(text, "_unused")

    def test_keep_list_drops_what_it_does_not_name(self):
        objects = [self.compile("main.c", MAIN_C), self.compile("helper.c", HELPER_C)]
        code, err = self.drive("-qipo_c", "-qipo_out=opt", "-qipo_opts=-mIPOPT_keep_symbols=start",
                               *objects)
        self.assertEqual(code, 0, err)
        text = self.disassembly(self.path("opt.obj"))
        self.routine(text, "_start")
        self.assertNotIn("_unused", text)
        self.assertNotIn("_helper", text)

    def test_bitcode_and_ordinary_objects_link_together(self):
        with self.subTest("mixed"):
            objects = [self.compile("main.c", MIXED_MAIN_C), self.compile("twice.c", TWICE_C, lto=False),
                       self.compile("helper.c", HELPER_C)]
            self.assert_links_and_runs(objects, "-qipo")
        with self.subTest("no bitcode"):
            # The optimized object is then empty, and the ordinary objects link as they are.
            objects = [self.compile("main.c", MAIN_C, lto=False), self.compile("helper.c", HELPER_C, lto=False)]
            self.assert_links_and_runs(objects, "-qipo")

    def test_assembly_paths_assemble_with_ipoasm(self):
        objects = [self.compile("main.c", MAIN_C), self.compile("helper.c", HELPER_C)]
        with self.subTest("-quse_asm"):
            self.assert_links_and_runs(objects, "-qipo", "-quse_asm", "-qasm_name=ipoasm")
        with self.subTest("-qipo_s"):
            code, err = self.drive("-qipo_s", "-quse_asm", "-qasm_name=ipoasm", "-qipo_out=opt", *objects)
            self.assertEqual(code, 0, err)
            with open(self.path("opt.asm")) as f:
                self.assertIn("_start:", f.read())
            program = self.path("fromasm.exe")
            subprocess.run([harness.DEFAULT_LINKER, "/OUT:" + program, *LINK_OPTIONS, self.path("opt.obj")],
                           check=True, timeout=120)
            self.assertEqual(self.run_windows_program(program), 42)

    def test_objects_in_a_directory_with_a_blank(self):
        main_obj = self.compile(os.path.join("src dir", "main.c"), MIXED_MAIN_C)
        twice_obj = self.compile(os.path.join("work dir", "twice.c"), TWICE_C, lto=False)
        helper_obj = self.compile(os.path.join("src dir", "helper.c"), HELPER_C)
        # Bitcode anywhere is read whole; an ordinary object goes in the object list by
        # its name relative to the current directory, which leaves the blank out.
        from_work = [os.path.relpath(self.path(o), self.path("work dir")) for o in (main_obj, twice_obj, helper_obj)]
        self.assert_links_and_runs(from_work, "-qipo", cwd=self.path("work dir"))
        # Seen from elsewhere, its name cannot be listed: the back end says so.
        code, err = self.drive("-qipo", "/OUT:" + self.path("no.exe"), main_obj, twice_obj, helper_obj)
        self.assertNotEqual(code, 0)
        self.assertIn("ccback: error: object '%s' cannot go in the object list" % twice_obj, err)
        self.assertTrue(err.endswith(IPO_ERROR), err)
        self.assertFalse(os.path.exists(self.path("no.exe")))

    def test_failures_name_the_file_or_symbol(self):
        main_obj = self.compile("main.c", MAIN_C)
        helper_obj = self.compile("helper.c", HELPER_C)
        copy_obj = self.compile("copy.c", HELPER_C)
        other_target = "linux.obj"
        subprocess.run([CLANG, "--target=x86_64-pc-linux-gnu", "-flto", "-c", "helper.c", "-o", other_target],
                       cwd=self.tmp, check=True, timeout=120)
        cases = [  # driver options, objects, the back end's message
            ([], [main_obj, helper_obj, copy_obj],
             "ccback: error: duplicate definition of 'helper' in %s and %s\n" % (helper_obj, copy_obj)),
            ([], [main_obj, other_target],
             "ccback: error: %s: bitcode for 'x86_64-pc-linux-gnu', not for 32-bit x86 Windows" % other_target),
            ([], [main_obj, "missing.obj"], "ccback: error: missing.obj: No such file or directory\n"),
            (["-qipo_opts=-mIPOPT_keep_symbols=start,"], [main_obj, helper_obj],
             "ccback: error: malformed option '-mIPOPT_keep_symbols=start,': expected names separated"
             " by commas\n"),
        ]
        program = self.path("prog.exe")
        for options, objects, message in cases:
            with self.subTest(message=message):
                code, err = self.drive("-qipo", *options, "/OUT:" + program, *LINK_OPTIONS, *objects)
                self.assertNotEqual(code, 0)
                self.assertIn(message, err)
                self.assertTrue(err.endswith(IPO_ERROR), err)
                self.assertNotIn("executing", err)
                self.assertFalse(os.path.exists(program))


if __name__ == "__main__":
    unittest.main()
