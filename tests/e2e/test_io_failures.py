"""Failed writes, syncs, closes and renames injected into the native programs: the n-th
call of a kind on the files under test fails, for every n the run reaches, and what the
user keeps (the database, the registry store, the driver's temporary files) must come
through each failure as the program promises."""
import os
import re
import shutil
import sys
import unittest

import harness
import regfixture
from dynfile import Routine, write_dyn

CALLS = ("write", "fsync", "fdatasync", "close", "rename")
ERRNOS = (28, 5)  # ENOSPC, EIO
MAX_POINTS = 500  # a sweep that has not ended by then never ends


def fault_library():
    """The preload library of this build, or raises SkipTest with the build's reason."""
    if harness.WINDOWS:
        raise unittest.SkipTest("failures are injected by preloading into native programs only")
    marker = os.path.join(harness.BUILD, "faultinject.txt")
    if not os.path.isfile(marker):
        raise AssertionError("missing %s: the build did not configure tests/faultinject" % marker)
    with open(marker) as f:
        state, _, detail = f.read().strip().partition(": ")
    if state != "available":
        raise unittest.SkipTest(detail)
    if not os.path.isfile(detail):
        raise AssertionError("missing fault library %s (build it first)" % detail)
    return detail


class FaultSweep(harness.TempDirTestCase):
    """Runs a program once per failure point of each call kind and checks every run."""

    @classmethod
    def setUpClass(cls):
        cls.library = fault_library()

    def sweep(self, files, run, check):
        """For each call kind and error number, runs `run(env)` with the n-th call on the
        files below `files` failing, n = 1, 2, ... until a run no longer reaches it, and
        calls check(result, fault) with fault = (call, errno, path) or None (not reached).
        Returns {call: number of failure points}."""
        files = os.path.realpath(files)
        report = self.path("fault-report")
        points = {}
        for call in CALLS:
            for error in ERRNOS:
                for n in range(1, MAX_POINTS + 1):
                    if os.path.exists(report):
                        os.remove(report)
                    env = {"LD_PRELOAD": self.library, "FAULT_CALL": call, "FAULT_AT": str(n),
                           "FAULT_ERRNO": str(error), "FAULT_PATH": files, "FAULT_REPORT": report}
                    result = run(env)
                    fault = None
                    if os.path.exists(report):
                        with open(report) as f:
                            lines = f.read().splitlines()
                        self.assertEqual(len(lines), 1, lines)
                        fault = (call, error, lines[0].split(" ", 2)[2])
                    with self.subTest(call=call, at=n, errno=error, fault=fault):
                        check(result, fault)
                    if fault is None:
                        break
                    points[call] = n
                else:
                    self.fail("%s failures never stopped being reached" % call)
        sys.stderr.write("%s: failure points %s\n" % (self.id(), points))
        return points


class DynfoldFailures(FaultSweep):
    """An existing database stays byte for byte as it was, its temporary file goes, one
    error line names it and the status is 1; or the run completes and the database is the
    new one."""

    def test_database_survives_every_failure(self):
        prof = self.path("prof")
        os.makedirs(prof)
        dpi = os.path.join(prof, "pgopti.dpi")
        # Enough routines that the writer hands over its buffer more than once.
        write_dyn(os.path.join(prof, "a.dyn"),
                  [Routine(file="a.c", entries=[("_f%d" % i, 0)], blocks=[i, 2, 3]) for i in range(3000)])
        self.merge(prof, {})
        with open(dpi, "rb") as f:
            old = f.read()
        write_dyn(os.path.join(prof, "b.dyn"),
                  [Routine(file="b.c", entries=[("_g%d" % i, 0)], blocks=[1] * 5) for i in range(200)])
        reference = self.path("reference")
        shutil.copytree(prof, reference)
        self.make_stale(reference, old)
        self.merge(reference, {})
        with open(os.path.join(reference, "pgopti.dpi"), "rb") as f:
            new = f.read()
        self.assertNotEqual(new, old)
        names = sorted(os.listdir(prof))

        def run(env):
            self.make_stale(prof, old)
            return harness.run("dynfold", ["-ta", "-ilp32", "-prof_dir", prof], env=env)

        def check(result, fault):
            self.assertEqual(sorted(os.listdir(prof)), names, "temporary file left behind")
            with open(dpi, "rb") as f:
                now = f.read()
            errors = [line for line in result.stderr.decode("latin-1").splitlines()
                      if line.startswith(dpi + ": ")]
            # A failure on the new file must never pass for success.
            if fault and (fault[0] == "rename" or fault[2].endswith(".tmp")):
                self.assertEqual(result.returncode, 1)
            if result.returncode == 0:
                self.assertEqual(now, new)
                self.assertEqual(errors, [])
            else:
                self.assertEqual(result.returncode, 1)
                self.assertEqual(now, old, "the old database was changed")
                self.assertEqual(errors, [dpi + ": " + os.strerror(fault[1])], result.stderr)

        points = self.sweep(prof, run, check)
        for call in ("write", "close", "rename"):
            self.assertIn(call, points, "the writer makes no %s call: the sweep shows nothing" % call)

    def merge(self, prof, env):
        result = harness.run("dynfold", ["-ta", "-ilp32", "-prof_dir", prof], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)

    @staticmethod
    def make_stale(prof, old):
        """Puts the old database back, older than every .dyn file."""
        dpi = os.path.join(prof, "pgopti.dpi")
        with open(dpi, "wb") as f:
            f.write(old)
        os.utime(dpi, (1_000_000_000, 1_000_000_000))
        for name in os.listdir(prof):
            if name.endswith(".dyn"):
                os.utime(os.path.join(prof, name), (1_000_000_100, 1_000_000_100))


class StoreFailures(FaultSweep):
    """The registry store is replaced whole or not at all: after every failure point it
    parses, and each value is as before the run or as after a complete run."""

    def setUp(self):
        super().setUp()
        self.store_dir = self.path("store")
        os.makedirs(self.store_dir)
        self.store = os.path.join(self.store_dir, "registry.reg")
        self.env = {"OSTREL_REGISTRY": self.store}
        self.stubs = harness.install_stub(self.path("stubs"), "next", "cl.exe", "ycl.exe")
        self.log = self.path("stub.log")

    def seed(self, text):
        with open(self.store, "w", encoding="utf-8", newline="\n") as f:
            f.write(text)
        with open(self.store, "rb") as f:
            return f.read()

    def store_bytes(self):
        with open(self.store, "rb") as f:
            return f.read()

    def assert_store_parses(self):
        result = harness.run("store_client", ["check"], env=self.env)
        self.assertEqual(result.returncode, 0, result.stderr)

    def assert_no_leftovers(self):
        left = sorted(n for n in os.listdir(self.store_dir) if n not in ("registry.reg", "registry.reg.lock"))
        self.assertEqual(left, [], "temporary files left beside the store")

    def reference(self, seed_bytes, run):
        """The store after a run without failures, and the store put back as seeded."""
        result = run({})
        self.assertIn(result.returncode, (0, 7), result.stderr)
        final = self.store_bytes()
        with open(self.store, "wb") as f:
            f.write(seed_bytes)
        return final

    def test_devrestore_changes_each_land_whole(self):
        texts = [regfixture.load("devrestore/" + n) for n in ("ide.reg", "tools.reg", "product.reg")]
        seed_bytes = self.seed("\n".join([texts[0]] + [re.sub(r"\AREGEDIT4\n", "", t) for t in texts[1:]]))

        def run(env):
            full = dict(self.env, STUB_LOG=self.log, STUB_EXIT_next="7", **env)
            return harness.run("devrestore", ["next"], env=full, path_dirs=[self.stubs])

        final_bytes = self.reference(seed_bytes, run)
        before = regfixture.parse(seed_bytes.decode("utf-8"))
        after = regfixture.parse(final_bytes.decode("utf-8"))
        self.assertNotEqual(before, after)

        def check(result, fault):
            self.assertEqual(result.returncode, 7, result.stderr)  # the successor still ran
            self.assert_store_parses()
            self.assert_no_leftovers()
            now = regfixture.parse(self.store_bytes().decode("utf-8"))
            for key in set(before) | set(after) | set(now):
                for name in set(before.get(key, {})) | set(after.get(key, {})) | set(now.get(key, {})):
                    state = now.get(key, {}).get(name)
                    self.assertIn(state, (before.get(key, {}).get(name), after.get(key, {}).get(name)),
                                  "%s\\%s is neither the old nor the new value" % (key, name))
            if fault is None:
                self.assertEqual(self.store_bytes(), final_bytes)
            elif self.lost_change(fault):
                self.assertIn(b"registry store: cannot", result.stderr)
            with open(self.store, "wb") as f:
                f.write(seed_bytes)

        points = self.sweep(self.store_dir, run, check)
        for call in ("write", "fsync", "close", "rename"):
            self.assertIn(call, points)

    def test_chooser_store_step_is_all_or_nothing(self):
        for flag in (0, 1):
            with self.subTest(seeded_flag=flag):
                seed_bytes = self.seed(regfixture.product_key({"XYCL_use_ycl": flag, "Other": "kept"}))

                def run(env):
                    return harness.run("store_client", ["choose", str(1 - flag)], env=dict(self.env, **env))

                final_bytes = self.reference(seed_bytes, run)
                self.assertNotEqual(final_bytes, seed_bytes)

                def check(result, fault):
                    now = self.store_bytes()
                    self.assert_no_leftovers()
                    if fault and self.lost_change(fault):
                        # The error box shows and nothing was stored.
                        self.assertEqual(result.returncode, 1)
                        self.assertEqual(now, seed_bytes)
                    else:
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual(now, final_bytes)
                    with open(self.store, "wb") as f:
                        f.write(seed_bytes)

                self.sweep(self.store_dir, run, check)

    def test_dispatcher_read_leaves_the_store_alone(self):
        seed_bytes = self.seed(regfixture.product_key({"XYCL_use_ycl": 1}))

        def run(env):
            if os.path.exists(self.log):
                os.remove(self.log)
            return harness.run("ccdispatch", ["-c", "a.c"], env=dict(self.env, STUB_LOG=self.log, **env),
                               path_dirs=[self.stubs])

        def check(result, fault):
            self.assertEqual(self.store_bytes(), seed_bytes)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual([c.argv for c in harness.read_stub_log(self.log)], [["ycl.exe", "-c", "a.c"]])

        self.sweep(self.store_dir, run, check)

    def lost_change(self, fault):
        """Whether the failed call was one that a change of the store needs: any call on
        the new file, or the rename that puts it in place."""
        call, _, path = fault
        return call == "rename" or ".tmp." in os.path.basename(path)


class DriverFailures(FaultSweep):
    """A failure on an argument file ends the driver with its error and status 1 before
    the child runs, and the run's temporary files and directory are removed."""

    def test_argument_file_failures(self):
        tmp = self.path("tmp")
        os.makedirs(tmp)
        stubs = harness.install_stub(self.path("stubs"), "ccback", harness.DEFAULT_LINKER)
        log = self.path("stub.log")

        def run(env):
            if os.path.exists(log):
                os.remove(log)
            full = dict(env, STUB_LOG=log, TMP=tmp)
            return harness.run("ipodrive", ["-qipo", "a.obj", "b.obj", "kernel32.lib", "/out:app.exe"],
                               env=full, cwd=self.tmp, path_dirs=[stubs])

        def check(result, fault):
            self.assertEqual(os.listdir(tmp), [], "temporary files left behind")
            programs = [os.path.basename(c.argv[0]) for c in harness.read_stub_log(log)]
            if fault and fault[2].endswith(".arg"):
                self.assertEqual(result.returncode, 1)
                self.assertRegex(result.stderr.decode("latin-1"),
                                 r"(?m)^ipodrive: error: could not (open|write) internal argument file$")
                self.assertNotIn(harness.DEFAULT_LINKER, programs)
            else:
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(programs, ["ccback", harness.DEFAULT_LINKER])

        points = self.sweep(tmp, run, check)
        for call in ("write", "close"):
            self.assertIn(call, points)


if __name__ == "__main__":
    unittest.main()
