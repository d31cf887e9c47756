"""Builds .dyn profile files (sound and damaged) from readable tables, and reads databases.

A routine is written as a Routine: its signature decides the record's layout exactly as
the merger reads it (SIG_FIRST_ARCH: header layout and a leading character dropped from
each entry name; SIG_WIDE: 40-byte header and 8-byte entry-name offsets; SIG_DEBUG: one
line/column pair per block). Damage is asked for with `raw` header fields that override
what the tables imply, or by cutting or patching the finished bytes.

Run as a program, it prints a .dyn file or a database in readable form:
    python3 dynfile.py show FILE...
"""
import struct
import sys
from dataclasses import dataclass, field

DYN_MAGIC = 56321
DPI_MAGIC = 56331
SIG_FIRST_ARCH = 0x01
SIG_WIDE = 0x02
SIG_DEBUG = 0x10
DEFAULT_DPI = "pgopti.dpi"

# What the writer puts in header words the reader must ignore, so that a reader that
# looks at them shows up as a wrong result rather than passing by luck.
FILLER = 0xA5A5A5A5


def to_bytes(text):
    return text if isinstance(text, bytes) else text.encode("latin-1")


def f32(value):
    """The single-precision value nearest to `value`, as a Python float."""
    return struct.unpack("<f", struct.pack("<f", value))[0]


def f32_sum(*values):
    """Single-precision sum, rounded after each addition as the merger adds."""
    total = f32(values[0])
    for v in values[1:]:
        total = f32(total + f32(v))
    return total


@dataclass
class Routine:
    """One routine record of a .dyn file. Entry names are as the file stores them."""
    file: object                       # str or bytes: the source file name
    entries: list                      # [(name, block number)], first = routine's name
    blocks: list = field(default_factory=list)   # block counts (32-bit integers)
    others: list = field(default_factory=list)   # other counters
    signature: int = SIG_FIRST_ARCH
    lines: list = None                 # [(line, column)] per block, with SIG_DEBUG
    # Header fields to write in place of the true ones: "entry_count", "block_count",
    # "other_count", "file_offset", "next"; "name_offsets": a list in place of the
    # entries' true name offsets.
    raw: dict = field(default_factory=dict)

    def header_size(self):
        return 40 if self.signature & SIG_WIDE else 32

    def body_size(self):
        b, o, e = len(self.blocks), len(self.others), len(self.entries)
        size = 4 * b + 4 * o + (8 if self.signature & SIG_WIDE else 4) * e + 4 * e
        if self.signature & SIG_DEBUG:
            size += 8 * b
        return size

    def size(self):
        return self.header_size() + self.body_size()


def _pack_u32(value):
    return struct.pack("<I", value & 0xFFFFFFFF)


def _pack_words(values):
    """32-bit words, in one call: the benchmark generator writes millions of records."""
    return struct.pack("<%dI" % len(values), *[v & 0xFFFFFFFF for v in values])


def _record_bytes(r, next_offset, string_offset):
    """The bytes of one record; string_offset maps a string (bytes) to its offset."""
    first = bool(r.signature & SIG_FIRST_ARCH)
    wide = bool(r.signature & SIG_WIDE)
    e = r.raw.get("entry_count", len(r.entries))
    b = r.raw.get("block_count", len(r.blocks))
    o = r.raw.get("other_count", len(r.others))
    file_off = r.raw.get("file_offset", string_offset(to_bytes(r.file)))
    nxt = r.raw.get("next", next_offset)
    words = [FILLER] * (r.header_size() // 4)
    words[0] = r.signature
    words[1] = nxt
    if first:
        words[4:8] = [e, b, o, file_off]
    else:
        if not wide:
            # The short second-architecture header has no room for the file-name
            # offset; the word after it (where the arrays begin) is where it would be.
            raise ValueError("record without SIG_FIRST_ARCH needs SIG_WIDE or raw bytes")
        words[5:9] = [e, b, o, file_off]
    words += r.blocks
    words += r.others
    name_offs = r.raw.get("name_offsets",
                          [string_offset(to_bytes(name)) for name, _ in r.entries])
    for off in name_offs:
        words.append(off)
        if wide:
            words.append(FILLER)
    words += [block for _, block in r.entries]
    if r.signature & SIG_DEBUG:
        lines = r.lines if r.lines is not None else [(10 + i, 1 + i) for i in range(len(r.blocks))]
        for line, column in lines:
            words += (line, column)
    return _pack_words(words)


def dyn_bytes(routines, dpi_name=None, magic=DYN_MAGIC, name_length=None, strings="end",
              tail=b""):
    """The bytes of a .dyn file holding `routines` in order.

    dpi_name: the database name to store (None: store none, N = 0); its NUL is added.
    name_length: N to write in place of the true one. strings: "end" puts every distinct
    string once after the last record (records share them); "inline" puts each record's
    strings right after it, the `next` chain stepping over them. tail: bytes appended
    at the very end."""
    name = b"" if dpi_name is None else to_bytes(dpi_name) + b"\0"
    head = _pack_u32(magic) + _pack_u32(len(name) if name_length is None else name_length) + name
    out = bytearray(head)
    if strings == "end":
        offsets = []
        pos = len(out)
        for r in routines:
            offsets.append(pos)
            pos += r.size()
        pool, pool_at = bytearray(), {}
        for r in routines:
            for s in [to_bytes(r.file)] + [to_bytes(n) for n, _ in r.entries]:
                if s not in pool_at:
                    pool_at[s] = pos + len(pool)
                    pool += s + b"\0"
        for i, r in enumerate(routines):
            nxt = offsets[i + 1] if i + 1 < len(routines) else 0
            out += _record_bytes(r, nxt, lambda s: pool_at[s])
        out += pool
    elif strings == "inline":
        for i, r in enumerate(routines):
            start = len(out)
            local, text = {}, bytearray()
            for s in [to_bytes(r.file)] + [to_bytes(n) for n, _ in r.entries]:
                if s not in local:
                    local[s] = start + r.size() + len(text)
                    text += s + b"\0"
            nxt = start + r.size() + len(text) if i + 1 < len(routines) else 0
            out += _record_bytes(r, nxt, lambda s: local[s])
            out += text
    else:
        raise ValueError(strings)
    return bytes(out) + tail


def record_offsets(data):
    """Offsets of the records of a sound .dyn file, following its `next` chain."""
    n = struct.unpack_from("<I", data, 4)[0]
    pos, found = 8 + n, []
    while pos < len(data):
        found.append(pos)
        nxt = struct.unpack_from("<I", data, pos + 4)[0]
        if nxt == 0:
            break
        pos = nxt
    return found


def write_dyn(path, routines, **kwargs):
    data = dyn_bytes(routines, **kwargs)
    with open(path, "wb") as f:
        f.write(data)
    return data


# ---- the database ----------------------------------------------------------------

@dataclass
class DpiRecord:
    """One routine of a database, strings decoded as latin-1, counts as floats."""
    signature: int
    file: str
    entries: list          # [(name, block)]
    blocks: list           # floats
    others: list           # floats
    lines: list = None     # [(line, column)] with SIG_DEBUG
    offset: int = 0
    length: int = 0


def expected_record(routine, blocks=None, others=None):
    """The DpiRecord a lone `routine` of a .dyn file becomes: counts in single precision,
    entry names shortened by one character with SIG_FIRST_ARCH. `blocks`/`others`
    replace the counts (for merged sums)."""
    cut = 1 if routine.signature & SIG_FIRST_ARCH else 0
    lines = None
    if routine.signature & SIG_DEBUG:
        lines = routine.lines if routine.lines is not None else [
            (10 + i, 1 + i) for i in range(len(routine.blocks))]
    return DpiRecord(
        signature=routine.signature,
        file=to_bytes(routine.file).decode("latin-1"),
        entries=[(to_bytes(n)[cut:].decode("latin-1"), blk) for n, blk in routine.entries],
        blocks=[f32(c) for c in (routine.blocks if blocks is None else blocks)],
        others=[f32(c) for c in (routine.others if others is None else others)],
        lines=[tuple(p) for p in lines] if lines is not None else None)


def routine_key(record):
    """The table's key of a record, as bytes compared the way the merger orders them."""
    return (record.file + "(" + record.entries[0][0] + ")").encode("latin-1")


def _cstring(data, offset, limit):
    end = data.index(b"\0", offset, limit)
    return data[offset:end].decode("latin-1"), end


def read_dpi(data):
    """Parses a database and checks its structure; returns (files_opened, [DpiRecord]).
    Raises AssertionError naming the first inconsistency."""
    assert len(data) >= 12, "database shorter than its header: %d bytes" % len(data)
    magic, files_opened, count = struct.unpack_from("<III", data, 0)
    assert magic == DPI_MAGIC, "bad database magic %d" % magic
    records, pos = [], 12
    for i in range(count):
        assert pos % 4 == 0 and pos + 28 <= len(data), "record %d at %d" % (i, pos)
        sig, length, e, b, o, file_off, name_off = struct.unpack_from("<7I", data, pos)
        s = 28 + 4 * b + 4 * o + 8 * e + (8 * b if sig & SIG_DEBUG else 0)
        assert length % 4 == 0 and pos + length <= len(data), "record %d length %d" % (i, length)
        assert file_off == pos + s, "record %d file offset %d, fixed part ends at %d" % (i, file_off, pos + s)
        at = pos + 28
        blocks = list(struct.unpack_from("<%df" % b, data, at)); at += 4 * b
        others = list(struct.unpack_from("<%df" % o, data, at)); at += 4 * o
        name_offs = list(struct.unpack_from("<%dI" % e, data, at)); at += 4 * e
        entry_blocks = list(struct.unpack_from("<%dI" % e, data, at)); at += 4 * e
        lines = None
        if sig & SIG_DEBUG:
            flat = struct.unpack_from("<%dI" % (2 * b), data, at)
            lines = [(flat[2 * k], flat[2 * k + 1]) for k in range(b)]
        file, end = _cstring(data, file_off, pos + length)
        expect = end + 1
        names = []
        for k, off in enumerate(name_offs):
            assert off == expect, "record %d entry %d name at %d, expected %d" % (i, k, off, expect)
            name, end = _cstring(data, off, pos + length)
            names.append(name)
            expect = end + 1
        if e:
            assert name_off == name_offs[0], "record %d name offset %d" % (i, name_off)
        assert length == (expect - pos + 3) // 4 * 4, "record %d length %d, strings end at %d" % (i, length, expect)
        assert data[expect:pos + length] == b"\0" * (pos + length - expect), "record %d padding" % i
        records.append(DpiRecord(sig, file, list(zip(names, entry_blocks)), blocks, others,
                                 lines, pos, length))
        pos += length
    assert pos == len(data), "%d bytes after the last record" % (len(data) - pos)
    return files_opened, records


def read_dpi_file(path):
    with open(path, "rb") as f:
        return read_dpi(f.read())


def same_records(a, b):
    """Records compared by content (offsets and lengths left out)."""
    strip = lambda r: (r.signature, r.file, [tuple(x) for x in r.entries], r.blocks, r.others,
                       [tuple(x) for x in r.lines] if r.lines is not None else None)
    return [strip(r) for r in a] == [strip(r) for r in b]


# ---- showing files ---------------------------------------------------------------

def _show_dpi(data, out):
    files_opened, records = read_dpi(data)
    out.write("database: %d .dyn files opened, %d routines\n" % (files_opened, len(records)))
    for r in records:
        out.write("  @%-6d sig %#x  %s(%s)\n" % (r.offset, r.signature, r.file, r.entries[0][0] if r.entries else ""))
        out.write("          entries %s\n" % ", ".join("%s@%d" % e for e in r.entries))
        out.write("          blocks  %s\n" % " ".join("%g" % c for c in r.blocks))
        if r.others:
            out.write("          other   %s\n" % " ".join("%g" % c for c in r.others))
        if r.lines is not None:
            out.write("          lines   %s\n" % " ".join("%d/%d" % p for p in r.lines))


def _show_dyn(data, out):
    n = struct.unpack_from("<I", data, 4)[0]
    name = data[8:8 + n].rstrip(b"\0").decode("latin-1") if n else DEFAULT_DPI
    offsets = record_offsets(data)
    out.write(".dyn for %s: %d records\n" % (name, len(offsets)))
    for pos in offsets:
        sig = struct.unpack_from("<I", data, pos)[0]
        base = pos + 16 if sig & SIG_FIRST_ARCH else pos + 20
        e, b, o, file_off = struct.unpack_from("<4I", data, base)
        file = data[file_off:data.index(b"\0", file_off)].decode("latin-1")
        at = pos + (40 if sig & SIG_WIDE else 32) + 4 * b + 4 * o
        name_off = struct.unpack_from("<I", data, at)[0] if e else None
        first = data[name_off:data.index(b"\0", name_off)].decode("latin-1") if e else ""
        out.write("  @%-6d sig %#x  %s: %s  %d entries, %d blocks, %d other\n"
                  % (pos, sig, file, first, e, b, o))


def main(argv):
    if len(argv) < 3 or argv[1] != "show":
        sys.stderr.write("usage: %s show FILE...\n" % argv[0])
        return 2
    for path in argv[2:]:
        with open(path, "rb") as f:
            data = f.read()
        magic = struct.unpack_from("<I", data, 0)[0] if len(data) >= 4 else None
        sys.stdout.write("%s: " % path)
        if magic == DPI_MAGIC:
            _show_dpi(data, sys.stdout)
        elif magic == DYN_MAGIC:
            _show_dyn(data, sys.stdout)
        else:
            sys.stdout.write("neither a .dyn file nor a database\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
