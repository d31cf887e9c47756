"""Failed writes, syncs, closes and renames injected into the native programs: the n-th
call of a kind on the files under test fails, for every n the run reaches, and what the
user keeps (the database, the registry store, the driver's temporary files) must come
through each failure as the program promises."""
import os
import re
import shutil
import signal
import stat
import subprocess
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
        self.assertEqual(result.returncode, 0, result.stderr)
        final = self.store_bytes()
        with open(self.store, "wb") as f:
            f.write(seed_bytes)
        return final

    def test_devrestore_changes_each_land_whole(self):
        texts = [regfixture.load("devrestore/" + n) for n in ("ide.reg", "tools.reg", "product.reg")]
        seed_bytes = self.seed("\n".join([texts[0]] + [re.sub(r"\AREGEDIT4\n", "", t) for t in texts[1:]]))

        # Without a successor, so that the run ends by exiting: a program that hands
        # over reports the store's failures only where it prints a message of its own.
        def run(env):
            return harness.run("devrestore", [], env=dict(self.env, **env))

        final_bytes = self.reference(seed_bytes, run)
        before = regfixture.parse(seed_bytes.decode("utf-8"))
        after = regfixture.parse(final_bytes.decode("utf-8"))
        self.assertNotEqual(before, after)

        def check(result, fault):
            self.assertEqual(result.returncode, 0, result.stderr)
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
            # A copy with no back end beside it, so that the stub on the search path runs.
            return harness.run(harness.lone_copy("ipodrive"), ["-qipo", "a.obj", "b.obj", "kernel32.lib", "/out:app.exe"],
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


def native_only(reason):
    if harness.WINDOWS:
        raise unittest.SkipTest(reason)


class PlantedAndLinkedDatabases(harness.TempDirTestCase):
    """What another user of a shared profile directory may plant beside the database
    cannot redirect or take over the write, and a database reached through a link is
    replaced where the link points, keeping its mode."""

    def setUp(self):
        super().setUp()
        native_only("symbolic links, owners and modes of the native file system")
        self.prof = self.path("prof")
        os.makedirs(self.prof)
        write_dyn(os.path.join(self.prof, "a.dyn"), [Routine(file="a.c", entries=[("_f", 0)], blocks=[1, 2])])
        self.args = ["-ta", "-ilp32", "-prof_dir", self.prof]
        self.dpi = os.path.join(self.prof, "pgopti.dpi")
        result = harness.run("dynfold", self.args)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.dpi, "rb") as f:
            self.expected = f.read()

    def stale_database(self, path, mode):
        with open(path, "wb") as f:
            f.write(b"old database")
        os.chmod(path, mode)
        os.utime(path, (1_000_000_000, 1_000_000_000))

    def test_planted_at_the_old_temporary_name(self):
        # In a process namespace of its own dynfold runs as process 1, as in a container
        # sharing the directory: the old name <database>.<pid>.tmp was known beforehand.
        probe = subprocess.run(["unshare", "--pid", "--fork", "true"], stderr=subprocess.PIPE)
        if probe.returncode != 0:
            self.skipTest("cannot make a process namespace: %s" % probe.stderr.decode(errors="replace"))
        planted = self.dpi + ".1.tmp"
        victim = self.path("victim")

        def plant_link():
            os.symlink(victim, planted)

        def plant_file():
            with open(planted, "wb") as f:
                f.write(b"another user's file")
            os.chown(planted, 65534, 65534)
            os.chmod(planted, 0o666)

        def plant_directory():
            os.mkdir(planted)

        for name, plant in (("link", plant_link), ("file", plant_file), ("directory", plant_directory)):
            with self.subTest(planted=name):
                with open(victim, "wb") as f:
                    f.write(b"victim")
                self.stale_database(self.dpi, 0o600)
                plant()
                result = subprocess.run(["unshare", "--pid", "--fork", harness.binary("dynfold")] + self.args,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(result.returncode, 0, result.stderr)
                with open(victim, "rb") as f:
                    self.assertEqual(f.read(), b"victim")
                st = os.lstat(self.dpi)
                self.assertTrue(stat.S_ISREG(st.st_mode))
                self.assertEqual((st.st_uid, stat.S_IMODE(st.st_mode)), (os.getuid(), 0o600))
                with open(self.dpi, "rb") as f:
                    self.assertEqual(f.read(), self.expected)
                if name == "directory":
                    os.rmdir(planted)
                else:
                    os.remove(planted)

    def test_a_linked_database_keeps_its_link_and_mode(self):
        real = self.path("kept.dpi")
        os.remove(self.dpi)
        self.stale_database(real, 0o640)
        os.symlink(real, self.dpi)
        result = harness.run("dynfold", self.args)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(os.path.islink(self.dpi))
        self.assertEqual(stat.S_IMODE(os.stat(real).st_mode), 0o640)
        with open(real, "rb") as f:
            self.assertEqual(f.read(), self.expected)


class SignalsMidWrite(FaultSweep):
    """A signal that arrives while a file is being replaced removes the temporary file;
    the old file stays, and the program ends as the signal ends it."""

    def test_each_signal_removes_the_temporary_file(self):
        prof = self.path("prof")
        os.makedirs(prof)
        write_dyn(os.path.join(prof, "a.dyn"), [Routine(file="a.c", entries=[("_f", 0)], blocks=[1])])
        dpi = os.path.join(prof, "pgopti.dpi")
        store = self.path("registry.reg")
        for name in ("SIGINT", "SIGTERM", "SIGHUP"):
            number = getattr(signal, name)
            env = {"LD_PRELOAD": self.library, "FAULT_CALL": "write", "FAULT_AT": "1",
                   "FAULT_PATH": os.path.realpath(self.tmp), "FAULT_RUN": "kill -%s $PPID" % name[3:]}
            runs = [
                ("dynfold", ["-ta", "-ilp32", "-prof_dir", prof], dpi),
                ("store_client", ["set", "Software\\T", "v", "1"], store),
            ]
            for program, args, kept in runs:
                with self.subTest(signal=name, program=program):
                    with open(dpi, "wb") as f:
                        f.write(b"old database")
                    os.utime(dpi, (1_000_000_000, 1_000_000_000))
                    with open(store, "w") as f:
                        f.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\T]\n")
                    with open(kept, "rb") as f:
                        before = f.read()
                    result = harness.run(program, args, env=dict(env, OSTREL_REGISTRY=store), timeout=60)
                    self.assertEqual(result.returncode, -number, result.stderr)
                    with open(kept, "rb") as f:
                        self.assertEqual(f.read(), before)
                    left = sorted(n for n in os.listdir(self.tmp) + os.listdir(prof) if ".tmp" in n)
                    self.assertEqual(left, [], "temporary files left behind")


class HandEdits(FaultSweep):
    """A store edited by a program that takes no lock while a tool changes it: the tool
    reads the edited file again and redoes its change, so both land."""

    def test_an_edit_between_read_and_rename_is_kept(self):
        store = self.path("registry.reg")
        edit = '\n[HKEY_CURRENT_USER\\Software\\Hand]\n"Edited"=dword:00000001\n'
        with open(store, "w") as f:
            f.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\Software\\T]\n")
        with open(self.path("edit.reg"), "w") as f:
            f.write(edit)
        # At the sync of the new file, after the store was read and before the rename.
        env = {"LD_PRELOAD": self.library, "FAULT_CALL": "fsync", "FAULT_AT": "1",
               "FAULT_PATH": os.path.realpath(self.tmp), "OSTREL_REGISTRY": store,
               "FAULT_RUN": "cat %s >> %s" % (self.path("edit.reg"), store)}
        result = harness.run("store_client", ["set", "Software\\T", "v", "1"], env=env)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(store, encoding="utf-8") as f:
            values = regfixture.parse(f.read())
        self.assertEqual(values.get("HKEY_CURRENT_USER\\Software\\Hand"), {"Edited": (4, b"\1\0\0\0")})
        self.assertEqual(values.get("HKEY_CURRENT_USER\\Software\\T"), {"v0": (4, b"\0\0\0\0")})


class StoreUnderMemoryLimit(harness.TempDirTestCase):
    """A store too large for the memory the program may use is a failure the program
    reports, as any unreadable store, never an abort."""

    def test_exhausted_memory_is_reported(self):
        fault_library()  # the same reasons to skip: Windows, or a sanitizer's huge mappings
        store = self.path("registry.reg")
        with open(store, "w", newline="\n") as f:
            f.write(regfixture.product_key({"XYCL_use_ycl": 1}))
            f.write('\n[HKEY_CURRENT_USER\\Software\\Big]\n"Blob"="%s"\n' % ("x" * (48 << 20)))
        stubs = harness.install_stub(self.path("stubs"), "cl.exe", "ycl.exe")
        log = self.path("stub.log")
        env = dict(os.environ, OSTREL_REGISTRY=store, STUB_LOG=log,
                   PATH=stubs + os.pathsep + os.environ["PATH"])
        result = subprocess.run(["prlimit", "--as=%d" % (96 << 20), harness.binary("ccdispatch"), "-c", "a.c"],
                                env=env, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr.decode().splitlines()[0],
                         "%s: registry store: cannot read: Cannot allocate memory" % store)
        # The flag counts as unreadable: the dispatcher runs cl.exe.
        self.assertEqual([c.argv for c in harness.read_stub_log(log)], [["cl.exe", "-c", "a.c"]])


class StoreSpecialFiles(harness.TempDirTestCase):
    """A store path naming a device or a FIFO is refused at once, as a store that cannot
    be read; the dispatcher still runs its default compiler."""

    def test_device_and_fifo(self):
        native_only("devices and FIFOs of the native file system")
        fifo = self.path("fifo.reg")
        os.mkfifo(fifo)
        stubs = harness.install_stub(self.path("stubs"), "cl.exe", "ycl.exe")
        for store in ("/dev/zero", fifo):
            with self.subTest(store=store):
                env = dict(os.environ, OSTREL_REGISTRY=store, PATH=stubs + os.pathsep + os.environ["PATH"])
                result = subprocess.run(["timeout", "20", harness.binary("ccdispatch"), "-c", "a.c"],
                                        env=env, stderr=subprocess.PIPE)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stderr.decode().splitlines()[0],
                                 "%s: registry store: cannot read: not a regular file" % store)
        self.assertTrue(stat.S_ISFIFO(os.stat(fifo).st_mode))


if __name__ == "__main__":
    unittest.main()
