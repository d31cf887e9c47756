"""ipodrive with a real linker: two C files compiled to 32-bit COFF objects (one in a
folder whose name has a blank) are linked through the driver's argument file, and the
program runs under Wine with the exit status its code computes."""
import os
import shutil
import subprocess
import unittest

import harness

CLANG = "clang-22"
LINKER = "lld-link-22"

MAIN_C = """\
int helper(int x);
int start(void) { return helper(20) + 2; }
"""

HELPER_C = """\
int helper(int x) { return x * 2; }
"""


def wine_command():
    """How to run a Windows program: the build's own emulator when this is the Windows
    build, else wine with a private prefix in the build tree (made on first use)."""
    if harness.EMULATOR:
        return [harness.EMULATOR], {}, None
    env = harness.private_wine_env("real-link-wineprefix")
    return ["wine"], env, env["WINEPREFIX"]


@unittest.skipIf(harness.WINDOWS, "the real linker is a Linux program: this check runs in the Linux builds")
class RealLinkTest(harness.TempDirTestCase):
    def setUp(self):
        super().setUp()
        for tool in (CLANG, LINKER, "wine"):
            if not shutil.which(tool):
                raise AssertionError("missing tool: %s (scripts/setup.sh installs it)" % tool)

    def compile(self, source, text):
        path = self.path(source)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)
        obj = path[:-2] + ".obj"
        subprocess.run([CLANG, "--target=i686-pc-windows-msvc", "-c", path, "-o", obj], check=True)
        return obj

    def run_windows_program(self, program):
        prefix_cmd, env, prefix = wine_command()
        full_env = dict(os.environ)
        full_env.update(env)
        if prefix:
            # Stop the wineserver this test started in its own prefix, whatever happens.
            self.addCleanup(harness.stop_wine_server, full_env)
        return subprocess.run(prefix_cmd + [program], env=full_env, cwd=self.tmp,
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=300)

    def test_objects_linked_through_the_argument_file_run(self):
        main_obj = self.compile("main.c", MAIN_C)
        helper_obj = self.compile(os.path.join("dir with blank", "helper.c"), HELPER_C)
        program = self.path("out dir", "prog.exe")
        os.makedirs(os.path.dirname(program))
        r = harness.run("ipodrive", ["-qlink_name=" + LINKER, "/OUT:" + program, "/ENTRY:start",
                                     "/SUBSYSTEM:CONSOLE", "/NODEFAULTLIB", main_obj, helper_obj],
                        cwd=self.tmp, env={"TMP": self.tmp})
        self.assertEqual(r.returncode, 0, r.stderr.decode())
        self.assertEqual(r.stderr.decode(), "ipodrive: executing '%s'\n" % LINKER)
        self.assertTrue(os.path.isfile(program))
        ran = self.run_windows_program(program)
        self.assertEqual(ran.returncode, 42, ran.stderr.decode(errors="replace"))
        # Only the sources, objects and the program are left: the argument file is gone.
        left = sorted(os.path.relpath(os.path.join(d, f), self.tmp)
                      for d, _, files in os.walk(self.tmp) for f in files)
        self.assertEqual(left, sorted(["main.c", "main.obj", os.path.join("dir with blank", "helper.c"),
                                       os.path.join("dir with blank", "helper.obj"),
                                       os.path.join("out dir", "prog.exe")]))

    def test_linker_failure_status_is_the_drivers(self):
        r = harness.run("ipodrive", ["-qlink_name=" + LINKER, "/OUT:" + self.path("x.exe"),
                                     "/NODEFAULTLIB", self.path("missing.obj")],
                        cwd=self.tmp, env={"TMP": self.tmp})
        self.assertNotEqual(r.returncode, 0)
        self.assertIn(b"missing.obj", r.stderr)
        self.assertEqual(os.listdir(self.tmp), [])


if __name__ == "__main__":
    unittest.main()
