"""ccdispatch end to end: the flag picks ycl.exe or cl.exe, arguments and the exit
status pass through, and failures give their exact lines."""
import os
import shutil

import regfixture
from harness import TempDirTestCase, binary, install_stub, read_stub_log, run, run_limited, WINDOWS

# Arguments a compiler must receive exactly as given.
AWKWARD_ARGS = ["-c", "a b.c", "tab\there", 'say "hi"', "trail\\", "two\\\\", 'q\\"x', "", "-DX=1;2"]


class CcdispatchTest(TempDirTestCase):
    def setUp(self):
        super().setUp()
        self.stubs = install_stub(self.path("bin"), "cl.exe", "ycl.exe")
        self.log = self.path("stub.log")
        self.program = binary("ccdispatch")

    def dispatch(self, args, env, status=None):
        env = dict(env, STUB_LOG=self.log)
        if status is not None:
            env["STUB_EXIT"] = str(status)
        return run("ccdispatch", args, env=env, path_dirs=[self.stubs])

    def test_flag_states(self):
        no_key = "failed to open Ostrel Compiler registry key"
        no_value = "failed to get Ostrel Compiler use_ycl value"
        cases = [
            ("flag 1", regfixture.product_key({"XYCL_use_ycl": 1}), "ycl.exe", None),
            ("flag 2", regfixture.product_key({"XYCL_use_ycl": 2}), "ycl.exe", None),
            ("flag ffffffff", regfixture.product_key({"XYCL_use_ycl": 0xFFFFFFFF}), "ycl.exe", None),
            ("flag 0", regfixture.product_key({"XYCL_use_ycl": 0}), "cl.exe", None),
            ("string \"0\"", regfixture.product_key({"XYCL_use_ycl": "0"}), "ycl.exe", None),
            ("value absent", regfixture.product_key({}), "cl.exe", no_value),
            ("key absent", regfixture.HEADER + "\n", "cl.exe", no_key),
            ("fixture", regfixture.load("product_ycl.reg"), "ycl.exe", None),
        ]
        for label, text, compiler, message in cases:
            with self.subTest(label):
                if os.path.exists(self.log):
                    os.remove(self.log)
                env = regfixture.seed(self, text)
                result = self.dispatch(["-c", "x.c"], env, status=0)
                self.assertEqual(result.returncode, 0, result.stderr)
                expected_err = b""
                if message:
                    name = self.name_from(result)
                    expected_err = ("%s: error: %s: %s.\n" % (name, name, message)).encode()
                self.assertEqual(result.stderr.replace(b"\r\n", b"\n"), expected_err)
                calls = read_stub_log(self.log)
                self.assertEqual([c.argv for c in calls], [[compiler, "-c", "x.c"]])

    def name_from(self, result):
        # The name is argv[0] as the program received it; take it from the line itself
        # and check that it names our program.
        line = result.stderr.decode().splitlines()[0]
        name = line.split(": error: ")[0]
        self.assertTrue(name.lower().replace("\\", "/").endswith("ccdispatch" + (".exe" if WINDOWS else "")), name)
        return name

    def test_arguments_pass_exactly(self):
        env = regfixture.seed(self, regfixture.product_key({"XYCL_use_ycl": 1}))
        # --help and --version are the compiler's: the dispatcher has no options.
        for args in ([], AWKWARD_ARGS, ["@resp.rsp", "/Fo" + "out dir\\"], ["--help"], ["--version"]):
            with self.subTest(args=args):
                if os.path.exists(self.log):
                    os.remove(self.log)
                result = self.dispatch(args, env, status=0)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr, b"")
                self.assertEqual(result.stdout, b"")
                calls = read_stub_log(self.log)
                self.assertEqual(len(calls), 1)
                self.assertEqual(calls[0].argv, ["ycl.exe"] + list(args))

    def test_exit_status_passes_through(self):
        env = regfixture.seed(self, regfixture.product_key({"XYCL_use_ycl": 0}))
        for status in (0, 1, 2, 37, 255):
            with self.subTest(status=status):
                result = self.dispatch(["-c", "x.c"], env, status=status)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual(result.stderr, b"")

    def test_compiler_not_found(self):
        env = regfixture.seed(self, regfixture.product_key({"XYCL_use_ycl": 1}))
        os.remove(os.path.join(self.stubs, "ycl.exe"))
        result = self.dispatch(["-c", "x.c"], env)
        self.assertEqual(result.returncode & 0xFF, 0xFF)  # -1
        err = result.stderr.replace(b"\r\n", b"\n").decode()
        self.assertRegex(err, r"^[^\n]*ccdispatch(\.exe)?: The program 'ycl.exe' could not be found\.\n$")
        self.assertFalse(err.startswith(" "))
        self.assertEqual(read_stub_log(self.log), [])

    def test_flag_change_takes_effect_on_next_run(self):
        env = regfixture.seed(self, regfixture.product_key({"XYCL_use_ycl": 0}))
        self.dispatch(["a.c"], env)
        if WINDOWS:
            regfixture._wine_reg("add", regfixture.PRODUCT_KEY, "/v", "XYCL_use_ycl", "/t", "REG_DWORD",
                                 "/d", "1", "/f")
        else:
            regfixture.seed(self, regfixture.product_key({"XYCL_use_ycl": 1}))
        self.dispatch(["b.c"], env)
        self.assertEqual([c.argv for c in read_stub_log(self.log)], [["cl.exe", "a.c"], ["ycl.exe", "b.c"]])


class SelfReferenceTest(TempDirTestCase):
    """ccdispatch copied as cl.exe or ycl.exe ahead of the real compiler must pass over
    itself, under a process limit so that a regression cannot fill the process table."""

    def test_copies_named_like_the_compilers_are_passed_over(self):
        wrapper = self.path("wrapper")
        os.makedirs(wrapper)
        stubs = install_stub(self.path("bin"), "cl.exe", "ycl.exe")
        copies = {}
        for name in ("cl.exe", "ycl.exe"):
            copies[name] = os.path.join(wrapper, name)
            shutil.copyfile(binary("ccdispatch"), copies[name])
            os.chmod(copies[name], 0o755)
        log = self.path("stub.log")
        for d in (self.tmp, wrapper, stubs):
            os.chmod(d, 0o777)
        for flag, compiler in ((0, "cl.exe"), (1, "ycl.exe")):
            env = regfixture.seed(self, regfixture.product_key({"XYCL_use_ycl": flag}))
            for path in env.values():
                os.chmod(path, 0o666)
            env.update(STUB_LOG=log, STUB_EXIT="0")
            cases = [("ccdispatch", binary("ccdispatch"), [wrapper, stubs], self.tmp),
                     ("the copy", copies[compiler], [wrapper, stubs], self.tmp)]
            if WINDOWS:  # the search looks in the current directory first
                cases.append(("current directory", binary("ccdispatch"), [stubs], wrapper))
            for label, program, path_dirs, cwd in cases:
                with self.subTest(compiler=compiler, run=label):
                    if os.path.exists(log):
                        os.remove(log)
                    result = run_limited(program, ["x.c"], env=env, cwd=cwd, path_dirs=path_dirs)
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual([c.argv for c in read_stub_log(log)], [[compiler, "x.c"]])
            # With only the copy to find, the compiler is not there.
            only = env if WINDOWS else dict(env, PATH=wrapper)
            result = run_limited(copies[compiler], ["x.c"], env=only, cwd=self.tmp, path_dirs=[wrapper])
            self.assertEqual(result.returncode, 255, result.stderr)
            self.assertIn(b"The program '%s' could not be found." % compiler.encode(), result.stderr)


if not WINDOWS:
    class SearchTest(TempDirTestCase):
        def test_current_directory_is_not_searched(self):
            # A cl.exe in the source tree must not run in place of the one on PATH.
            install_stub(self.tmp, "cl.exe")
            stubs = install_stub(self.path("bin"), "cl.exe")
            log = self.path("stub.log")
            env = regfixture.seed(self, regfixture.product_key({"XYCL_use_ycl": 0}))
            env.update(STUB_LOG=log, STUB_EXIT="0")
            result = run("ccdispatch", ["x.c"], env=env, cwd=self.tmp, path_dirs=[stubs])
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(len(read_stub_log(log)), 1)
            os.remove(os.path.join(stubs, "cl.exe"))
            result = run("ccdispatch", ["x.c"], env=env, cwd=self.tmp, path_dirs=[stubs])
            self.assertIn(b"could not be found", result.stderr)
            self.assertEqual(len(read_stub_log(log)), 1)
