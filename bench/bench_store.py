#!/usr/bin/env python3
"""Benchmark of the Linux registry store under size: the wall time of one ccdispatch
run (one store read, the flag looked up, a stub compiler started) with a store of N
keys, against the same run with a store holding the product key alone. Runs of the
sizes are interleaved, so that the machine's drift falls on all of them alike; the
difference is the cost of reading and parsing the store. Prints figures; asserts
nothing about time.

  python3 bench/bench_store.py BUILD_DIR [--runs R] [--sizes N,N,...]

BUILD_DIR is a configured and built native tree (targets ccdispatch and recorder).
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib

PRODUCT = ('[HKEY_CURRENT_USER\\Software\\Ostrel\\Ostrel Compiler 2.4]\n'
           '"XYCL_use_ycl"=dword:00000001\n')


def write_store(path, keys):
    with open(path, "w", newline="\n") as f:
        f.write("Windows Registry Editor Version 5.00\n\n")
        for k in range(keys):
            # Like an exported tree: a few values per key, names that share prefixes.
            f.write('[HKEY_CURRENT_USER\\Software\\Vendor%d\\Product%d\\Settings]\n' % (k % 97, k))
            f.write('"Path"="C:\\\\Program Files\\\\Vendor\\\\%d"\n"Count"=dword:%08x\n'
                    '"Blob"=hex:01,02,03,04,05,06,07,08\n\n' % (k, k))
        f.write(PRODUCT)
    return os.path.getsize(path)


def main():
    args = benchlib.arguments(runs=21, sizes="0,1000,10000,100000")
    dispatch = os.path.join(args.build, "bin", "ccdispatch")
    recorder = os.path.join(args.build, "tests", "bin", "recorder")
    benchlib.require((dispatch, recorder), "the targets ccdispatch and recorder")
    sizes = args.sizes
    if 0 not in sizes:
        sizes.insert(0, 0)

    work = tempfile.mkdtemp(prefix="ostrel-bench-store-")
    try:
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        for name in ("cl.exe", "ycl.exe"):
            shutil.copyfile(recorder, os.path.join(bindir, name))
            os.chmod(os.path.join(bindir, name), 0o755)
        env = dict(os.environ, STUB_QUIET="1", PATH=bindir + os.pathsep + os.environ.get("PATH", ""))
        env.pop("STUB_LOG", None)
        stores = {}
        for n in sizes:
            path = os.path.join(work, "store-%d.reg" % n)
            stores[n] = (path, write_store(path, n))

        times = {n: [] for n in sizes}
        for _ in range(args.runs):
            for n in sizes:
                started = time.perf_counter()
                result = subprocess.run([dispatch, "-c", "a.c"], env=dict(env, OSTREL_REGISTRY=stores[n][0]),
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
                times[n].append(time.perf_counter() - started)
                if result.returncode != 0:
                    sys.exit("ccdispatch failed with store of %d keys: %s" % (n, result.stderr.decode()))

        base = statistics.median(times[0])
        print("ccdispatch, one run, %d interleaved runs per size, %d cores" % (args.runs, os.cpu_count()))
        print("%8s %10s %10s %12s %8s" % ("keys", "bytes", "median ms", "store ms", "ratio"))
        for n in sizes:
            median = statistics.median(times[n])
            print("%8d %10d %10.2f %12.2f %8.2f" % (n, stores[n][1], median * 1000, (median - base) * 1000,
                                                    median / base))
    finally:
        shutil.rmtree(work, True)


if __name__ == "__main__":
    main()
