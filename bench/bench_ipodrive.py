#!/usr/bin/env python3
"""Benchmark of ipodrive's own cost on very large links: the wall time of the driver
linking N object names given through an argument file, against the stub linker
started directly with the same argument file. The stub exits at once, so the
difference is the driver's work (reading, classifying, writing its argument file,
starting the child). The row for 0 objects (an empty argument file) shows what
starting one more process costs, which under Wine is most of a small link's figure.
Prints figures; asserts nothing about time.

  python3 bench/bench_ipodrive.py BUILD_DIR [--runs R] [--sizes N,N,...]

BUILD_DIR is a configured and built tree (targets ipodrive and recorder); a Windows
build runs through its wine-run.sh.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import benchlib


def main():
    args = benchlib.arguments(runs=11, sizes="0,10000,30000,100000,300000")
    build = args.build
    windows = os.path.isfile(os.path.join(build, "bin", "ipodrive.exe"))
    exe = ".exe" if windows else ""
    prefix = [os.path.join(build, "wine-run.sh")] if windows else []
    driver = os.path.join(build, "bin", "ipodrive" + exe)
    recorder = os.path.join(build, "tests", "bin", "recorder" + exe)
    benchlib.require((driver, recorder), "the targets ipodrive and recorder")

    work = tempfile.mkdtemp(prefix="ostrel-bench-")
    try:
        bindir = os.path.join(work, "bin")
        os.makedirs(bindir)
        # The linker ipodrive runs by default on this platform.
        stub = os.path.join(bindir, ("link" if windows else "lld-link") + exe)
        shutil.copyfile(recorder, stub)
        os.chmod(stub, 0o755)
        env = dict(os.environ)
        env.pop("STUB_LOG", None)
        env["STUB_QUIET"] = "1"  # the stub neither logs nor reads: it exits at once
        env["TMP"] = work
        if windows:
            env["WINEPATH"] = "Z:" + bindir.replace("/", "\\")
        else:
            env["PATH"] = bindir + os.pathsep + env.get("PATH", "")

        def timed(command):
            times = []
            for _ in range(args.runs):
                start = time.perf_counter()
                done = subprocess.run(prefix + command, env=env, cwd=work,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                times.append(time.perf_counter() - start)
                if done.returncode != 0:
                    sys.exit("command failed (%d): %s" % (done.returncode, command[:2]))
            return statistics.median(times)

        load = os.getloadavg()
        print("%s build, median of %d runs, load average %.1f %.1f %.1f"
              % ("win32 (under Wine)" if windows else "native", args.runs, *load))
        print("%9s %12s %12s %12s %9s %14s" % ("objects", "stub ms", "driver ms", "added ms",
                                              "added %", "us per object"))
        base = 0.0
        for n in args.sizes:
            rsp = os.path.join(work, "objs%d.rsp" % n)
            with open(rsp, "w") as f:
                for i in range(n):
                    f.write("objects\\part%03d\\module_%07d.obj\n" % (i % 1000, i))
            rsp_arg = "@" + ("Z:" + rsp.replace("/", "\\") if windows else rsp)
            stub_time = timed([stub, rsp_arg])
            driver_time = timed([driver, "/OUT:big.exe", rsp_arg])
            added = driver_time - stub_time
            if n == 0:
                base = added
            # Per object beyond the fixed cost of the 0-object row when there is one.
            per_object = "%14.3f" % ((added - base) * 1e6 / n) if n else "%14s" % "-"
            print("%9d %12.1f %12.1f %12.1f %8.1f%% %s" % (
                n, stub_time * 1e3, driver_time * 1e3, added * 1e3,
                100.0 * added / stub_time, per_object))
            left = [name for name in os.listdir(work) if name.startswith("drv")]
            if left:
                sys.exit("temporary directories left behind: %s" % left)
        print("goal: added time below 10% of the stub's or 20 ms, whichever is larger,"
              " growing linearly with the number of objects")
        print("0 objects: the cost of starting the driver and its child beside the stub alone;"
              " us per object counts only what a row adds beyond it")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
