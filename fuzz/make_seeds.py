#!/usr/bin/env python3
"""Writes the seed corpus of dyn_reader_fuzz: small .dyn files of every record layout.

    make_seeds.py [OUT_DIR]    (default: corpus/dyn_reader_fuzz beside this script)
"""
import os
import struct
import sys

FIRST, WIDE, DEBUG = 0x1, 0x2, 0x10


def dyn(records, name=b"pgopti.dpi\0"):
    """records: (signature, file, names, blocks, others, entry_blocks, lines)."""
    out = bytearray(struct.pack("<II", 56321, len(name)) + name)
    strings, links = [], []
    for sig, file, names, blocks, others, entries, lines in records:
        start = len(out)
        header = bytearray(b"\xee" * (40 if sig & WIDE else 32))
        struct.pack_into("<I", header, 0, sig)
        counts = 16 if sig & FIRST else 20
        struct.pack_into("<III", header, counts, len(names), len(blocks), len(others))
        out += header
        links.append(start + 4)
        strings.append((start + counts + 12, file))
        out += b"".join(struct.pack("<I", v) for v in blocks + others)
        for n in names:
            strings.append((len(out), n))
            out += struct.pack("<I", 0) * (2 if sig & WIDE else 1)
        out += b"".join(struct.pack("<I", v) for v in entries)
        if sig & DEBUG:
            out += b"".join(struct.pack("<I", v) for v in lines)
    for i, at in enumerate(links):
        nxt = links[i + 1] - 4 if i + 1 < len(links) else 0
        struct.pack_into("<I", out, at, nxt)
    for at, text in strings:
        struct.pack_into("<I", out, at, len(out))
        out += text + b"\0"
    return bytes(out)


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "corpus", "dyn_reader_fuzz")
    os.makedirs(out, exist_ok=True)
    plain = (FIRST, b"src/a.c", [b"_main"], [1, 2, 3, 4, 5], [7], [0], [])
    seeds = {
        "first_arch.dyn": dyn([plain]),
        "wide.dyn": dyn([(FIRST | WIDE, b"w.c", [b"_f", b"_g"], [9, 8], [], [0, 1], [])]),
        "second_arch.dyn": dyn([(WIDE | 0xC, b"b.f", [b"sub"], [1], [2, 3], [0], [])]),
        "debug.dyn": dyn([(FIRST | DEBUG, b"d.c", [b"_d"], [4, 4], [], [0], [10, 1, 11, 2])]),
        "merge.dyn": dyn([plain, plain, (FIRST | 0x100, b"src/a.c", [b"_main", b"_x"], [1], [], [0, 2], [])]),
        "mixed.dyn": dyn([plain, (WIDE, b"m.c", [b"m"], [], [], [5], []),
                          (FIRST | WIDE | DEBUG, b"n.c", [b"_n"], [3], [1], [0], [1, 1])]),
        "no_name.dyn": dyn([plain], name=b""),
        "other_db.dyn": dyn([plain], name=b"x.dpi\0"),
    }
    for name, data in seeds.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
