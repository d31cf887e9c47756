#!/usr/bin/env python3
"""How the back end takes damaged bitcode: two small objects from clang-22 -flto, of
which one gets 1 to 5 random bytes replaced, handed to the back end as ipodrive would.
Prints how many runs ended well (status 0), with an error message naming the damaged
file or the other one (status 1, the last line), or otherwise (a signal, another status,
a hang past the time limit, an error naming no file), and one command line of each bad
kind to reproduce it. Asserts nothing.

  python3 bench/mutate_backend.py BACKEND [--runs N] [--seed S] [--jobs J] [--thin] [--link]

BACKEND is the ccback (or ftback) binary to try. --thin compiles main.c with -flto=thin
(a mix of ThinLTO and full objects); --link adds the arguments of a link, so that ThinLTO
modules are optimized apart on several threads.
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

CLANG = ["clang-22", "--target=i686-pc-windows-msvc", "-O2", "-flto", "-c"]
SOURCES = {
    "main": "int helper(int x);\nint start(void) { return helper(20) + 2; }\n",
    "helper": "static int t[4] = {1, 2, 3, 4};\nint helper(int x) { return x * 2 + t[x & 3]; }\n"
              "int unused(int x) { return x + 1; }\n",
}
TIME_LIMIT = 60
# The outcomes that are right: the damage may be harmless, or it is reported as an error
# of the damaged file (or, for a conflict between the two, of the other one).
GOOD = ("ok", "error naming the file", "error naming the file, after LLVM's own lines",
        "error naming the other file", "error naming the other file, after LLVM's own lines")


def mutate(data, rng):
    data = bytearray(data)
    for _ in range(rng.randint(1, 5)):
        data[rng.randrange(len(data))] = rng.randrange(256)
    return bytes(data)


def classify(backend, work, index, objects, rng, link_args):
    """One run on a damaged copy of one object; returns (kind, command)."""
    victim = rng.choice(sorted(objects))
    run_dir = os.path.join(work, "run%d" % index)
    os.makedirs(run_dir)
    names = []
    for name, data in sorted(objects.items()):
        path = os.path.join(run_dir, name + ".obj")
        with open(path, "wb") as f:
            f.write(mutate(data, rng) if name == victim else data)
        names.append(path)
    damaged = os.path.join(run_dir, victim + ".obj")
    command = [backend, "-mGLOB_obj_output_file=" + os.path.join(run_dir, "out.obj"),
               "-mIPOPT_object_files=" + os.path.join(run_dir, "list.txt"), *names]
    if link_args:
        command.insert(1, "-mIPOPT_linker_args=" + link_args)
    try:
        r = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=TIME_LIMIT)
    except subprocess.TimeoutExpired:
        return "hang", command
    lines = r.stderr.decode(errors="replace").splitlines()
    last = lines[-1] if lines else ""
    tool = os.path.basename(backend).split(".")[0]  # a renamed copy ("ccback.old") says "ccback"
    if r.returncode == 0:
        kind = "ok"
    elif r.returncode < 0:
        kind = "signal %d" % -r.returncode
    elif r.returncode != 1:
        kind = "status %d" % r.returncode
    elif last.startswith("%s: error: %s: " % (tool, damaged)):
        kind = "error naming the file"
    elif any(last.startswith("%s: error: %s: " % (tool, name)) for name in names):
        kind = "error naming the other file"
    else:
        kind = "error naming no file"
    if kind.startswith("error") and len(lines) > 1:
        kind += ", after LLVM's own lines"
    if kind in GOOD:
        shutil.rmtree(run_dir)
    return kind, command


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("backend")
    parser.add_argument("--runs", type=int, default=400)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=6)
    parser.add_argument("--thin", action="store_true")
    parser.add_argument("--link", action="store_true")
    args = parser.parse_args()
    backend = os.path.abspath(args.backend)
    work = tempfile.mkdtemp(prefix="mutate-backend-")
    bad = 0
    try:
        objects = {}
        for name, text in SOURCES.items():
            source = os.path.join(work, name + ".c")
            with open(source, "w") as f:
                f.write(text)
            flags = ["-flto=thin"] if args.thin and name == "main" else []
            subprocess.run(CLANG + flags + [source, "-o", source[:-2] + ".obj"], check=True)
            with open(source[:-2] + ".obj", "rb") as f:
                objects[name] = f.read()
        link_args = None
        if args.link:
            link_args = os.path.join(work, "link.txt")
            with open(link_args, "w") as f:
                f.write("/ENTRY:start\n/NODEFAULTLIB\n")
        rng = random.Random(args.seed)
        seeds = [rng.randrange(1 << 30) for _ in range(args.runs)]
        counts, examples = {}, {}
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            futures = [pool.submit(classify, backend, work, i, objects, random.Random(s), link_args)
                       for i, s in enumerate(seeds)]
            for future in futures:
                kind, command = future.result()
                counts[kind] = counts.get(kind, 0) + 1
                examples.setdefault(kind, command)
        print("%s: %d runs with 1-5 random bytes replaced in one of two objects%s%s (seed %d, %d jobs, %d cores)"
              % (os.path.basename(backend), args.runs, ", one ThinLTO" if args.thin else "",
                 ", a link following" if args.link else "", args.seed, args.jobs, os.cpu_count()))
        for kind, n in sorted(counts.items(), key=lambda kv: -kv[1]):
            print("  %5d  %s" % (n, kind))
        for kind, command in examples.items():
            if kind not in GOOD:
                print("  e.g. %s: %s" % (kind, " ".join(command)))
                print("       %s" % subprocess.run(command, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                                   timeout=TIME_LIMIT).stderr.decode(errors="replace")[:300])
        bad = sum(n for k, n in counts.items() if k not in GOOD)
        print("  %d of %d runs did not end with status 0 or an error naming an input" % (bad, args.runs))
        if bad:
            print("  the damaged inputs are kept in %s" % work)
    finally:
        if not bad:
            shutil.rmtree(work)
    return 0


if __name__ == "__main__":
    sys.exit(main())
