#!/usr/bin/env python3
"""Draws the updater's icon, a green leaf on a grey stone, and writes it as
a .ico with four images: 48x48 at 24 bits, and 32x32, 24x24, 16x16 at 32 bits."""
import math
import struct
import sys

SIZES = [(48, 24), (32, 32), (24, 32), (16, 32)]

STONE = (128, 132, 138)
STONE_EDGE = (84, 88, 94)
LEAF = (46, 160, 67)
VEIN = (222, 240, 210)


def pixel(x, y, n):
    """RGBA of pixel (x, y), y counted from the top, in an n x n image."""
    u = (x + 0.5) / n * 2 - 1
    v = (y + 0.5) / n * 2 - 1
    r = math.hypot(u, v)
    if r > 0.96:
        return (0, 0, 0, 0)
    colour = STONE_EDGE if r > 0.84 else STONE
    # The leaf: the overlap of two discs, tilted by 45 degrees.
    a = (u + v) / math.sqrt(2)
    b = (v - u) / math.sqrt(2)
    d = 0.46
    if math.hypot(a, b - d) < 0.72 and math.hypot(a, b + d) < 0.72:
        colour = VEIN if abs(b) < 0.05 + 0.03 * (n < 24) and abs(a) < 0.55 else LEAF
    return colour + (255,)


def image(n, bits):
    rows = []
    for y in reversed(range(n)):  # a DIB stores its rows bottom up
        row = bytearray()
        for x in range(n):
            r, g, b, a = pixel(x, y, n)
            row += bytes((b, g, r, a)) if bits == 32 else bytes((b, g, r))
        while len(row) % 4:
            row.append(0)
        rows.append(bytes(row))
    mask = []
    for y in reversed(range(n)):
        bits_row = 0
        for x in range(n):
            if pixel(x, y, n)[3] == 0:
                bits_row |= 1 << (n - 1 - x)
        row = bits_row.to_bytes((n + 7) // 8, "big")
        mask.append(row + b"\0" * (-len(row) % 4))
    header = struct.pack("<IiiHHIIiiII", 40, n, 2 * n, 1, bits, 0, 0, 0, 0, 0, 0)
    return header + b"".join(rows) + b"".join(mask)


def main(path):
    images = [(n, bits, image(n, bits)) for n, bits in SIZES]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for n, bits, data in images:
        out += struct.pack("<BBBBHHII", n, n, 0, 0, 1, bits, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, _, data in images)
    with open(path, "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main(sys.argv[1])
