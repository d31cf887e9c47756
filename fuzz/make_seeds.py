#!/usr/bin/env python3
"""Writes the seed corpus of dyn_reader_fuzz: small .dyn files of every record layout,
built by the end-to-end suite's .dyn builder (tests/e2e/dynfile.py).

    make_seeds.py [OUT_DIR]    (default: corpus/dyn_reader_fuzz beside this script)
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
from dynfile import SIG_DEBUG, SIG_FIRST_ARCH, SIG_WIDE, Routine, dyn_bytes  # noqa: E402


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus", "dyn_reader_fuzz")
    os.makedirs(out, exist_ok=True)
    plain = Routine("src/a.c", [("_main", 0)], blocks=[1, 2, 3, 4, 5], others=[7])
    db = "pgopti.dpi"
    seeds = {
        "first_arch.dyn": dyn_bytes([plain], db),
        "wide.dyn": dyn_bytes([Routine("w.c", [("_f", 0), ("_g", 1)], [9, 8],
                                       signature=SIG_FIRST_ARCH | SIG_WIDE)], db),
        "second_arch.dyn": dyn_bytes([Routine("b.f", [("sub", 0)], [1], [2, 3],
                                              signature=SIG_WIDE | 0xC)], db),
        "debug.dyn": dyn_bytes([Routine("d.c", [("_d", 0)], [4, 4], signature=SIG_FIRST_ARCH | SIG_DEBUG,
                                        lines=[(10, 1), (11, 2)])], db),
        "merge.dyn": dyn_bytes([plain, plain, Routine("src/a.c", [("_main", 0), ("_x", 2)], [1],
                                                      signature=SIG_FIRST_ARCH | 0x100)], db),
        "mixed.dyn": dyn_bytes([plain, Routine("m.c", [("m", 5)], signature=SIG_WIDE),
                                Routine("n.c", [("_n", 0)], [3], [1],
                                        signature=SIG_FIRST_ARCH | SIG_WIDE | SIG_DEBUG,
                                        lines=[(1, 1)])], db, strings="inline"),
        "no_name.dyn": dyn_bytes([plain]),
        "other_db.dyn": dyn_bytes([plain], "x.dpi"),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
