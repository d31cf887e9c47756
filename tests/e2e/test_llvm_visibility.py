"""What ipodrive -qipo keeps of a program, and how it makes the code: with no keep list the
link decides which routines stay visible, as lld-link's own link-time optimizer decides
it, and the program ccback and lld-link make is the one lld-link-22 makes of the same
bitcode alone (same symbols, about the same size); what the link needs stays and runs
under Wine (exports, .def files, includes, dllexport, ordinary objects and library members
that call into the bitcode, the entry point of each subsystem); code generation in
partitions lists one object per partition, gives the same bytes for the same inputs and
keeps apart a local routine and another object's global of the same name."""
import os
import re
import subprocess
import unittest

import harness
from llvm_tools import CLANG, LIB_TOOL, TARGET, LlvmCase

# The reference: lld-link-22, whose link-time optimizer reads clang-22's bitcode.
LINKER = "lld-link-22"
KERNEL32 = "/usr/i686-w64-mingw32/lib/libkernel32.a"
READOBJ = "llvm-readobj-22"
PROGRAM = ["/ENTRY:start", "/SUBSYSTEM:CONSOLE", "/NODEFAULTLIB"]

# start() returns 42 through helper() of another file; unused() is called by nobody, and
# its constant shows whether its code is in a program.
MAIN_C = "int helper(int x);\nint start(void) { return helper(20) + 2; }\n"
HELPER_C = "int helper(int x) { return x * 2; }\nint unused(int x) { return x * 0x13572468; }\n"
UNUSED_CODE = bytes.fromhex("68245713")
# kept() is called by nobody in the program; only the link can keep it.
KEPT_C = "int kept(int x) { return x * 0x2468ace; }\n"
KEPT_CODE = bytes.fromhex("ce8a4602")
# An ordinary object, alone or as a library member, that calls back into the bitcode.
CALLER_C = "int helper(int x);\nint twice(int x) { return helper(x) * 2; }\n"
TWICE_MAIN_C = "int twice(int x);\nint start(void) { return twice(10) + 2; }\n"

# A C run time's start-up routines, each a member of its own that calls the program's.
CRT = {
    "crt0.c": "int main(void);\nint mainCRTStartup(void) { return main(); }\n",
    "wcrt0.c": "int wmain(void);\nint wmainCRTStartup(void) { return wmain(); }\n",
    "wincrt0.c": "int __stdcall WinMain(void *, void *, char *, int);\n"
                 "int WinMainCRTStartup(void) { return WinMain(0, 0, 0, 0); }\n",
    "wwincrt0.c": "int __stdcall wWinMain(void *, void *, unsigned short *, int);\n"
                  "int wWinMainCRTStartup(void) { return wWinMain(0, 0, 0, 0); }\n",
    "dllcrt0.c": "int __stdcall DllMain(void *, unsigned long, void *);\n"
                 "int __stdcall _DllMainCRTStartup(void *h, unsigned long why, void *r)"
                 " { return DllMain(h, why, r); }\n",
}

# A DLL whose start-up routine comes from the run time above and whose DllMain sets what
# its export answers; a program of ordinary code that calls the export.
DLL_C = """static int ready;
int __stdcall DllMain(void *h, unsigned long why, void *r) { if (why == 1) ready = 40; return 1; }
__declspec(dllexport) int get(void) { return ready + 2; }
int unused(int x) { return x * 0x13572468; }
"""
DLL_USER_C = "__declspec(dllimport) int get(void);\nint start(void) { return get(); }\n"


def generated_program(files, routines):
    """C sources of a program whose routines call routines of other files and do work
    that depends on the program's last argument (read through GetCommandLineA), so that
    nothing folds; a fifth of the routines are called by nobody."""
    total = files * routines
    called = total * 4 // 5

    def name(g):
        return "r_%d_%d" % (g % files, g // files)

    sources = {}
    for k in range(files):
        declared, bodies = set(), []
        for j in range(routines):
            g = j * files + k
            work = " ".join("x = (x ^ (x >> %d)) * %du + %du;" % (3 + (g + t) % 11, (g * 40503 + t) | 1, g + t)
                            for t in range(4))
            if g >= called - 1:
                tail = "return x;"
            else:
                a, b = g + 1, min(g + 2 + g % 3, called - 1)
                declared.update((a, b))
                tail = "return (x & %du) ? %s(x) : %s(x + 1u);" % (1 << (g % 5), name(a), name(b))
            bodies.append("unsigned %s(unsigned x) { %s %s }" % (name(g), work, tail))
        lines = ["unsigned %s(unsigned x);" % name(d) for d in sorted(declared)]
        if k == 0:
            lines += ["unsigned r_0_0(unsigned x);",
                      "__declspec(dllimport) const char *__stdcall GetCommandLineA(void);",
                      "int start(void) { const char *p = GetCommandLineA(), *last = p;",
                      "  for (; *p; p++) if (*p == ' ') last = p + 1;",
                      "  unsigned seed = 0; while (*last) seed = seed * 31u + (unsigned char)*last++;",
                      "  unsigned s = 0; for (unsigned i = 0; i < 100u; i++) s += r_0_0(seed + i);",
                      "  return (int)(s & 127); }"]
        sources["gen/part%02d.c" % k] = "\n".join(lines + bodies) + "\n"
    return sources


def map_symbols(path, others):
    """The symbols that a link map shows from the optimized objects (every object but the
    files named in `others` and library members), public and static alike: a local
    symbol that partitions made global is named as before."""
    symbols = set()
    with open(path) as f:
        for line in f:
            fields = line.split()
            if len(fields) != 4 or not re.match(r"^[0-9a-f]{4}:[0-9a-f]{8}$", fields[0]) \
                    or not re.match(r"^[0-9a-f]{16}$", fields[2]):
                continue
            name, origin = fields[1], fields[3]
            if ":" in origin or origin in others or name.startswith("."):
                continue
            symbols.add(re.sub(r"\.part\.[0-9a-f]{16}$", "", name))
    return symbols


@unittest.skipIf(harness.WINDOWS, "the LLVM back end is a Linux program: this check runs in the Linux builds")
class LlvmVisibilityTest(LlvmCase):
    TOOLS = LlvmCase.TOOLS + (LINKER, READOBJ)
    WINE_PREFIX = "llvm-visibility-wineprefix"

    def compile_all(self, sources, lto=True):
        return [self.compile(name, text, lto) for name, text in sources.items()]

    def library(self, name, sources):
        """A library (llvm-lib) of ordinary objects compiled from `sources`."""
        objects = [self.path(self.compile(os.path.join(name + ".d", src), text, lto=False))
                   for src, text in sources.items()]
        subprocess.run([LIB_TOOL, "/OUT:" + self.path(name)] + objects, check=True, timeout=120)
        return name

    def both_links(self, program, args, partitions=None):
        """The program linked by ipodrive -qipo (with `partitions` when given) and by
        lld-link-22's own link-time optimizer alone, each with a map; returns the two
        programs' paths and the driver's messages."""
        ours = self.path("ours", program)
        theirs = self.path("lld", program)
        for d in ("ours", "lld"):
            os.makedirs(self.path(d), exist_ok=True)
        options = ["-qipo_opts=-mIPOPT_partitions=%d" % partitions] if partitions else []
        code, err = self.drive("-qipo", *options, "/OUT:" + ours, "/MAP:" + ours + ".map", *args)
        self.assertEqual(code, 0, err)
        r = subprocess.run([LINKER, "/OUT:" + theirs, "/MAP:" + theirs + ".map", *args], cwd=self.tmp,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))
        return ours, theirs, err

    def assert_same_program(self, ours, theirs, others=(), size_margin=0.05):
        """The two programs hold the same routines and data of the bitcode, and their sizes
        are within `size_margin` of each other."""
        others = {os.path.basename(o) for o in others}
        symbols = map_symbols(theirs + ".map", others)
        self.assertTrue(symbols, "no symbol of the optimized code in " + theirs + ".map")
        self.assertEqual(map_symbols(ours + ".map", others), symbols)
        ours_size, theirs_size = os.path.getsize(ours), os.path.getsize(theirs)
        self.assertLessEqual(abs(ours_size - theirs_size), size_margin * theirs_size, (ours_size, theirs_size))

    def program_bytes(self, path):
        with open(path, "rb") as f:
            return f.read()

    def exports(self, path):
        out = subprocess.run([READOBJ, "--coff-exports", path], check=True, stdout=subprocess.PIPE,
                             timeout=120).stdout.decode()
        return re.findall(r"Name: (\S+)", out)

    def test_routines_nobody_calls_are_gone_as_from_lld_links_own_optimizer(self):
        objects = [self.compile("main.c", MAIN_C), self.compile("helper.c", HELPER_C)]
        ours, theirs, _ = self.both_links("prog.exe", PROGRAM + objects)
        self.assertNotIn(UNUSED_CODE, self.program_bytes(ours))
        self.assert_same_program(ours, theirs)
        self.assertEqual(self.run_windows_program(ours), 42)
        # A larger program, whose routines cannot fold away, at one partition and at several.
        objects = self.compile_all(generated_program(8, 6))
        for partitions in (1, 3):
            with self.subTest(partitions=partitions):
                ours, theirs, _ = self.both_links("gen%d.exe" % partitions, PROGRAM + ["/SAFESEH:NO", KERNEL32] + objects,
                                                  partitions=partitions)
                self.assert_same_program(ours, theirs)
                statuses = [subprocess.run(["wine", p, "7"], env=self.wine_env, cwd=self.tmp, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           timeout=300).returncode for p in (ours, theirs)]
                self.assertEqual(statuses[0], statuses[1])

    def test_what_the_link_needs_stays_and_runs(self):
        main_obj = self.compile("main.c", MAIN_C)
        helper_obj = self.compile("helper.c", HELPER_C)
        kept_obj = self.compile("kept.c", KEPT_C)
        with open(self.path("exports.def"), "w") as f:
            f.write("NAME prog.exe\nEXPORTS\n  kept @1\n")
        caller_obj = self.compile("caller.c", CALLER_C, lto=False)
        twice_main = self.compile("twice_main.c", TWICE_MAIN_C)
        callers = self.library("callers.lib", {"caller.c": CALLER_C})
        cases = [  # what keeps it, the link's arguments, the code that must stay, exported names
            ("/EXPORT:", PROGRAM + ["/EXPORT:kept", main_obj, helper_obj, kept_obj], KEPT_CODE, ["kept"]),
            ("/DEF:", PROGRAM + ["/DEF:exports.def", main_obj, helper_obj, kept_obj], KEPT_CODE, ["kept"]),
            ("/INCLUDE:", PROGRAM + ["/INCLUDE:_kept", main_obj, helper_obj, kept_obj], KEPT_CODE, []),
            ("an ordinary object", PROGRAM + [twice_main, caller_obj, helper_obj], None, []),
            ("a library member", PROGRAM + [twice_main, helper_obj, callers], None, []),
        ]
        for label, args, code, exported in cases:
            with self.subTest(label):
                ours, theirs, _ = self.both_links(label.strip("/:").replace(" ", "_") + ".exe", args)
                self.assertEqual(self.run_windows_program(ours), 42)
                program = self.program_bytes(ours)
                if code:
                    self.assertIn(code, program)
                self.assertNotIn(UNUSED_CODE, program)
                self.assertEqual(self.exports(ours), exported)
                self.assert_same_program(ours, theirs, others=[caller_obj])

    def test_default_entry_point_of_each_subsystem(self):
        crt = self.library("crt.lib", CRT)
        cases = [  # the program's routines, the link's options, its exit status
            ("int main(void) { return 42; }", [], 42),
            ("int wmain(void) { return 43; }", [], 43),
            ("int __stdcall WinMain(void *a, void *b, char *c, int d) { return 44; }", [], 44),
            ("int __stdcall wWinMain(void *a, void *b, unsigned short *c, int d) { return 45; }", [], 45),
            ("int main(void) { return 42; }\nint wmain(void) { return 43; }", [], 42),
            ("int main(void) { return 42; }\n"
             "int __stdcall WinMain(void *a, void *b, char *c, int d) { return 44; }", ["/SUBSYSTEM:WINDOWS"], 44),
        ]
        for n, (source, options, status) in enumerate(cases):
            with self.subTest(source=source, options=options):
                obj = self.compile("entry%d.c" % n, source + "\nint unused(int x) { return x * 0x13572468; }\n")
                ours, theirs, _ = self.both_links("entry%d.exe" % n, ["/NODEFAULTLIB", *options, obj, crt])
                self.assertEqual(self.run_windows_program(ours), status)
                self.assertNotIn(UNUSED_CODE, self.program_bytes(ours))
                self.assert_same_program(ours, theirs)
        with self.subTest("a DLL: its start-up routine, DllMain and its export"):
            dll_obj = self.compile("dll.c", DLL_C)
            ours, theirs, _ = self.both_links("lib.dll", ["/DLL", "/NODEFAULTLIB", dll_obj, crt])
            self.assertEqual(self.exports(ours), ["get"])
            self.assertNotIn(UNUSED_CODE, self.program_bytes(ours))
            self.assert_same_program(ours, theirs)
            user_obj = self.compile("dll_user.c", DLL_USER_C, lto=False)
            program = self.path("ours", "dll_user.exe")
            subprocess.run([LINKER, "/OUT:" + program, *PROGRAM, user_obj, self.path("ours", "lib.lib")],
                           cwd=self.tmp, check=True, timeout=120)
            self.assertEqual(self.run_windows_program(program), 42)

    def test_a_keep_list_still_decides_and_warns_of_names_nobody_defines(self):
        objects = [self.compile("main.c", MAIN_C), self.compile("helper.c", HELPER_C)]
        with open(self.path("link.txt"), "w") as f:
            f.write("\n".join(PROGRAM) + "\n")
        symbols = {}
        for label, keep in (("the link", []), ("a keep list", ["-mIPOPT_keep_symbols=start,strat,unused"])):
            out = label.replace(" ", "_")
            os.makedirs(self.path(out))
            code, err = self.backend(*keep, "-mIPOPT_linker_args=link.txt", "-mGLOB_obj_output_file=%s/o.obj" % out,
                                     "-mIPOPT_object_files=%s/list.txt" % out, *objects)
            self.assertEqual(code, 0, err)
            symbols[label] = self.disassembly(self.path(out, "o.obj"))
            program, _ = self.link_listed("%s/list.txt" % out, program=out + ".exe")
            self.assertEqual(self.run_windows_program(program), 42)
            if keep:
                self.assertEqual(err, "ccback: warning: -mIPOPT_keep_symbols= names 'strat', which no object defines\n")
        self.assertNotIn("<_unused>", symbols["the link"])
        self.assertIn("<_unused>", symbols["a keep list"])
        self.assertNotIn("<_helper>", symbols["a keep list"])

    def test_what_cannot_be_read_keeps_every_symbol_visible(self):
        objects = [self.compile("main.c", MAIN_C), self.compile("helper.c", HELPER_C)]
        with open(self.path("bad.def"), "w") as f:
            f.write("EXPORTS\n  kept=\n")
        thin_member = self.path(self.compile("thin/kept.c", KEPT_C, lto=False))
        subprocess.run([LIB_TOOL, "/llvmlibthin", "/OUT:" + self.path("thin.lib"), thin_member], check=True, timeout=120)
        cases = [  # the link's further arguments, the warning
            (["/DEF:bad.def"], "ccback: warning: bad.def: a name expected after 'kept='; every symbol stays visible\n"),
            (["/DEF:gone.def"], "ccback: warning: gone.def: No such file or directory; every symbol stays visible\n"),
            (["thin.lib"], "ccback: warning: a thin archive among the libraries is left to the linker; every symbol"
                           " stays visible\n"),
        ]
        for n, (args, warning) in enumerate(cases):
            with self.subTest(args=args):
                with open(self.path("link%d.txt" % n), "w") as f:
                    f.write("\n".join(PROGRAM + args) + "\n")
                code, err = self.backend("-mIPOPT_linker_args=link%d.txt" % n, "-mGLOB_obj_output_file=o%d.obj" % n,
                                         "-mIPOPT_object_files=list%d.txt" % n, *objects)
                self.assertEqual((code, err), (0, warning))
                self.assertIn("<_unused>", self.disassembly(self.path("o%d.obj" % n)))

    def test_partitions_list_one_object_each_and_give_the_same_bytes(self):
        objects = self.compile_all(generated_program(6, 5))
        with open(self.path("link.txt"), "w") as f:
            f.write("\n".join(PROGRAM + ["/SAFESEH:NO", KERNEL32]) + "\n")
        made = {}
        for run, partitions in enumerate((4, 1, 4)):
            out = "p%d" % run
            os.makedirs(self.path(out))
            code, err = self.backend("-mIPOPT_partitions=%d" % partitions, "-mIPOPT_linker_args=link.txt",
                                     "-mGLOB_obj_output_file=%s/o.obj" % out, "-mIPOPT_object_files=%s/list.txt" % out,
                                     *objects)
            self.assertEqual((code, err), (0, ""))
            with open(self.path(out, "list.txt")) as f:
                listed = f.read().split()
            self.assertEqual(listed, ["%s/o.obj" % out] + ["%s/o.%d.obj" % (out, n) for n in range(1, partitions)])
            made[run] = [self.program_bytes(self.path(name)) for name in listed]
            program, _ = self.link_listed("%s/list.txt" % out, "/SAFESEH:NO", KERNEL32, program=out + ".exe")
            self.assertIn(self.run_windows_program(program), range(128))
        self.assertEqual(made[0], made[2])
        # Through the driver, which deletes the further objects with its temporary files;
        # the back end tells how long each step took.
        code, err = self.drive("-qipo", "-qipo_opts=-mIPOPT_partitions=3 -mIPOPT_report_times", "-qipo_list=driver.txt",
                               "/OUT:" + self.path("driven.exe"), *PROGRAM, "/SAFESEH:NO", KERNEL32, *objects)
        self.assertEqual(code, 0, err)
        with open(self.path("driver.txt")) as f:
            self.assertEqual(len(f.read().split()), 3)
        self.assertEqual(re.findall(r"^ccback: time: (\S.*?) +[0-9]+\.[0-9]{3} s$", err, re.M),
                         ["reading the inputs", "checking the bitcode", "optimization", "code generation",
                          "writing the outputs"])

    def test_partitions_keep_a_local_routine_apart_from_a_global_of_its_name(self):
        # clash() of local.c is its own; an ordinary object defines a global clash() for its
        # own use. Partitions make the local one global in its object, under another name.
        local_c = ("__attribute__((noinline)) static int clash(int x) { return x + 1; }\nint other(int x);\n"
                   "int start(void) { volatile int v = 1; return clash(v) * 10 + other(v); }\n")
        other_c = "int clash(int x) { return x + 100; }\nint other(int x) { return clash(x) - 100; }\n"
        objects = [self.compile("local.c", local_c), self.compile("other.c", other_c, lto=False)]
        for partitions in (1, 4):
            with self.subTest(partitions=partitions):
                program = self.path("clash%d.exe" % partitions)
                code, err = self.drive("-qipo", "-qipo_opts=-mIPOPT_partitions=%d" % partitions, "/OUT:" + program,
                                       *PROGRAM, *objects)
                self.assertEqual(code, 0, err)
                self.assertEqual(self.run_windows_program(program), 21)


if __name__ == "__main__":
    unittest.main()
