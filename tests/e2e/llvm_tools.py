"""What the suites of the LLVM back end share: the tools they run, and a test case
that compiles C (and Fortran) to bitcode or COFF objects, runs the back end and the
driver with the build's programs, links what an object list names and runs the programs
under Wine in a private prefix of the build tree."""
import os
import re
import shutil
import subprocess

import harness

CLANG = "clang-22"
FLANG = "flang-new-22"
LIB_TOOL = "llvm-lib-22"
OBJDUMP = "llvm-objdump-22"
TARGET = "--target=i686-pc-windows-msvc"
IPO_ERROR = "ipodrive: error: problem during multi-file optimization compilation.\n"
LINK_OPTIONS = ["/ENTRY:start", "/SUBSYSTEM:CONSOLE", "/NODEFAULTLIB"]
COFF_I386 = b"\x4c\x01"


class LlvmCase(harness.TempDirTestCase):
    """A case of a suite of the LLVM back end; TOOLS are the outside programs it needs
    beyond the build's, WINE_PREFIX the name of its Wine prefix in the build tree."""
    TOOLS = (CLANG, LIB_TOOL, OBJDUMP, harness.DEFAULT_LINKER, "wine")
    WINE_PREFIX = "llvm-backend-wineprefix"

    @classmethod
    def setUpClass(cls):
        for tool in cls.TOOLS:
            if not shutil.which(tool):
                raise AssertionError("missing tool: %s (scripts/setup.sh installs it)" % tool)
        harness.binary("ccback")
        harness.binary("ftback")
        harness.binary("ipoasm")
        # One Wine prefix for the suite, in the build tree; its server is stopped at the end.
        cls.wine_env = dict(os.environ, **harness.private_wine_env(cls.WINE_PREFIX))
        cls.addClassCleanup(harness.stop_wine_server, cls.wine_env)

    def setUp(self):
        super().setUp()
        self.tmpdir = self.path("tmp")
        os.makedirs(self.tmpdir)

    def compile(self, source, text, lto=True, clang=CLANG):
        """The object's name relative to the test directory, where ipodrive runs: an
        absolute name begins with "/" and would be taken for a linker option. `lto` is
        True (full), "thin" or False (an ordinary COFF object); a ".f90" source goes to
        flang."""
        path = self.path(source)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        obj = os.path.splitext(path)[0] + ".obj"
        flags = ["-O2", "-flto=thin" if lto == "thin" else "-flto"] if lto else ["-O2"]
        compiler = FLANG if source.endswith(".f90") else clang
        subprocess.run([compiler, TARGET, *flags, "-c", path, "-o", obj], check=True, timeout=120,
                       stderr=subprocess.DEVNULL if compiler == FLANG else None)
        return os.path.relpath(obj, self.tmp)

    def backend(self, *args, tool="ccback", timeout=120):
        """The back end run directly in the test directory, as the driver runs it;
        returns (status, stderr)."""
        r = harness.run(tool, args, cwd=self.tmp, timeout=timeout)
        return r.returncode, r.stderr.decode(errors="replace")

    def argument_file(self, name, args, line_end="\n"):
        """An argument file as the driver writes one: an argument a line, quoted."""
        def quote(a):
            return '"%s"' % a if (not a or any(c in a for c in " \t")) else a
        with open(self.path(name), "w", newline="") as f:
            f.write("".join(quote(a) + line_end for a in args))
        return name

    def link_listed(self, object_list, *link_args, program="listed.exe"):
        """lld-link on the objects of a back end's object list and `link_args`; returns the
        program's path and what lld-link said with /verbose."""
        with open(self.path(object_list)) as f:
            listed = f.read().split()
        program = self.path(program)
        r = subprocess.run([harness.DEFAULT_LINKER, "/OUT:" + program, "/verbose", *LINK_OPTIONS,
                            *listed, *link_args], cwd=self.tmp, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=120)
        self.assertEqual(r.returncode, 0, r.stdout.decode(errors="replace"))
        return program, r.stdout.decode(errors="replace")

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
