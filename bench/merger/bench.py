#!/usr/bin/env python3
"""Benchmark of the profile merger: generates realistic profile directories in a temporary
folder, then prints wall time, peak memory and ratio to `cat` (reading the same files
from the page cache) of dynfold with 1, 2, 4 and 8 threads and with its default, all
measured in one interleaved run so that the machine's load falls on every figure alike.

    bench.py [--dynfold PATH] [--compare PATH] [--sizes medium,large] [--runs 3] [--tmp DIR] [--keep]

medium: 50 files of a program with 20,000 routines; large: 200 files, 50,000 routines.
Without --dynfold it builds dynfold natively in build/bench-native first. --compare
measures another dynfold (an older build, say) in the same rounds. It prints figures
and asserts nothing about time.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import gen_profiles  # noqa: E402
import dynfile  # noqa: E402

SIZES = {"medium": (50, 20000), "large": (200, 50000)}
THREADS = ["1", "2", "4", "8", "default"]


def build_dynfold():
    build = os.path.join(ROOT, "build", "bench-native")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", "native", "-B", build], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "dynfold", "-j8"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "bin", "dynfold")


def timed(cmd, tmp, stderr_path=None, env=None):
    """Runs cmd; returns (wall seconds, peak resident KB, exit status). The peak comes from
    /usr/bin/time: a child forked straight from this process would report the size of
    the Python process it started as."""
    report = os.path.join(tmp, "time.txt")
    err = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
    start = time.perf_counter()
    status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + cmd,
                            stdout=subprocess.DEVNULL, stderr=err, env=env).returncode
    wall = time.perf_counter() - start
    if stderr_path:
        err.close()
    with open(report) as f:
        peak = int(f.read().split()[-1])
    return wall, peak, status


def bench_size(name, dynfolds, tmp, runs, keep):
    files, routines = SIZES[name]
    prof = os.path.join(tmp, name)
    start = time.perf_counter()
    stats = os.path.join(tmp, name + ".json")
    if keep and os.path.exists(stats):
        with open(stats) as f:
            n_files, records, size, distinct = json.load(f)
    else:
        n_files, records, size, distinct = gen_profiles.generate(prof, files, routines)
        with open(stats, "w") as f:
            json.dump([n_files, records, size, distinct], f)
    generated = time.perf_counter() - start
    paths = sorted(os.path.join(prof, n) for n in os.listdir(prof) if n.endswith(".dyn"))
    print("%s: %d files, %d records, %.1f MB input, %d distinct routines (generated in %.1f s)"
          % (name, n_files, records, size / 1e6, distinct, generated))

    # The first cat brings the files into the page cache. Then each round runs cat and
    # every build with every thread count once, in turn.
    timed(["cat"] + paths, tmp)
    db = os.path.join(prof, "pgopti.dpi")
    stderr_path = os.path.join(tmp, "stderr.txt")
    cats = []
    walls = {(b, t): [] for b in dynfolds for t in THREADS}
    peaks = {(b, t): [] for b in dynfolds for t in THREADS}
    databases = {}
    for _ in range(runs):
        cats.append(timed(["cat"] + paths, tmp)[0])
        for dynfold in dynfolds:
            for threads in THREADS:
                if os.path.exists(db):
                    os.remove(db)
                env = dict(os.environ)
                env.pop("PROF_MERGE_THREADS", None)
                if threads != "default":
                    env["PROF_MERGE_THREADS"] = threads
                wall, peak, status = timed([dynfold, "-ta", "-ilp32", "-prof_dir", prof], tmp, stderr_path, env)
                if status != 0:
                    sys.exit("%s (%s threads) failed with status %d; see %s" % (dynfold, threads, status, stderr_path))
                walls[(dynfold, threads)].append(wall)
                peaks[(dynfold, threads)].append(peak)
                with open(db, "rb") as f:
                    databases[(dynfold, threads)] = f.read()
    if len(set(databases.values())) != 1:
        sys.exit("the builds and thread counts gave different databases")
    files_opened, stored = dynfile.read_dpi_file(db)
    if (files_opened, len(stored)) != (n_files, distinct):
        sys.exit("database holds %d files / %d routines, expected %d / %d"
                 % (files_opened, len(stored), n_files, distinct))
    cat = min(cats)
    for dynfold in dynfolds:
        if len(dynfolds) > 1:
            print("  %s" % dynfold)
        print("  %-10s %9s %9s %10s %9s %10s" % ("threads", "best s", "median s", "ratio cat", "peak MB", "speed-up"))
        print("  %-10s %9.3f %9.3f %10s %9s %10s" % ("cat", cat, statistics.median(cats), "1.00", "", ""))
        one = min(walls[(dynfold, "1")])
        for threads in THREADS:
            best = min(walls[(dynfold, threads)])
            print("  %-10s %9.3f %9.3f %10.2f %9.1f %10.2f" % (threads, best, statistics.median(walls[(dynfold, threads)]),
                                                              best / cat, max(peaks[(dynfold, threads)]) / 1024.0,
                                                              one / best))
        best = min(walls[(dynfold, "default")])
        print("  records per second (default) %.2f M, input per second %.0f MB/s"
              % (records / best / 1e6, size / best / 1e6))
    if not keep:
        shutil.rmtree(prof)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--dynfold", help="the dynfold to measure (default: build one natively)")
    p.add_argument("--compare", help="another dynfold to measure in the same rounds")
    p.add_argument("--sizes", default="medium,large")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--tmp", help="where to put the generated profiles (default: a new temporary folder)")
    p.add_argument("--keep", action="store_true",
                   help="keep the generated profiles (in --tmp, where a later run finds them)")
    a = p.parse_args(argv[1:])
    dynfolds = [os.path.abspath(a.dynfold) if a.dynfold else build_dynfold()]
    if a.compare:
        dynfolds.append(os.path.abspath(a.compare))
    # With --keep and --tmp the profiles stay in --tmp and a later run takes them again.
    tmp = a.tmp if a.keep and a.tmp else tempfile.mkdtemp(prefix="dynfold-bench-", dir=a.tmp)
    try:
        print("dynfold: %s, %d cores" % (", ".join(dynfolds), os.cpu_count()))
        for name in a.sizes.split(","):
            bench_size(name, dynfolds, tmp, a.runs, a.keep)
    finally:
        if not a.keep:
            shutil.rmtree(tmp, True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
