#!/usr/bin/env python3
"""ipodrive -qipo against lld-link's own link-time optimizer, on the same clang-22 bitcode.
Generated programs of F files of R routines, in which nearly every routine calls routines
of other files and does work on a value that depends on the program's last argument (read
at run time through GetCommandLineA, from mingw-w64's libkernel32.a), so that nothing folds
to a constant; a fifth of the routines are called by nobody. Each program is linked four
ways, in one interleaved run (every round links each way once, then runs each program
under Wine):

  lld-link LTO        lld-link-22 on the bitcode objects: the anchor
  ipodrive -qipo      no keep list, no other option: code generation on every core
  ipodrive, 1 part    -qipo_opts=-mIPOPT_partitions=1: code generation on one thread
  lld-link, no LTO    lld-link-22 on objects compiled with -O2 alone (what IPO buys)

Prints, per size, the median link time and its ratio to lld-link LTO's, the program's
size and the median run time under Wine (less the time Wine takes to start an empty
program) with its ratio, and the programs' exit status, which must agree; then where the
time goes (ccback's own steps, -mIPOPT_report_times, and lld-link's /time), ccback's
start-up, the core count and the load average. Asserts nothing.

  python3 bench/bench_llvm_backend.py BUILD_DIR [--sizes 40x10,200x50,1000x20] [--runs N]

BUILD_DIR is a built native tree holding ipodrive and ccback.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CLANG = ["clang-22", "--target=i686-pc-windows-msvc", "-O2"]
LINKER = "lld-link-22"
KERNEL32 = "/usr/i686-w64-mingw32/lib/libkernel32.a"
LINK_OPTIONS = ["/ENTRY:start", "/SUBSYSTEM:CONSOLE", "/NODEFAULTLIB", "/SAFESEH:NO"]
# Calls of routines per run of a program, about: a run time well above Wine's start.
CALLS_PER_RUN = 30000000
WAYS = ["lld-link LTO", "ipodrive -qipo", "ipodrive, 1 part", "lld-link, no LTO"]


def generate(work, files, routines):
    """File k defines r_k_j for j < routines. The routine with global number g does a few
    steps of arithmetic on its argument, then calls one of two routines of higher numbers
    (in other files, by a bit of the value), so that one call of r_0_0 runs a chain
    through the program; start() calls it for each round, from a seed that the last word
    of the command line gives. Returns the source paths."""
    total = files * routines
    called = total * 4 // 5
    chain = max(1, called // 3)  # the calls of one chain, about
    rounds = max(1, CALLS_PER_RUN // chain)

    def name(g):
        return "r_%d_%d" % (g % files, g // files)

    sources = []
    for k in range(files):
        declared, bodies = set(), []
        for j in range(routines):
            g = j * files + k
            steps = " ".join("x = (x ^ (x >> %d)) * %du + %du;" % (5 + (g + t) % 11, (g * 2654435761 + t * 40503) % 4294967296 | 1,
                                                                    (g * 31 + t) % 65536) for t in range(6))
            if g >= called - 1:
                tail = "return x;"
            else:
                a, b = g + 1, min(g + 2 + (g * 7) % 5, called - 1)
                declared.update((a, b))
                tail = "if (x & %du) return %s(x) ^ (x >> 3); return %s(x * 3u + 1u) + %du;" % (
                    1 << (g % 5), name(a), name(b), g)
            bodies.append("unsigned %s(unsigned x) { %s %s }" % (name(g), steps, tail))
        lines = ["unsigned %s(unsigned x);" % name(d) for d in sorted(declared)]
        if k == 0:
            lines += [
                "unsigned r_0_0(unsigned x);",
                "__declspec(dllimport) const char *__stdcall GetCommandLineA(void);",
                "int start(void) {",
                "  const char *p = GetCommandLineA(), *last = p;",
                "  for (; *p; p++) if (*p == ' ') last = p + 1;",
                "  unsigned seed = 0;",
                "  while (*last) seed = seed * 31u + (unsigned char)*last++;",
                "  unsigned s = 0;",
                "  for (unsigned i = 0; i < %du; i++) s += r_0_0(seed + i);" % rounds,
                "  return (int)(s & 127);",
                "}",
            ]
        path = os.path.join(work, "part%04d.c" % k)
        with open(path, "w") as f:
            f.write("\n".join(lines + bodies) + "\n")
        sources.append(path)
    return sources


def compile_all(work, sources, lto, suffix):
    def one(src):
        obj = os.path.basename(src)[:-2] + suffix
        subprocess.run(CLANG + (["-flto"] if lto else []) + ["-c", src, "-o", os.path.join(work, obj)], check=True)
        return obj

    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        return list(pool.map(one, sources))


class Runner:
    def __init__(self, work, env):
        self.work, self.env = work, env

    def timed(self, command):
        """The wall time of `command` in the work directory, and its exit status. A program
        under Wine gets no pipes: Wine's server inherits the streams of the program that
        starts it and holds them open while it lives."""
        wine = command[0] == "wine"
        out = subprocess.DEVNULL if wine else subprocess.PIPE
        start = time.perf_counter()
        done = subprocess.run(command, cwd=self.work, env=self.env, stdout=out, stderr=out, stdin=subprocess.DEVNULL)
        elapsed = time.perf_counter() - start
        if not wine and done.returncode != 0:
            sys.exit("failed (%d): %s\n%s" % (done.returncode, " ".join(command[:4]), done.stderr.decode(errors="replace")))
        return elapsed, done.returncode

    def output(self, command):
        done = subprocess.run(command, cwd=self.work, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              stdin=subprocess.DEVNULL, check=True)
        return done.stdout.decode(errors="replace")


def measure(args, bindir, files, routines):
    work = tempfile.mkdtemp(prefix="ostrel-bench-llvm-")
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""), TMP=work,
               WINEPREFIX=os.path.join(work, "wineprefix"), WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    run = Runner(work, env)
    try:
        sources = generate(work, files, routines)
        bitcode = compile_all(work, sources, True, "_lto.obj")
        plain = compile_all(work, sources, False, "_plain.obj")
        with open(os.path.join(work, "empty.c"), "w") as f:
            f.write("int start(void) { return 0; }\n")
        subprocess.run(CLANG + ["-c", "empty.c", "-o", "empty.obj"], cwd=work, check=True)
        subprocess.run([LINKER, "/OUT:empty.exe"] + LINK_OPTIONS + ["empty.obj"], cwd=work, check=True)
        for way in WAYS:
            os.makedirs(os.path.join(work, way.replace(" ", "_").replace(",", "")))
        program = {way: os.path.join(way.replace(" ", "_").replace(",", ""), "prog.exe") for way in WAYS}
        def ipodrive(way, backend_options):
            options = ["-qipo_opts=" + " ".join(backend_options)] if backend_options else []
            return ["ipodrive", "-qipo"] + options + ["/OUT:" + program[way]] + LINK_OPTIONS + bitcode + [KERNEL32]

        one_part = ["-mIPOPT_partitions=1"]
        links = {
            "lld-link LTO": [LINKER, "/OUT:" + program["lld-link LTO"]] + LINK_OPTIONS + bitcode + [KERNEL32],
            "ipodrive -qipo": ipodrive("ipodrive -qipo", []),
            "ipodrive, 1 part": ipodrive("ipodrive, 1 part", one_part),
            "lld-link, no LTO": [LINKER, "/OUT:" + program["lld-link, no LTO"]] + LINK_OPTIONS + plain + [KERNEL32],
        }
        # A Wine server that stays up (once the one that made the prefix has ended), so that
        # each run pays only for starting the program.
        run.timed(["wine", "empty.exe"])
        subprocess.run(["wineserver", "-w"], env=env, check=True)
        subprocess.run(["wineserver", "-p"], env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        run.timed(["wine", "empty.exe"])

        load_before = os.getloadavg()
        link_times = {way: [] for way in WAYS}
        run_times = {way: [] for way in WAYS + ["empty"]}
        statuses = {way: set() for way in WAYS}
        for _ in range(args.runs):
            for way in WAYS:
                link_times[way].append(run.timed(links[way])[0])
            for way in WAYS:
                # Every program runs from the same place with the same argument: the
                # command line, and so the seed, is the same for all.
                shutil.copy(os.path.join(work, program[way]), os.path.join(work, "run.exe"))
                elapsed, status = run.timed(["wine", "run.exe", "7"])
                run_times[way].append(elapsed)
                statuses[way].add(status)
            run_times["empty"].append(run.timed(["wine", "empty.exe"])[0])
        load_after = os.getloadavg()

        base_link = statistics.median(link_times["lld-link LTO"])
        base_run = statistics.median(run_times["empty"])
        lto_run = statistics.median(run_times["lld-link LTO"]) - base_run
        print("\n%d files x %d routines (%d called); median of %d interleaved rounds; load average %.1f before,"
              " %.1f after" % (files, routines, files * routines * 4 // 5, args.runs, load_before[0], load_after[0]))
        print("%-18s %9s %8s %10s %9s %8s %7s" % ("", "link s", "x LTO", "size B", "run ms", "x LTO", "status"))
        for way in WAYS:
            link = statistics.median(link_times[way])
            ran = statistics.median(run_times[way]) - base_run
            size = os.path.getsize(os.path.join(work, program[way]))
            print("%-18s %9.3f %8.2f %10d %9.1f %8.2f %7s" % (way, link, link / base_link, size, ran * 1e3,
                                                                ran / lto_run, ",".join(map(str, sorted(statuses[way])))))
        if len(set().union(*statuses.values())) != 1:
            print("the programs disagree on their result: optimization changed the program's meaning")

        # Where the time goes: ccback's steps (its start-up is measured apart), what is left
        # of the driver's run for the driver and lld-link, and lld-link's own phases.
        for way, extra in (("ipodrive -qipo", []), ("ipodrive, 1 part", one_part)):
            start = time.perf_counter()
            text = run.output(ipodrive(way, extra + ["-mIPOPT_report_times"]))
            total = time.perf_counter() - start
            steps = re.findall(r"ccback: time: (.+?)\s+([0-9.]+) s", text)
            ccback = sum(float(s) for _, s in steps)
            parts = ", ".join("%s %.3f" % (step, float(s)) for step, s in steps)
            print("%s, %.3f s: ccback %s; the rest (start-up, the driver, lld-link) %.3f" % (way, total, parts,
                                                                                             total - ccback))
        lld_time = run.output(links["lld-link LTO"] + ["/TIME"])
        phases = re.findall(r"^\s+([A-Za-z][A-Za-z &]+?):\s+(\d+) ms", lld_time, re.M)
        print("lld-link LTO: " + ", ".join("%s %.3f" % (name, int(ms) / 1e3) for name, ms in phases))
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sizes", default="40x10,200x50,1000x20", help="FILESxROUTINES,...")
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    bindir = os.path.join(os.path.abspath(args.build), "bin")
    for tool in ("ipodrive", "ccback"):
        if not os.path.isfile(os.path.join(bindir, tool)):
            sys.exit("missing %s in %s: build the native tree first" % (tool, bindir))
    starts = []
    for _ in range(30):
        start = time.perf_counter()
        subprocess.run([os.path.join(bindir, "ccback"), "--version"], stdout=subprocess.DEVNULL, check=True)
        starts.append(time.perf_counter() - start)
    print("%d cores; ccback starts in %.1f ms (median of 30 runs of --version)" % (os.cpu_count(),
                                                                                 statistics.median(starts) * 1e3))
    for size in args.sizes.split(","):
        files, routines = (int(n) for n in size.split("x"))
        measure(args, bindir, files, routines)


if __name__ == "__main__":
    main()
