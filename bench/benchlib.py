"""What the benchmarks here share: their command line and the check that the build
holds the programs they time."""
import argparse
import os
import sys


def arguments(runs, sizes):
    """Parses BUILD_DIR [--runs R] [--sizes N,N,...] with these defaults; returns the
    namespace with `build` made absolute and `sizes` as a list of integers."""
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--runs", type=int, default=runs)
    parser.add_argument("--sizes", default=sizes)
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.sizes = [int(s) for s in args.sizes.split(",")]
    return args


def require(paths, targets):
    """Ends the run, naming the build `targets`, when a program to time is missing."""
    for path in paths:
        if not os.path.isfile(path):
            sys.exit("missing %s: build %s first" % (path, targets))
