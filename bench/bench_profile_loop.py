#!/usr/bin/env python3
"""What the profile loop buys: a small virtual machine (bench/profile_loop/: an interpreter
over a skewed instruction mix whose memory goes through a translation cache) built by
ipodrive -qipo three times: plain, instrumented (-mIPOPT_prof_gen) and with the profile
of three training runs (-mIPOPT_prof_use), each with another instruction mix. Then, in
one interleaved run, the run times under Wine of all three on a fourth mix (with the
time Wine takes to start an empty program subtracted), and the merge of the training
runs' .dyn files against the merge of generated files of the same shape. Prints the
figures and the core count; asserts nothing about time.

  python3 bench/bench_profile_loop.py BUILD_DIR [--runs N] [--copies C]

BUILD_DIR is a built native tree holding ipodrive, ccback and dynfold.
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

CLANG = ["clang-22", "--target=i686-pc-windows-msvc", "-O2", "-flto", "-ffreestanding"]
SOURCES = ["main.c", "vm.c", "memory.c"]
KERNEL32 = "/usr/i686-w64-mingw32/lib/libkernel32.a"
LINK = ["/ENTRY:start", "/SUBSYSTEM:CONSOLE", "/NODEFAULTLIB", "/SAFESEH:NO"]
TRAINING_MIXES = ["1", "2", "3"]
MEASURED_MIX = "4"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=7)
    parser.add_argument("--copies", type=int, default=400,
                        help="copies of each training run's .dyn file in the merge")
    args = parser.parse_args()
    bindir = os.path.join(os.path.abspath(args.build), "bin")
    for tool in ("ipodrive", "ccback", "dynfold"):
        if not os.path.isfile(os.path.join(bindir, tool)):
            sys.exit("missing %s in %s: build the native tree first" % (tool, bindir))
    dynfold = os.path.join(bindir, "dynfold")

    work = tempfile.mkdtemp(prefix="ostrel-bench-profile-")
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ.get("PATH", ""), TMP=work,
               WINEPREFIX=os.path.join(work, "wineprefix"), WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    env.pop("PROF_DIR", None)
    env.pop("PROF_DPI", None)

    def run(command, **extra):
        r = subprocess.run(command, cwd=work, env=dict(env, **extra), stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
        if r.returncode != 0:
            sys.exit("failed (%d): %s\n%s" % (r.returncode, " ".join(command[:4]),
                                              r.stderr.decode(errors="replace")))
        return r

    def wine(program, mix, **extra):
        """Runs a program under Wine: (seconds, status, output). Files, not pipes: the
        Wine server would hold a pipe open while it lives."""
        out_path = os.path.join(work, "out.txt")
        with open(out_path, "wb") as out:
            start = time.perf_counter()
            status = subprocess.run(["wine", program, mix], cwd=work, env=dict(env, **extra),
                                    stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.DEVNULL).returncode
            elapsed = time.perf_counter() - start
        with open(out_path, "rb") as f:
            return elapsed, status, f.read()

    try:
        for name in SOURCES + ["vm.h"]:
            shutil.copy(os.path.join(HERE, "profile_loop", name), work)
        objects = []
        for source in SOURCES:
            obj = source[:-2] + ".obj"
            run(CLANG + ["-c", source, "-o", obj])
            objects.append(obj)
        with open(os.path.join(work, "empty.c"), "w") as f:
            f.write("int start(void) { return 0; }\n")
        run(CLANG + ["-c", "empty.c", "-o", "empty.obj"])

        def link(program, *options):
            run(["ipodrive", "-qipo", *options, "/OUT:" + program, *LINK, *objects, KERNEL32])

        link("plain.exe")
        link("gen.exe", "-qipo_opts=-mIPOPT_prof_gen")
        run(["ipodrive", "-qipo", "/OUT:empty.exe", *LINK, "empty.obj"])

        wine("empty.exe", "0")  # makes the prefix
        subprocess.run(["wineserver", "-w"], env=env, check=True)
        subprocess.run(["wineserver", "-p"], env=env, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        prof = os.path.join(work, "prof")
        os.makedirs(prof)
        for mix in TRAINING_MIXES:
            wine("gen.exe", mix, PROF_DIR="prof")
        run([dynfold, "-ta", "-ilp32", "-prof_dir", "prof"])
        link("use.exe", "-qipo_opts=-mIPOPT_prof_use=prof/pgopti.dpi")
        os.remove(os.path.join(prof, "pgopti.dpi"))  # only the .dyn files stay, for the merge

        # The measured runs write their profiles elsewhere, so that prof/ keeps the training.
        scratch = os.path.join(work, "scratch")
        os.makedirs(scratch)
        programs = {"plain": "plain.exe", "with profile": "use.exe", "instrumented": "gen.exe",
                    "empty program": "empty.exe"}
        times = {label: [] for label in programs}
        results = {}
        wine("empty.exe", "0")
        for i in range(args.runs):
            # Each round in another order, so that no program always runs first.
            labels = list(programs)
            labels = labels[i % len(labels):] + labels[:i % len(labels)]
            for label in labels:
                elapsed, status, out = wine(programs[label], MEASURED_MIX, PROF_DIR="scratch")
                times[label].append(elapsed)
                results[label] = (status, out)
            for name in os.listdir(scratch):
                os.remove(os.path.join(scratch, name))

        # The merge: copies of the training runs' files against generated files of the same
        # number of routines, blocks and bytes, interleaved.
        real_dir = os.path.join(work, "real")
        os.makedirs(real_dir)
        dyn = sorted(n for n in os.listdir(prof) if n.endswith(".dyn"))
        for k in range(args.copies):
            for j, name in enumerate(dyn):
                shutil.copy(os.path.join(prof, name), os.path.join(real_dir, "%05d_%d.dyn" % (k, j)))
        real_bytes = sum(os.path.getsize(os.path.join(real_dir, n)) for n in os.listdir(real_dir))
        shown = json.loads(run([os.path.join(bindir, "dynshow"), "--json", "--routines",
                                os.path.join(prof, dyn[0])]).stdout)["files"][0]["routine_list"]
        blocks = statistics.mean(len(r["blocks"]) for r in shown)
        gen_dir = os.path.join(work, "generated")
        run([sys.executable, os.path.join(HERE, "merger", "gen_profiles.py"), gen_dir, "--files",
             str(len(dyn) * args.copies), "--routines", str(len(shown)), "--coverage", "1",
             "--mean-blocks", "%g" % blocks, "--debug-fraction", "0"])
        gen_bytes = sum(os.path.getsize(os.path.join(gen_dir, n)) for n in os.listdir(gen_dir))
        merge_times = {"training runs": [], "generated": []}
        for _ in range(args.runs):
            for label, directory in (("training runs", real_dir), ("generated", gen_dir)):
                db = os.path.join(directory, "pgopti.dpi")
                if os.path.exists(db):
                    os.remove(db)
                start = time.perf_counter()
                run([dynfold, "-ta", "-ilp32", "-prof_dir", directory])
                merge_times[label].append(time.perf_counter() - start)

        print("median of %d interleaved runs; %d cores, load average %.1f %.1f %.1f"
              % (args.runs, os.cpu_count(), *os.getloadavg()))
        wine_start = statistics.median(times["empty program"])
        plain = statistics.median(times["plain"]) - wine_start
        print("%-14s %12s %10s" % ("", "run ms-wine", "x plain"))
        for label in ("plain", "with profile", "instrumented"):
            t = statistics.median(times[label]) - wine_start
            print("%-14s %12.1f %10.2f" % (label, t * 1e3, t / plain))
        print("with the profile %.1f %% faster than plain; Wine starts an empty program in %.1f ms"
              % ((1 - (statistics.median(times["with profile"]) - wine_start) / plain) * 100,
                 wine_start * 1e3))
        if len({results[k] for k in ("plain", "with profile", "instrumented")}) != 1:
            print("the programs disagree on their result: %r" % results)
        print("%-14s %8s %10s %10s %10s %12s" % ("merge", "files", "bytes", "ms", "MB/s", "files/s"))
        for label, directory, size in (("training runs", real_dir, real_bytes),
                                       ("generated", gen_dir, gen_bytes)):
            t = statistics.median(merge_times[label])
            files = len([n for n in os.listdir(directory) if n.endswith(".dyn")])
            print("%-14s %8d %10d %10.1f %10.2f %12.0f" % (label, files, size, t * 1e3, size / t / 1e6,
                                                          files / t))
        print("the training runs' files merge in %.2f x the time of as many generated files with as"
              " many routines" % (statistics.median(merge_times["training runs"])
                                  / statistics.median(merge_times["generated"])))
    finally:
        subprocess.run(["wineserver", "-k"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
