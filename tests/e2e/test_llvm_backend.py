"""ipodrive -qipo with the LLVM back end: C files compiled by clang-22 -flto (full or
thin) and Fortran files compiled by flang-new-22 -flto are optimized together by ccback
or ftback, with the bitcode members of the link's libraries, assembled by ipoasm where
asked, linked by lld-link, and the programs run under Wine with the exit status their
code computes. The back end's own guards run it directly: damaged bitcode, outputs that
name inputs, special files, argument files with CR LF."""
import os
import random
import re
import shutil
import stat
import subprocess
import unittest

import harness
from llvm_tools import CLANG, FLANG, IPO_ERROR, LIB_TOOL, LINK_OPTIONS, COFF_I386, OBJDUMP, TARGET, LlvmCase

CLANG_CL = "clang-cl-22"
# The oldest clang whose bitcode the back end reads, as a build that has not moved on has it.
OLD_CLANG = "clang-14"

# start() returns 42 through a routine of another file; unused() is called by nobody.
MAIN_C = "int helper(int x);\nint start(void) { return helper(20) + 2; }\n"
HELPER_C = "int helper(int x) { return x * 2; }\nint unused(int x) { return x + 1; }\n"
# For the mixed link: an ordinary object that calls back into the bitcode.
TWICE_C = "int helper(int x);\nint twice(int x) { return helper(x) * 2; }\n"
# A weak stand-in that the strong definition of helper.c must replace, whichever comes first.
WEAK_HELPER_C = "__attribute__((weak)) int helper(int x) { return x; }\n"
MIXED_MAIN_C = "int twice(int x);\nint start(void) { return twice(10) + 2; }\n"

# A Fortran routine that C calls by its C name; it needs nothing of flang's run time.
TWICE_F90 = """integer(c_int) function twice(x) bind(c, name="twice")
  use iso_c_binding
  integer(c_int), value :: x
  twice = 2 * x
end function
"""

# A library's members: lib_a needs lib_b; lib_unused is needed by nobody.
LIB_MAIN_C = "int lib_a(int);\nint start(void) { return lib_a(20); }\n"
LIB_MEMBERS = {
    "a.c": "int lib_b(int);\nint lib_a(int x) { return lib_b(x) + 2; }\n",
    "b.c": "int lib_b(int x) { return x * 2; }\n",
    "unused.c": "int lib_unused(int x) { return x - 1; }\n",
}

# A CMake project that turns IPO on, and a toolchain file that links it through ipodrive.
CMAKE_LISTS = """cmake_minimum_required(VERSION 3.25)
project(square C)
add_executable(square main.c util.c)
set_property(TARGET square PROPERTY INTERPROCEDURAL_OPTIMIZATION ON)
"""
CMAKE_TOOLCHAIN = """set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR X86)
set(CMAKE_C_COMPILER clang-cl-22)
set(CMAKE_C_COMPILER_TARGET i686-pc-windows-msvc)
set(CMAKE_LINKER ipodrive)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-qipo /ENTRY:start /NODEFAULTLIB /MANIFEST:NO")
"""
SQUARE_MAIN_C = "int square(int x);\nint start(void) { return square(6) + 6; }\n"
SQUARE_UTIL_C = "int square(int x) { return x * x; }\n"


@unittest.skipIf(harness.WINDOWS, "the LLVM back end is a Linux program: this check runs in the Linux builds")
class LlvmBackendTest(LlvmCase):
    TOOLS = LlvmCase.TOOLS + (CLANG_CL, OLD_CLANG, FLANG, "llvm-mc-22", "cmake", "ninja")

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

    def test_both_back_ends_answer_help_and_version(self):
        for tool in ("ccback", "ftback"):
            with self.subTest(tool=tool):
                r = harness.run(tool, ["--version"])
                self.assertEqual(r.returncode, 0)
                self.assertRegex(r.stdout.decode(), r"^%s \(ostrel-tools\) \d+\.\d+\.\d+\n$" % tool)
                r = harness.run(tool, ["--help"])
                self.assertEqual(r.returncode, 0)
                self.assertTrue(r.stdout.decode().startswith("Usage: %s " % tool), r.stdout)
                self.assertIn("-mIPOPT_linker_args=FILE", r.stdout.decode())
                code, err = self.backend("-O2", tool=tool)
                self.assertEqual((code, err), (1, "%s: error: unknown option '-O2'\n" % tool))

    def test_fortran_routine_called_from_c(self):
        objects = [self.compile("main.c", MIXED_MAIN_C), self.compile("twice.f90", TWICE_F90)]
        # twice() is Fortran's: 2 * helper(10) would be C's.
        with self.subTest("ipodrive -qipo -qipo_src_type=f"):
            self.assert_links_and_runs(objects, "-qipo", "-qipo_src_type=f", status=22)
        with self.subTest("inlined across the languages"):
            code, err = self.drive("-qipo_c", "-qipo_src_type=f", "-qipo_out=opt", *objects)
            self.assertEqual(code, 0, err)
            start = self.routine(self.disassembly(self.path("opt.obj")), "_start")
            self.assertNotIn("call", start)
            self.assertIn("$0x16", start)
        with self.subTest("its own name in its messages"):
            code, err = self.drive("-qipo", "-qipo_src_type=f", objects[0], "gone.obj")
            self.assertEqual(code, 1)
            self.assertIn("ftback: error: gone.obj: No such file or directory\n", err)

    def test_thin_objects_give_one_object_each_when_a_link_follows(self):
        cases = {  # objects: how many of them are ThinLTO modules, how many full
            "thin": [("main.c", MAIN_C, "thin"), ("helper.c", HELPER_C, "thin")],
            "thin and full": [("main.c", MAIN_C, "thin"), ("helper.c", HELPER_C, True)],
        }
        for label, sources in cases.items():
            with self.subTest(label):
                objects = [self.compile(name, text, lto) for name, text, lto in sources]
                args = self.argument_file("link.txt", LINK_OPTIONS)
                out = label.replace(" ", "_")
                os.makedirs(self.path(out))
                code, err = self.backend("-mIPOPT_linker_args=" + args, "-mGLOB_obj_output_file=%s/o.obj" % out,
                                         "-mIPOPT_object_files=%s/list.txt" % out, *objects)
                self.assertEqual((code, err), (0, ""))
                thin = sum(1 for _, _, lto in sources if lto == "thin")
                full = 1 if thin < len(sources) else 0
                expected = ["%s/o.obj" % out] + ["%s/o.%d.obj" % (out, n) for n in range(1, thin + full)]
                with open(self.path(out, "list.txt")) as f:
                    self.assertEqual(f.read().split(), expected)
                for name in expected:
                    with open(self.path(name), "rb") as f:
                        self.assertEqual(f.read(2), COFF_I386, name)
                program, _ = self.link_listed("%s/list.txt" % out)
                self.assertEqual(self.run_windows_program(program), 42)
                # Through the driver, which deletes the extra objects with its other files.
                self.assert_links_and_runs(objects, "-qipo")

    def test_thin_objects_are_read_as_full_ones_for_a_single_output(self):
        objects = [self.compile("main.c", MAIN_C, "thin"), self.compile("helper.c", HELPER_C, True)]
        self.assert_links_and_runs(objects, "-qipo")
        code, err = self.drive("-qipo_c", "-qipo_out=opt", *objects)
        self.assertEqual(code, 0, err)
        start = self.routine(self.disassembly(self.path("opt.obj")), "_start")
        self.assertNotIn("call", start)
        self.assertIn("$0x2a", start)

    def test_library_members_the_link_needs_are_optimized_with_the_objects(self):
        main_obj = self.compile("main.c", LIB_MAIN_C)
        members = [self.compile(os.path.join("lib", name), text, "thin" if name == "b.c" else True)
                   for name, text in LIB_MEMBERS.items()]
        subprocess.run([LIB_TOOL, "/OUT:" + self.path("lib", "bits.lib"), *[self.path(m) for m in members]],
                       check=True, timeout=120)
        for m in members:
            os.remove(self.path(m))
        link_args = [*LINK_OPTIONS, "/LIBPATH:lib", "bits.lib"]
        args = self.argument_file("link.txt", link_args)
        code, err = self.backend("-mIPOPT_linker_args=" + args, "-mGLOB_obj_output_file=o.obj",
                                 "-mIPOPT_object_files=list.txt", main_obj)
        self.assertEqual((code, err), (0, ""))
        with open(self.path("list.txt")) as f:
            listed = f.read().split()
        symbols = "".join(self.disassembly(self.path(o)) for o in listed)
        # lib_a, called only from bitcode, is inlined into start and gone; lib_b, a ThinLTO
        # module of its own, stays for the object that calls it.
        self.assertNotIn("<_lib_a>", symbols)
        self.assertIn("<_lib_b>", symbols)
        self.assertNotIn("_lib_unused", symbols)
        # The linker finds every member's symbol defined already and loads none of them.
        program, said = self.link_listed("list.txt", "/LIBPATH:lib", "bits.lib")
        self.assertNotIn("Loaded bits.lib(", said)
        self.assertEqual(self.run_windows_program(program), 42)
        # Through the driver, which hands the back end the link's arguments.
        self.assert_links_and_runs([main_obj, "/LIBPATH:lib", "bits.lib"], "-qipo")

    def test_cmake_project_with_ipo_links_through_ipodrive(self):
        src = self.path("project")
        os.makedirs(src)
        for name, text in (("CMakeLists.txt", CMAKE_LISTS), ("main.c", SQUARE_MAIN_C),
                           ("util.c", SQUARE_UTIL_C), ("toolchain.cmake", CMAKE_TOOLCHAIN)):
            with open(os.path.join(src, name), "w") as f:
                f.write(text)
        build = self.path("build")
        env = dict(os.environ, PATH=os.pathsep.join([harness.BIN, os.environ.get("PATH", "")]),
                   TMP=self.tmpdir)
        for command in (["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                         "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(src, "toolchain.cmake"),
                         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"],
                        ["cmake", "--build", build, "-v"]):
            r = subprocess.run(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
            self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))
        log = r.stdout.decode(errors="replace")
        self.assertIn(os.path.join(harness.BIN, "ipodrive"), log)
        self.assertIn("-qipo", log)
        with open(os.path.join(build, "compile_commands.json")) as f:
            self.assertIn("-flto=thin", f.read())
        self.assertEqual(os.listdir(self.tmpdir), [], "temporary files left behind")
        self.assertEqual(self.run_windows_program(os.path.join(build, "square.exe")), 42)

    def test_damaged_bitcode_ends_with_an_error_naming_the_file(self):
        # Bytes replaced at random (with a fixed seed, in objects compiled in place so that
        # no temporary name is in them): the run either succeeds or ends with status 1 and
        # a last line that names one of the two inputs; never a signal.
        pristine = {}
        for name, text in (("main.c", MAIN_C), ("helper.c", HELPER_C)):
            with open(self.path(name), "w") as f:
                f.write(text)
            subprocess.run([CLANG, TARGET, "-O2", "-flto", "-c", name, "-o", name[:-2] + ".obj"], cwd=self.tmp,
                           check=True, timeout=120)
            with open(self.path(name[:-2] + ".obj"), "rb") as f:
                pristine[name[:-2] + ".obj"] = f.read()
        rng = random.Random(25)
        outcomes = {}
        for run in range(60):
            victim = rng.choice(sorted(pristine))
            for name, data in pristine.items():
                data = bytearray(data)
                if name == victim:
                    for _ in range(rng.randint(1, 5)):
                        data[rng.randrange(len(data))] = rng.randrange(256)
                with open(self.path(name), "wb") as f:
                    f.write(data)
            code, err = self.backend("-mGLOB_obj_output_file=o.obj", "-mIPOPT_object_files=l.txt",
                                     *sorted(pristine), timeout=60)
            last = err.splitlines()[-1] if err else ""
            with self.subTest(run=run, victim=victim):
                self.assertIn(code, (0, 1), err)
                if code == 1:
                    self.assertRegex(last, r"^ccback: error: (main|helper)\.obj: ", err)
            outcomes[code] = outcomes.get(code, 0) + 1
        self.assertGreater(outcomes.get(1, 0), 30, outcomes)
        with open(self.path("main.obj"), "wb") as f:
            f.write(pristine["main.obj"][:-40])
        code, err = self.drive("-qipo", "/OUT:" + self.path("no.exe"), *LINK_OPTIONS, "main.obj", "helper.obj")
        self.assertEqual(code, 1, err)
        self.assertRegex(err, r"ccback: error: main\.obj: [^\n]+\n" + re.escape(IPO_ERROR) + "$")

    def test_outputs_that_name_an_input_or_each_other_are_refused(self):
        main_obj = self.compile("main.c", MAIN_C)
        with open(self.path(main_obj), "rb") as f:
            before = f.read()
        os.symlink(main_obj, self.path("alias.obj"))
        cases = [  # outputs, the message
            (["-mGLOB_obj_output_file=" + main_obj, "-mIPOPT_object_files=list.txt"],
             "output 'main.obj' is the input 'main.obj'"),
            (["-mGLOB_obj_output_file=o.obj", "-mIPOPT_object_files=" + main_obj],
             "output 'main.obj' is the input 'main.obj'"),
            (["-mGLOB_obj_output_file=alias.obj", "-mIPOPT_object_files=list.txt"],
             "output 'alias.obj' is the input 'main.obj'"),
            (["-mGLOB_obj_output_file=o.obj", "-mIPOPT_object_files=./o.obj"],
             "outputs 'o.obj' and './o.obj' are the same file"),
            (["-mGLOB_as_output_file=o.asm", "-mIPOPT_object_files=o.asm"],
             "outputs 'o.asm' and 'o.asm' are the same file"),
            (["-mGLOB_obj_output_file=o.obj", "-mIPOPT_object_files=args.txt", "@args.txt"],
             "output 'args.txt' is the input 'args.txt'"),
        ]
        self.argument_file("args.txt", [])
        for outputs, message in cases:
            with self.subTest(outputs=outputs):
                code, err = self.backend(*outputs, main_obj)
                self.assertEqual((code, err), (1, "ccback: error: %s: nothing written\n" % message))
                with open(self.path(main_obj), "rb") as f:
                    self.assertEqual(f.read(), before)
                self.assertFalse(os.path.exists(self.path("list.txt")))
                self.assertFalse(os.path.exists(self.path("o.obj")))
        # A failed write removes nothing it did not make: not the link in the way, not
        # the device it names.
        os.symlink("/dev/full", self.path("full.obj"))
        code, err = self.backend("-mGLOB_obj_output_file=full.obj", main_obj)
        self.assertTrue(os.path.islink(self.path("full.obj")))
        self.assertEqual((code, err), (1, "ccback: error: cannot write 'full.obj': not a regular file\n"))
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/full").st_mode))

    def test_only_regular_files_are_read(self):
        main_obj = self.compile("main.c", MAIN_C)
        os.mkfifo(self.path("fifo"))
        os.mkdir(self.path("dir.obj"))
        cases = [  # arguments, the file named
            (["fifo"], "fifo"),
            (["@fifo"], "fifo"),
            (["-mIPOPT_linker_args=fifo"], "fifo"),
            (["/dev/zero"], "/dev/zero"),
            (["dir.obj"], "dir.obj"),
        ]
        for args, name in cases:
            with self.subTest(args=args):
                code, err = self.backend("-mGLOB_obj_output_file=o.obj", main_obj, *args, timeout=30)
                self.assertEqual((code, err), (1, "ccback: error: %s: not a regular file\n" % name))
                self.assertFalse(os.path.exists(self.path("o.obj")))

    def test_argument_files_with_cr_lf_read_as_the_drivers(self):
        objects = [self.compile("main.c", MAIN_C), self.compile("helper.c", HELPER_C)]
        args = self.argument_file("args.txt", ["-mGLOB_obj_output_file=o.obj", "-mIPOPT_object_files=l.txt",
                                               *objects], line_end="\r\n")
        link = self.argument_file("link.txt", LINK_OPTIONS, line_end="\r\n")
        code, err = self.backend("@" + args, "-mIPOPT_linker_args=" + link)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(sorted(os.listdir(self.tmp)),
                         sorted(["args.txt", "link.txt", "l.txt", "o.obj", "main.c", "main.obj", "helper.c",
                                 "helper.obj", "tmp"]))
        with open(self.path("l.txt"), "rb") as f:
            self.assertEqual(f.read(), b"o.obj\n")


if __name__ == "__main__":
    unittest.main()
