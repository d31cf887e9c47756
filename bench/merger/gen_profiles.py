#!/usr/bin/env python3
"""Generates a profile directory of .dyn files that looks like the training runs of one
program: the same routines in every file, most of them touched by each run, counts that
differ from run to run.

    gen_profiles.py OUT_DIR --files 200 --routines 50000

Each routine has source-path-like file and routine names, 1 to 3 entries, tens of blocks,
a few other counters and, for about 4% of the routines (always the same ones), a
line/column pair per block. Records are written for -ta -ilp32 (signature 0x1, plus 0x10
with debug information); names carry the leading character that layout drops. The same
seed gives the same bytes. Prints one line: files, records, bytes, distinct routines.
The bytes are laid out by the end-to-end suite's .dyn builder (tests/e2e/dynfile.py).
"""
import argparse
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "tests", "e2e"))
import dynfile  # noqa: E402
from dynfile import SIG_DEBUG, SIG_FIRST_ARCH  # noqa: E402

MODULES = ["core", "net", "io", "gfx", "audio", "db", "ui", "math", "text", "util", "sys", "codec",
           "script", "physics", "render", "sched", "mem", "crypto", "log", "config"]
WORDS = ["init", "read", "write", "parse", "update", "flush", "alloc", "free", "hash", "lookup",
         "insert", "remove", "scan", "encode", "decode", "draw", "mix", "sort", "merge", "split",
         "open", "close", "send", "recv", "resolve", "compile", "eval", "step", "render", "load",
         "store", "copy", "find", "match", "emit", "visit", "check", "reset", "grow", "shrink"]
NOUNS = ["buffer", "table", "node", "frame", "packet", "block", "entry", "state", "queue", "list",
         "tree", "token", "glyph", "sample", "page", "record", "stream", "cache", "shader", "mesh"]

# How many count variants each routine gets: runs draw one of them, so the counts differ
# between files without a per-record cost in the generator.
VARIANTS = 4


class Routine:
    """A routine of the program: what every run records the same, and the count variants."""
    __slots__ = ("signature", "file", "entries", "blocks", "others", "lines", "variants")


def make_universe(count, rng, debug_fraction, mean_blocks):
    """The routines of the program, each with its strings and count variants."""
    routines = []
    files = ["src/%s/%s_%s.c" % (rng.choice(MODULES), rng.choice(WORDS), rng.choice(NOUNS))
             for _ in range(max(2, count // 20))]
    seen = set()
    while len(routines) < count:
        r = Routine()
        r.file = rng.choice(files).encode()
        base = "%s_%s_%d" % (rng.choice(WORDS), rng.choice(NOUNS), rng.randrange(1000))
        if (r.file, base) in seen:
            continue
        seen.add((r.file, base))
        entries = rng.choices([1, 2, 3], weights=[80, 15, 5])[0]
        names = [("_" + base + ("" if k == 0 else "_alt%d" % k)).encode() for k in range(entries)]
        r.blocks = max(1, int(rng.gammavariate(2.0, mean_blocks / 2.0)))
        r.others = rng.choices([0, 1, 2, 3, 4, 6], weights=[20, 20, 25, 15, 10, 10])[0]
        entry_blocks = [0] + sorted(rng.randrange(1, max(2, r.blocks)) for _ in range(entries - 1))
        r.entries = list(zip(names, entry_blocks))
        r.signature = SIG_FIRST_ARCH | (SIG_DEBUG if rng.random() < debug_fraction else 0)
        r.lines = None
        if r.signature & SIG_DEBUG:
            line = rng.randrange(1, 5000)
            r.lines = [(line + 2 * i, rng.randrange(1, 80)) for i in range(r.blocks)]
        heat = rng.choice([1, 10, 100, 1000, 100000])
        r.variants = [[int(rng.expovariate(1.0) * heat) for _ in range(r.blocks + r.others)]
                      for _ in range(VARIANTS)]
        routines.append(r)
    return routines


def run_record(r, variant, extra_block):
    """The record one run writes for `r`: the counts of `variant`, and with `extra_block`
    one block more than the other runs have."""
    counts = r.variants[variant]
    blocks, others, lines = counts[:r.blocks], counts[r.blocks:], r.lines
    if extra_block:
        blocks = blocks + [1]
        lines = lines + [(1, 1)] if lines is not None else None
    return dynfile.Routine(r.file, r.entries, blocks, others, r.signature, lines)


def generate(out, files, routines, coverage=0.87, seed=1, debug_fraction=0.04, mismatch=0,
             dpi_name="pgopti.dpi", prefix="run", mean_blocks=25.0):
    """Writes the directory; returns (files, records, bytes, distinct routines)."""
    rng = random.Random(seed)
    universe = make_universe(routines, rng, debug_fraction, mean_blocks)
    # The run time writes the routines in one order, the same in every run.
    rng.shuffle(universe)
    os.makedirs(out, exist_ok=True)
    total_records = total_bytes = 0
    touched = set()
    for k in range(files):
        frng = random.Random(seed * 1000003 + k)
        chosen = [i for i in range(len(universe)) if frng.random() < coverage] or [0]
        touched.update(chosen)
        variants = frng.choices(range(VARIANTS), k=len(chosen))
        # The last file's first `mismatch` routines carry one block more than elsewhere.
        bump = mismatch if k == files - 1 else 0
        records = [run_record(universe[i], variants[j], j < bump) for j, i in enumerate(chosen)]
        data = dynfile.write_dyn(os.path.join(out, "%s%04d.dyn" % (prefix, k)), records,
                                 dpi_name=dpi_name, strings="inline")
        total_records += len(chosen)
        total_bytes += len(data)
    return files, total_records, total_bytes, len(touched)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("out", help="directory to fill (created when missing)")
    p.add_argument("--files", type=int, default=50)
    p.add_argument("--routines", type=int, default=20000, help="distinct routines of the program")
    p.add_argument("--coverage", type=float, default=0.87, help="share of the routines each run touches")
    p.add_argument("--debug-fraction", type=float, default=0.04)
    p.add_argument("--mean-blocks", type=float, default=25.0, help="average blocks per routine")
    p.add_argument("--mismatch", type=int, default=0,
                   help="routines of the last file that get one block more (block count warnings)")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--prefix", default="run", help="start of the .dyn file names")
    a = p.parse_args(argv[1:])
    files, records, size, distinct = generate(a.out, a.files, a.routines, a.coverage, a.seed,
                                              a.debug_fraction, a.mismatch, prefix=a.prefix,
                                              mean_blocks=a.mean_blocks)
    print("%d files, %d records, %d bytes, %d distinct routines" % (files, records, size, distinct))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
