#!/usr/bin/env python3
"""What multi-file optimization buys: a generated program of a few hundred routines
over a few dozen files, in which nearly every routine calls routines of other files.
Compiled once with -O2 -flto and linked by ipodrive -qipo (ccback, then lld-link), and
once with -O2 alone and linked by lld-link directly. Prints the link times (medians of
interleaved runs), the program sizes and the run times of both programs under Wine
(with the time Wine takes to start an empty program, to subtract). Asserts nothing.

  python3 bench/bench_llvm_backend.py BUILD_DIR [--files F] [--routines R] [--runs N]

BUILD_DIR is a built native tree holding ipodrive and ccback.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

CLANG = ["clang-22", "--target=i686-pc-windows-msvc", "-O2"]
LINKER = "lld-link-22"
LINK_OPTIONS = ["/ENTRY:start", "/SUBSYSTEM:CONSOLE", "/NODEFAULTLIB"]
# Calls of the chain per run of the program: enough for a run time well above Wine's start.
ROUNDS = 2000000


def generate(work, files, routines):
    """File k defines r_k_j for j < routines. A routine with global number g calls one of
    two routines of higher numbers (in other files, by the data), so one call of r_0_0
    runs a chain through the whole program; a fifth of the routines are never called."""
    total = files * routines
    called = total * 4 // 5

    def name(g):
        return "r_%d_%d" % (g % files, g // files)

    sources = []
    for k in range(files):
        lines = ["unsigned %s(unsigned x);" % name(g) for g in range(total)]
        for j in range(routines):
            g = j * files + k
            if g >= called - 1:
                body = "return x * 2654435761u + %du;" % g
            else:
                a, b = g + 1, min(g + 2 + (g * 7) % 5, called - 1)
                body = ("if (x & %du) return %s(x + %du) ^ (x >> 3); return %s(x * 3u + 1u) + %du;"
                        % (1 << (g % 5), name(a), g, name(b), g))
            lines.append("unsigned %s(unsigned x) { %s }" % (name(g), body))
        if k == 0:
            lines.append("int start(void) { unsigned s = 0; for (unsigned i = 0; i < %du; i++)"
                         " s += r_0_0(i); return (int)(s & 127); }" % ROUNDS)
        path = os.path.join(work, "part%02d.c" % k)
        with open(path, "w") as f:
            f.write("\n".join(lines) + "\n")
        sources.append(path)
    with open(os.path.join(work, "empty.c"), "w") as f:
        f.write("int start(void) { return 0; }\n")
    return sources


def compile_all(work, sources, lto, suffix):
    objects = []
    for src in sources:
        obj = os.path.basename(src)[:-2] + suffix
        subprocess.run(CLANG + (["-flto"] if lto else []) + ["-c", src, "-o", os.path.join(work, obj)],
                       check=True)
        objects.append(obj)
    return objects


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--files", type=int, default=30)
    parser.add_argument("--routines", type=int, default=12)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    bindir = os.path.join(os.path.abspath(args.build), "bin")
    for tool in ("ipodrive", "ccback"):
        if not os.path.isfile(os.path.join(bindir, tool)):
            sys.exit("missing %s in %s: build the native tree first" % (tool, bindir))

    work = tempfile.mkdtemp(prefix="ostrel-bench-llvm-")
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""), TMP=work,
               WINEPREFIX=os.path.join(work, "wineprefix"), WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    try:
        sources = generate(work, args.files, args.routines)
        plain = compile_all(work, sources, False, "_plain.obj")
        bitcode = compile_all(work, sources, True, "_lto.obj")
        subprocess.run(CLANG + ["-c", "empty.c", "-o", "empty.obj"], cwd=work, check=True)

        links = {
            "lld-link, -O2 objects": [LINKER, "/OUT:plain.exe"] + LINK_OPTIONS + plain,
            "ipodrive -qipo": ["ipodrive", "-qipo", "/OUT:ipo.exe"] + LINK_OPTIONS + bitcode,
            "ipodrive -qipo, keep start": ["ipodrive", "-qipo", "-qipo_opts=-mIPOPT_keep_symbols=start",
                                           "/OUT:ipo_keep.exe"] + LINK_OPTIONS + bitcode,
        }
        programs = {"lld-link, -O2 objects": "plain.exe", "ipodrive -qipo": "ipo.exe",
                    "ipodrive -qipo, keep start": "ipo_keep.exe"}
        subprocess.run([LINKER, "/OUT:empty.exe"] + LINK_OPTIONS + ["empty.obj"], cwd=work, check=True)

        def timed(command):
            # Wine's server inherits the streams of the program that starts it and holds them
            # open while it lives: a program under Wine gets no pipes, or the run would last
            # until the server ends.
            wine = command[0] == "wine"
            out = subprocess.DEVNULL if wine else subprocess.PIPE
            start = time.perf_counter()
            done = subprocess.run(command, cwd=work, env=env, stdout=out, stderr=out,
                                  stdin=subprocess.DEVNULL)
            elapsed = time.perf_counter() - start
            if wine:
                return elapsed, done.returncode
            if done.returncode != 0:
                sys.exit("failed (%d): %s\n%s" % (done.returncode, " ".join(command[:3]),
                                                  done.stderr.decode(errors="replace")))
            return elapsed, 0

        link_times = {k: [] for k in links}
        run_times = {k: [] for k in programs}
        run_times["empty program"] = []
        statuses = {}
        timed(["wine", "empty.exe"])  # makes the prefix
        # A server that stays up (once the one that made the prefix has ended), so that each
        # run pays only for starting the program.
        subprocess.run(["wineserver", "-w"], env=env, check=True)
        subprocess.run(["wineserver", "-p"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        timed(["wine", "empty.exe"])
        for _ in range(args.runs):
            for label, command in links.items():
                link_times[label].append(timed(command)[0])
            for label, program in list(programs.items()) + [("empty program", "empty.exe")]:
                elapsed, status = timed(["wine", program])
                run_times[label].append(elapsed)
                statuses[label] = status

        print("%d files, %d routines (%d called), %d rounds; median of %d interleaved runs; %d cores,"
              " load average %.1f %.1f %.1f" % (args.files, args.files * args.routines,
                                                args.files * args.routines * 4 // 5, ROUNDS, args.runs,
                                                os.cpu_count(), *os.getloadavg()))
        base_link = statistics.median(link_times["lld-link, -O2 objects"])
        base_run = statistics.median(run_times["empty program"])
        plain_run = statistics.median(run_times["lld-link, -O2 objects"]) - base_run
        print("%-28s %10s %8s %10s %12s %10s %7s" % ("", "link ms", "x plain", "size B", "run ms-wine",
                                                     "x plain", "status"))
        for label in links:
            link = statistics.median(link_times[label])
            run = statistics.median(run_times[label]) - base_run
            size = os.path.getsize(os.path.join(work, programs[label]))
            print("%-28s %10.1f %8.2f %10d %12.1f %10.2f %7d" % (label, link * 1e3, link / base_link, size,
                                                                 run * 1e3, run / plain_run, statuses[label]))
        print("Wine starts an empty program in %.1f ms (subtracted from the run times)" % (base_run * 1e3))
        if len(set(statuses[k] for k in programs)) != 1:
            print("the programs disagree on their result: optimization changed the program's meaning")
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
