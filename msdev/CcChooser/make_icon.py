#!/usr/bin/env python3
"""Draws the chooser's application icon: a 32x32 and a 16x16 image of 16 colours.

The picture is a blue tile holding two radio buttons, the upper one selected, each
with a label bar beside it. Run it to rewrite chooser.ico (committed beside it):
    python3 make_icon.py [output.ico]
"""
import os
import struct
import sys

# The 16 colours of the standard Windows palette, as (red, green, blue).
PALETTE = [
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, NAVY, GRAY, BLUE, YELLOW, WHITE = 0, 4, 8, 12, 11, 15
CLEAR = None  # transparent: colour 0 under a set mask bit


def draw(size):
    """Returns rows (top first) of palette indexes or CLEAR: drawn at 32 by 32, the
    small image samples every second pixel so that both show the same picture."""
    px = [[CLEAR] * 32 for _ in range(32)]

    def rect(x0, y0, x1, y1, colour):
        for y in range(y0, y1):
            for x in range(x0, x1):
                px[y][x] = colour

    def disc(cx, cy, r, colour):
        for y in range(32):
            for x in range(32):
                if (x + 0.5 - cx) ** 2 + (y + 0.5 - cy) ** 2 <= r * r:
                    px[y][x] = colour

    rect(0, 0, 32, 32, BLACK)   # tile border
    rect(2, 2, 30, 30, BLUE)
    rect(2, 28, 30, 30, NAVY)   # a shade along the bottom and right edges
    rect(28, 2, 30, 30, NAVY)
    for cy, chosen in ((10, True), (21, False)):
        disc(9, cy, 5.5, BLACK)
        disc(9, cy, 4, WHITE)
        if chosen:
            disc(9, cy, 2, BLACK)
        rect(16, cy - 2, 27, cy + 2, YELLOW if chosen else GRAY)
    step = 32 // size
    return [row[step // 2::step] for row in px[step // 2::step]]


def image(size):
    """The BITMAPINFOHEADER, palette, colour bits and mask of one icon image."""
    px = draw(size)
    colour_stride = (size * 4 + 31) // 32 * 4
    mask_stride = (size + 31) // 32 * 4
    colour, mask = b"", b""
    for row in reversed(px):  # bitmaps store the bottom row first
        bits = bytearray(colour_stride)
        mbits = bytearray(mask_stride)
        for x, c in enumerate(row):
            value = 0 if c is CLEAR else c
            bits[x // 2] |= value << (4 if x % 2 == 0 else 0)
            if c is CLEAR:
                mbits[x // 8] |= 0x80 >> (x % 8)
        colour += bytes(bits)
        mask += bytes(mbits)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 4, 0,
                         len(colour) + len(mask), 0, 0, 16, 0)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    return header + palette + colour + mask


def icon_file(sizes=(32, 16)):
    images = [image(size) for size in sizes]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in zip(sizes, images):
        out += struct.pack("<BBBBHHII", size, size, 16, 0, 1, 4, len(data), offset)
        offset += len(data)
    return out + b"".join(images)


if __name__ == "__main__":
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "chooser.ico")
    with open(target, "wb") as f:
        f.write(icon_file())
