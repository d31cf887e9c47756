#!/usr/bin/env python3
"""Benchmark of the profile merger: generates realistic profile directories in a temporary
folder, then prints wall time, peak memory, input bytes and records per second of
dynfold, beside the time `cat` takes to read the same files from the page cache.

    bench.py [--dynfold PATH] [--sizes small,large] [--runs 3] [--tmp DIR]

small: 50 files of a program with 20,000 routines; large: 200 files, 50,000 routines.
Without --dynfold it builds dynfold natively in build/bench-native first. It prints
figures and asserts nothing about time.
"""
import argparse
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

SIZES = {"small": (50, 20000), "large": (200, 50000)}


def build_dynfold():
    build = os.path.join(ROOT, "build", "bench-native")
    if not os.path.exists(os.path.join(build, "CMakeCache.txt")):
        subprocess.run(["cmake", "--preset", "native", "-B", build], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build, "--target", "dynfold", "-j8"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    return os.path.join(build, "bin", "dynfold")


def timed(cmd, tmp, stderr_path=None):
    """Runs cmd; returns (wall seconds, peak resident KB, exit status). The peak comes from
    /usr/bin/time: a child forked straight from this process would report the size of
    the Python process it started as."""
    report = os.path.join(tmp, "time.txt")
    err = open(stderr_path, "wb") if stderr_path else subprocess.DEVNULL
    start = time.perf_counter()
    status = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report] + cmd,
                            stdout=subprocess.DEVNULL, stderr=err).returncode
    wall = time.perf_counter() - start
    if stderr_path:
        err.close()
    with open(report) as f:
        peak = int(f.read().split()[-1])
    return wall, peak, status


def bench_size(name, dynfold, tmp, runs):
    files, routines = SIZES[name]
    prof = os.path.join(tmp, name)
    start = time.perf_counter()
    n_files, records, size, distinct = gen_profiles.generate(prof, files, routines)
    generated = time.perf_counter() - start
    paths = sorted(os.path.join(prof, n) for n in os.listdir(prof) if n.endswith(".dyn"))
    print("%s: %d files, %d records, %.1f MB input, %d distinct routines (generated in %.1f s)"
          % (name, n_files, records, size / 1e6, distinct, generated))

    # The first cat brings the files into the page cache; the best of the others is the floor.
    timed(["cat"] + paths, tmp)
    cat = min(timed(["cat"] + paths, tmp)[0] for _ in range(max(3, runs)))

    db = os.path.join(prof, "pgopti.dpi")
    walls, peaks = [], []
    for _ in range(runs):
        if os.path.exists(db):
            os.remove(db)
        wall, peak, status = timed([dynfold, "-ta", "-ilp32", "-prof_dir", prof], tmp, os.path.join(tmp, "stderr.txt"))
        if status != 0:
            sys.exit("dynfold failed with status %d; see %s" % (status, os.path.join(tmp, "stderr.txt")))
        walls.append(wall)
        peaks.append(peak)
    files_opened, stored = dynfile.read_dpi_file(db)
    if (files_opened, len(stored)) != (n_files, distinct):
        sys.exit("database holds %d files / %d routines, expected %d / %d"
                 % (files_opened, len(stored), n_files, distinct))
    best = min(walls)
    print("  cat > /dev/null      %8.3f s" % cat)
    print("  dynfold best of %d    %8.3f s   (median %.3f s)" % (runs, best, statistics.median(walls)))
    print("  ratio to cat         %8.2f" % (best / cat))
    print("  peak memory          %8.1f MB" % (max(peaks) / 1024.0))
    print("  records per second   %8.2f M" % (records / best / 1e6))
    print("  input per second     %8.0f MB/s" % (size / best / 1e6))
    shutil.rmtree(prof)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--dynfold", help="the dynfold to measure (default: build one natively)")
    p.add_argument("--sizes", default="small,large")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--tmp", help="where to put the generated profiles (default: a new temporary folder)")
    a = p.parse_args(argv[1:])
    dynfold = os.path.abspath(a.dynfold) if a.dynfold else build_dynfold()
    tmp = tempfile.mkdtemp(prefix="dynfold-bench-", dir=a.tmp)
    try:
        print("dynfold: %s" % dynfold)
        for name in a.sizes.split(","):
            bench_size(name, dynfold, tmp, a.runs)
    finally:
        shutil.rmtree(tmp, True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
