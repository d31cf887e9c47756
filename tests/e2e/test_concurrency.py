"""Programs at work on the same files at once: many processes changing one registry
store while others read it, and two merges of the same profile directory."""
import os
import re
import shutil
import fcntl
import subprocess
import sys
import time
import unittest

import harness
from dynfile import Routine, write_dyn

WRITERS = 16
UPDATES = 200
KEYS = 4  # writers share keys: four writers per key, each with values of its own
READERS = 2
LOAD_KEY = "Software\\Ostrel\\Load"


def start(name, args, env):
    full = dict(os.environ, **env)
    return subprocess.Popen(harness.command(harness.binary(name), args), env=full,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


@unittest.skipIf(harness.WINDOWS, "the .reg store stands in for the registry off Windows only")
class StoreUnderLoad(harness.TempDirTestCase):

    def test_every_update_lands_and_no_reader_sees_a_torn_file(self):
        store = self.path("registry.reg")
        with open(store, "w", newline="\n") as f:
            f.write("Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Ostrel\\Kept]\n"
                    "\"Name\"=\"value\"\n")
            for k in range(KEYS):
                f.write("\n[HKEY_CURRENT_USER\\%s\\K%d]\n" % (LOAD_KEY, k))
        env = {"OSTREL_REGISTRY": store}
        stop = self.path("stop")
        readers = [start("store_client", ["read", LOAD_KEY, stop], env) for _ in range(READERS)]
        writers = [start("store_client", ["set", "%s\\K%d" % (LOAD_KEY, p % KEYS), "p%d_" % p, str(UPDATES)], env)
                   for p in range(WRITERS)]
        for p, writer in enumerate(writers):
            out, err = writer.communicate(timeout=600)
            with self.subTest(writer=p):
                self.assertEqual(writer.returncode, 0, err)
        open(stop, "w").close()
        for r, reader in enumerate(readers):
            out, err = reader.communicate(timeout=60)
            with self.subTest(reader=r):
                self.assertEqual(reader.returncode, 0, err)
                self.assertRegex(out.decode(), r"^[1-9]\d* reads\n$")
                sys.stderr.write("reader %d: %s" % (r, out.decode()))

        check = harness.run("store_client", ["check"], env=env)
        self.assertEqual(check.returncode, 0, check.stderr)
        with open(store, encoding="utf-8") as f:
            text = f.read()
        self.assertIn('[HKEY_CURRENT_USER\\Software\\Ostrel\\Kept]\n"Name"="value"\n', text)
        sections = {}
        current = None
        for line in text.splitlines():
            if line.startswith("["):
                current = sections.setdefault(line[1:-1], {})
            elif line.startswith('"') and current is not None:
                name, _, data = line.partition("=")
                current[name.strip('"')] = data
        for p in range(WRITERS):
            values = sections.get("HKEY_CURRENT_USER\\%s\\K%d" % (LOAD_KEY, p % KEYS), {})
            lost = [i for i in range(UPDATES) if values.get("p%d_%d" % (p, i)) != "dword:%08x" % i]
            self.assertEqual(lost, [], "updates of writer %d lost" % p)
        self.assertEqual([n for n in os.listdir(self.tmp) if ".tmp." in n], [])


@unittest.skipIf(harness.WINDOWS, "the .reg store stands in for the registry off Windows only")
class StoreLocks(harness.TempDirTestCase):
    """Only writers lock the store, and a writer waits for the lock a bounded time
    after the store last changed."""

    def seed(self, directory):
        store = os.path.join(directory, "registry.reg")
        with open(store, "w", newline="\n") as f:
            f.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\%s]\n" % LOAD_KEY)
        return store

    def test_a_held_lock_holds_up_no_reader_and_fails_a_writer_in_bounded_time(self):
        store = self.seed(self.tmp)
        env = {"OSTREL_REGISTRY": store}
        with open(store + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)  # a stopped writer
            reader = self.dispatch(store, timeout_seconds=20)
            self.assertEqual(reader.returncode, 0, reader.stderr)
            started = time.monotonic()
            writer = subprocess.run(["timeout", "60", harness.binary("store_client"), "set", LOAD_KEY, "v", "1"],
                                    env=dict(os.environ, **env), stderr=subprocess.PIPE)
            waited = time.monotonic() - started
        self.assertEqual(writer.returncode, 1, writer.stderr)
        self.assertEqual(writer.stderr.decode().splitlines()[0],
                         "%s.lock: registry store: cannot lock: another process has held it for 3 seconds" % store)
        self.assertLess(waited, 20)
        sys.stderr.write("writer gave up after %.1f s\n" % waited)

    def test_a_writer_keeps_waiting_while_the_store_keeps_changing(self):
        # Writers queued behind one another: the lock is held past the bound, but the
        # store is replaced every second, as each writer in turn gets through.
        store = self.seed(self.tmp)
        with open(store + ".lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            started = time.monotonic()
            writer = subprocess.Popen(["timeout", "60", harness.binary("store_client"), "set", LOAD_KEY, "v", "1"],
                                      env=dict(os.environ, OSTREL_REGISTRY=store), stderr=subprocess.PIPE)
            for round in range(6):
                time.sleep(1)
                with open(store + ".new", "w", newline="\n") as f:
                    f.write("REGEDIT4\n\n[HKEY_CURRENT_USER\\%s]\n\"r\"=dword:%08x\n" % (LOAD_KEY, round))
                os.rename(store + ".new", store)
            self.assertIsNone(writer.poll(), "the writer gave up while others got through")
        err = writer.communicate(timeout=60)[1]
        self.assertEqual(writer.returncode, 0, err)
        self.assertGreater(time.monotonic() - started, 6)
        with open(store) as f:
            text = f.read()
        self.assertIn('"r"=dword:00000005', text)
        self.assertIn('"v0"=dword:00000000', text)

    def dispatch(self, store, timeout_seconds):
        """ccdispatch, a program that only reads the store, with stub compilers."""
        stubs = harness.install_stub(self.path("stubs"), "cl.exe", "ycl.exe")
        env = dict(os.environ, OSTREL_REGISTRY=store, PATH=stubs + os.pathsep + os.environ["PATH"])
        return subprocess.run(["timeout", str(timeout_seconds), harness.binary("ccdispatch"), "-c", "a.c"],
                              env=env, stderr=subprocess.PIPE)

    def test_a_reader_makes_no_lock_file(self):
        store = self.seed(self.tmp)
        result = self.dispatch(store, timeout_seconds=20)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(sorted(n for n in os.listdir(self.tmp) if n != "stubs"), ["registry.reg"])

    def test_a_lock_file_made_by_another_user(self):
        # The writer is an unprivileged user; the lock file belongs to root, readable by all.
        os.chmod(self.tmp, 0o755)
        shared = self.path("shared")
        os.makedirs(shared)
        os.chmod(shared, 0o777)
        store = self.seed(shared)
        os.chown(store, 65534, 65534)
        with open(store + ".lock", "w"):
            pass
        os.chmod(store + ".lock", 0o644)
        result = subprocess.run(["timeout", "60", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 harness.binary("store_client"), "set", LOAD_KEY, "v", "1"],
                                env=dict(os.environ, OSTREL_REGISTRY=store), stderr=subprocess.PIPE)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(store) as f:
            self.assertIn('"v0"=dword:00000000', f.read())


class ConcurrentMerges(harness.TempDirTestCase):
    """Both runs write a temporary file of their own and rename it into place, so the
    database is always one whole result: the one a single run gives."""

    ROUNDS = 20

    def test_two_runs_on_one_directory(self):
        prof = self.path("prof")
        os.makedirs(prof)
        for d in range(4):
            write_dyn(os.path.join(prof, "run%d.dyn" % d),
                      [Routine(file="m%d.c" % (i % 7), entries=[("_r%d" % i, 0)], blocks=[d + 1, i, 3])
                       for i in range(5000)])
        args = ["-ta", "-ilp32", "-prof_dir", harness.host_path(prof)]
        dpi = os.path.join(prof, "pgopti.dpi")
        single = harness.run("dynfold", args)
        self.assertEqual(single.returncode, 0, single.stderr)
        with open(dpi, "rb") as f:
            expected = f.read()
        names = sorted(os.listdir(prof))
        overlapped = lost_races = 0
        for round_ in range(self.ROUNDS):
            os.remove(dpi)
            runs = [start("dynfold", args, {}) for _ in range(2)]
            merged = 0
            for run in runs:
                out, err = run.communicate(timeout=300)
                with self.subTest(round=round_):
                    if harness.WINDOWS and run.returncode == 1:
                        # Windows refuses to replace a file that another process is
                        # replacing at that moment: the loser says so and keeps nothing.
                        lost_races += 1
                        self.assertRegex(err.decode("latin-1"), r"(?m)^%s: Permission denied\r?$"
                                         % re.escape(harness.host_path(dpi)))
                    else:
                        self.assertEqual(run.returncode, 0, err)
                merged += b"merging dynamic file" in err
            # Both merged only when the second looked before the first had renamed.
            overlapped += merged == 2
            with self.subTest(round=round_):
                with open(dpi, "rb") as f:
                    self.assertTrue(f.read() == expected, "the database is not the single-run result")
                self.assertEqual(sorted(os.listdir(prof)), names, "temporary file left behind")
        sys.stderr.write("%d of %d rounds had both runs merging at once; %d runs lost the rename race\n"
                         % (overlapped, self.ROUNDS, lost_races))
        self.assertGreater(overlapped, 0, "the two runs never overlapped: the test showed nothing")


if __name__ == "__main__":
    unittest.main()
