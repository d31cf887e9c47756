"""ipodrive with the real tools, as a build engineer on Linux uses them: the walkthrough
of the README and the manual page run as written, objects with clang's default suffix,
the default assembler, assembler failures, and a driver started by its full name from a
folder that is not on the search path."""
import os
import re
import shutil
import subprocess
import unittest

import harness
from llvm_tools import CLANG, IPO_ERROR, LINK_OPTIONS, TARGET

LLVM_MC = "llvm-mc-22"

# start() returns 42 through a routine of another file.
MAIN_C = "int helper(int x);\nint start(void) { return helper(20) + 2; }\n"
HELPER_C = "int helper(int x) { return x * 2; }\n"


def walkthrough_from_readme():
    """The files and commands of the README's walkthrough: each indented block after a
    "<!-- walkthrough ... -->" marker, by the marker's words."""
    with open(os.path.join(harness.SOURCE, "README.md")) as f:
        lines = f.read().split("\n")
    blocks, i = {}, 0
    while i < len(lines):
        m = re.match(r"<!-- walkthrough (.*) -->$", lines[i])
        i += 1
        if not m:
            continue
        block = []
        while i < len(lines) and (lines[i] == "" or lines[i].startswith("    ")):
            block.append(lines[i][4:])
            i += 1
        blocks[m.group(1)] = "\n".join(block).strip("\n") + "\n"
    return blocks


def walkthrough_from_manual():
    """The same from the manual page: each literal display after a walkthrough comment,
    with roff's escapes read back."""
    with open(os.path.join(harness.SOURCE, "man", "ipodrive.1")) as f:
        text = f.read()
    blocks = {}
    for name, body in re.findall(r'^\.\\" walkthrough ([^\n]*)\n\.Bd -literal[^\n]*\n(.*?)^\.Ed$', text,
                                 re.M | re.S):
        blocks[name] = body.replace("\\e", "\\").replace("\\&", "")
    return blocks


@unittest.skipIf(harness.WINDOWS, "the LLVM back end and ipoasm are Linux programs: this check runs in the Linux builds")
class ToolchainTest(harness.TempDirTestCase):
    @classmethod
    def setUpClass(cls):
        for tool in (CLANG, harness.DEFAULT_LINKER, LLVM_MC, "wine"):
            if not shutil.which(tool):
                raise AssertionError("missing tool: %s (scripts/setup.sh installs it)" % tool)
        for tool in ("ipodrive", "ccback", "ipoasm"):
            harness.binary(tool)
        # One Wine prefix for the suite, in the build tree; its server is stopped at the end.
        cls.wine_env = harness.private_wine_env("toolchain-wineprefix")
        cls.addClassCleanup(harness.stop_wine_server, dict(os.environ, **cls.wine_env))

    def setUp(self):
        super().setUp()
        self.tmpdir = self.path("tmp")
        os.makedirs(self.tmpdir)
        # The search path of a user who has not put the build's folder on it.
        self.user_path = os.pathsep.join(d for d in os.environ.get("PATH", "").split(os.pathsep)
                                         if d and os.path.realpath(d) != os.path.realpath(harness.BIN))

    def compile(self, name, text):
        """Compiles name.c to bitcode under clang's own default name, name.o."""
        with open(self.path(name + ".c"), "w") as f:
            f.write(text)
        subprocess.run([CLANG, TARGET, "-O2", "-flto", "-c", name + ".c"], cwd=self.tmp, check=True,
                       timeout=120)
        return name + ".o"

    def drive(self, *args, program=None, path=None):
        """The driver by its full name, with the user's search path and TMP of the test's
        own, which must be empty afterwards."""
        env = {"TMP": self.tmpdir, "PATH": self.user_path if path is None else path}
        r = harness.run(program or harness.binary("ipodrive"), args, env=env, cwd=self.tmp, timeout=300)
        self.assertEqual(os.listdir(self.tmpdir), [], "temporary files left behind")
        return r.returncode, r.stderr.decode(errors="replace")

    def run_windows_program(self, program):
        """The exit status and standard output of a Windows program under Wine. Files, not
        pipes: a Wine server started by this run would hold pipes open while it lives."""
        out = self.path("wine.out")
        with open(out, "wb") as stdout:
            status = subprocess.run(["wine", program], env=dict(os.environ, **self.wine_env), cwd=self.tmp,
                                    stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.DEVNULL,
                                    timeout=300).returncode
        with open(out, "rb") as f:
            return status, f.read()

    def test_readme_walkthrough_runs_as_written(self):
        blocks = walkthrough_from_readme()
        self.assertEqual(sorted(blocks), ["commands", "file main.c", "file util.c"])
        # The manual page gives the same files and commands.
        self.assertEqual(walkthrough_from_manual(), blocks)
        for name in ("main.c", "util.c"):
            with open(self.path(name), "w") as f:
                f.write(blocks["file " + name])
        # Typed into a shell one after the other, with the build's tools in front of PATH.
        env = dict(os.environ, PATH=harness.BIN + os.pathsep + self.user_path, TMP=self.tmpdir, **self.wine_env)
        out = self.path("shell.out")
        with open(out, "wb") as stdout:
            shell = subprocess.run(["bash", "-c", blocks["commands"]], cwd=self.tmp, env=env,
                                   stdin=subprocess.DEVNULL, stdout=stdout, stderr=subprocess.PIPE,
                                   timeout=600)
        with open(out, "rb") as f:
            output = f.read().decode(errors="replace")
        err = shell.stderr.decode(errors="replace")
        self.assertIn("# prints hello, then 42", blocks["commands"])
        self.assertEqual(output, "hello\n42\n", err)
        self.assertIn("ipodrive: performing multi-file optimizations (IPO)\n"
                      "ipodrive: executing 'lld-link'\n", err)
        self.assertEqual(sorted(os.listdir(self.tmp)), ["app.exe", "main.c", "main.o", "shell.out", "tmp",
                                                        "util.c", "util.o"])
        self.assertEqual(os.listdir(self.tmpdir), [])

    def test_default_assembler_assembles_the_optimized_object(self):
        objects = [self.compile("main", MAIN_C), self.compile("helper", HELPER_C)]
        program = self.path("prog.exe")
        code, err = self.drive("-qipo", "-quse_asm", "-qtracex", "/OUT:" + program, *LINK_OPTIONS, *objects)
        self.assertEqual(code, 0, err)
        self.assertIn("\nipoasm \\\n    /Ml \\\n    /t \\\n", err)
        self.assertEqual(self.run_windows_program(program)[0], 42)

    def test_driver_by_its_full_name_finds_its_back_end(self):
        # An unpacked build: nothing of it is on the search path, and the driver is run
        # from another directory (as in the test of the default assembler).
        objects = [self.compile("main", MAIN_C), self.compile("helper", HELPER_C)]
        program = self.path("prog.exe")
        code, err = self.drive("-qipo", "/OUT:" + program, *LINK_OPTIONS, *objects)
        self.assertEqual(code, 0, err)
        self.assertEqual(self.run_windows_program(program)[0], 42)

    def test_ipoasm_failures_end_non_zero_and_leave_no_object(self):
        with open(self.path("bad.s"), "w") as f:
            f.write("\tbogus %eax\n")
        with open(self.path("good.s"), "w") as f:
            f.write("\t.text\n\tretl\n")
        empty = self.path("empty")
        os.makedirs(empty)
        cases = [  # label, source, search path, status, message
            ("bad mnemonic", "bad.s", None, 1, "error: invalid instruction mnemonic 'bogus'"),
            ("missing source", "missing.s", None, 1, "missing.s: No such file or directory"),
            ("no llvm-mc", "good.s", empty, 1,
             "ipoasm: error: could not run 'llvm-mc-22': No such file or directory\n"),
        ]
        for label, source, path, status, message in cases:
            with self.subTest(label):
                obj = self.path("out.obj")
                with open(obj, "w") as f:
                    f.write("from an earlier run")
                env = {} if path is None else {"PATH": path}
                r = harness.run("ipoasm", ["/Ml", "/t", source, ",", "out.obj", ",", "nul", ",", "nul", ","],
                                env=env, cwd=self.tmp)
                self.assertEqual(r.returncode, status, r.stderr)
                self.assertIn(message, r.stderr.decode())
                self.assertFalse(os.path.exists(obj), "an old object is left for the link")
        with self.subTest("success"):
            r = harness.run("ipoasm", ["good.s", ",", "good.obj", ","], cwd=self.tmp)
            self.assertEqual((r.returncode, r.stderr), (0, b""))
            self.assertTrue(os.path.getsize(self.path("good.obj")) > 0)

    def test_ipoasm_help_and_version(self):
        r = harness.run("ipoasm", ["--help"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(r.stdout.startswith(b"Usage: ipoasm [/Ml] [/t] SOURCE"), r.stdout)
        r = harness.run("ipoasm", ["--version"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.decode(), r"^ipoasm \(ostrel-tools\) \d+\.\d+(\.\d+)*\n$")
        self.assertEqual(r.stderr, b"")

    def test_driver_does_not_link_after_a_failed_assembly(self):
        # A stand-in back end writes assembly that the real assembler refuses; one that
        # assembles cannot reach llvm-mc.
        stubs = harness.install_stub(self.path("stubs"), "ccback", harness.DEFAULT_LINKER)
        tools = self.path("tools")
        os.makedirs(tools)
        shutil.copy2(harness.binary("ipoasm"), tools)
        log = self.path("stub.log")
        with open(self.path("a.obj"), "w") as f:
            f.write("an object")
        cases = [  # label, driver options, search path of the run, message of ipoasm
            ("bad assembly", ["-qipo", "-quse_asm"], [stubs, tools] + self.user_path.split(os.pathsep),
             "error: invalid instruction mnemonic 'stub'"),
            ("no llvm-mc", ["-qipo", "-quse_asm"], [stubs, tools],
             "ipoasm: error: could not run 'llvm-mc-22'"),
            ("object only", ["-qipo_c", "-quse_asm"], [stubs, tools] + self.user_path.split(os.pathsep),
             "error: invalid instruction mnemonic 'stub'"),
        ]
        for label, options, path, message in cases:
            with self.subTest(label):
                if os.path.exists(log):
                    os.remove(log)
                with open(self.path("ipo_out.obj"), "w") as f:
                    f.write("from an earlier run")
                r = harness.run(harness.lone_copy("ipodrive"), options + ["/OUT:a.exe", "a.obj"], cwd=self.tmp,
                                env={"TMP": self.tmpdir, "STUB_LOG": log, "PATH": os.pathsep.join(path)})
                err = r.stderr.decode()
                self.assertEqual(r.returncode, 1, err)
                self.assertIn(message, err)
                self.assertTrue(err.endswith(IPO_ERROR), err)
                self.assertEqual([os.path.basename(c.argv[0]) for c in harness.read_stub_log(log)], ["ccback"])
                self.assertEqual(os.listdir(self.tmpdir), [])
                if options[0] == "-qipo_c":
                    self.assertFalse(os.path.exists(self.path("ipo_out.obj")), "an old object is left")


if __name__ == "__main__":
    unittest.main()
