#!/usr/bin/env python3
"""Benchmark of dynshow on large inputs: the wall time and peak memory of the summary and
of --check on .dyn files of growing size, against `cat` reading the same file, in one
interleaved run (the files stay in the page cache, so the figure is dynshow's own cost
over reading). Prints figures; asserts nothing about time.

  python3 bench/bench_dynshow.py BUILD_DIR [--runs R] [--sizes MB,MB,...]

BUILD_DIR is a configured and built native tree (target dynshow).
"""
import os
import statistics
import struct
import subprocess
import sys
import tempfile
import time

import benchlib

DYN_MAGIC = 56321
SIG_FIRST_ARCH = 0x01


def write_dyn(path, megabytes):
    """A .dyn file of about `megabytes` MB: records of 20 blocks, 2 other counts and one
    entry, each followed by its own strings, every routine distinct."""
    target = megabytes << 20
    with open(path, "wb") as f:
        f.write(struct.pack("<II", DYN_MAGIC, 0))
        pos, i = 8, 0
        chunk = bytearray()
        while pos < target:
            file_name = b"src/module%d.c\0" % (i % 997)
            name = b"_routine_%d\0" % i
            fixed = 32 + 4 * 20 + 4 * 2 + 4 + 4
            size = fixed + len(file_name) + len(name)
            last = pos + size >= target
            head = struct.pack("<8I", SIG_FIRST_ARCH, 0 if last else pos + size, 0, 0, 1, 20, 2,
                               pos + fixed)
            blocks = struct.pack("<20I", *[(i * 7 + k * 13) % 100000 for k in range(20)])
            chunk += head + blocks + struct.pack("<4I", 3, 4, pos + fixed + len(file_name), 0)
            chunk += file_name + name
            pos += size
            i += 1
            if len(chunk) > (4 << 20):
                f.write(chunk)
                chunk = bytearray()
        f.write(chunk)
    return i


def run_measured(command):
    """Wall seconds and peak resident kilobytes of one run, output discarded."""
    start = time.perf_counter()
    child = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit("%s failed" % " ".join(command))
    return elapsed, usage.ru_maxrss


def main():
    args = benchlib.arguments(runs=5, sizes="16,64,256")
    dynshow = os.path.join(args.build, "bin", "dynshow")
    benchlib.require((dynshow,), "the target dynshow")

    print("cores: %d, runs per figure: %d (median)" % (os.cpu_count(), args.runs))
    print("%8s %9s %9s %9s %9s %8s %8s %10s %10s" % (
        "size MB", "records", "cat s", "show s", "check s", "show/cat", "check/cat",
        "show MB", "check MB"))
    with tempfile.TemporaryDirectory(prefix="ostrel-bench-") as work:
        for megabytes in args.sizes:
            path = os.path.join(work, "big.dyn")
            records = write_dyn(path, megabytes)
            commands = {"cat": ["cat", path], "show": [dynshow, path],
                        "check": [dynshow, "--check", path]}
            times = {k: [] for k in commands}
            memory = {k: 0 for k in commands}
            run_measured(commands["cat"])  # into the page cache
            for _ in range(args.runs):
                for key, command in commands.items():
                    elapsed, peak = run_measured(command)
                    times[key].append(elapsed)
                    memory[key] = max(memory[key], peak)
            t = {k: statistics.median(v) for k, v in times.items()}
            print("%8d %9d %9.3f %9.3f %9.3f %8.2f %8.2f %10.1f %10.1f" % (
                megabytes, records, t["cat"], t["show"], t["check"], t["show"] / t["cat"],
                t["check"] / t["cat"], memory["show"] / 1024, memory["check"] / 1024))
            os.remove(path)


if __name__ == "__main__":
    main()
