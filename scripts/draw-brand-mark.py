#!/usr/bin/python3
"""Draws the page's brand mark: app/ui/brand.png, 192 x 192 RGBA.

A teal rounded square carrying an open white ring around a small parcel.
Pure Python (zlib + struct), 4 x 4 supersampling for smooth edges.
Usage: draw-brand-mark.py OUT.png
"""
import math
import struct
import sys
import zlib

SIZE = 192
SUB = 4
TOP = (0x0F, 0x76, 0x6E)
BOTTOM = (0x11, 0x5E, 0x59)
WHITE = (255, 255, 255)


def inside_rounded(x, y, x0, y0, x1, y1, r):
    if x < x0 or x > x1 or y < y0 or y > y1:
        return False
    cx = min(max(x, x0 + r), x1 - r)
    cy = min(max(y, y0 + r), y1 - r)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def in_ring(x, y):
    dx, dy = x - 96, y - 96
    d = math.hypot(dx, dy)
    if not 50 <= d <= 68:
        return False
    angle = math.degrees(math.atan2(dy, dx))
    return abs(angle) > 38  # the opening faces right


def pixel(px, py):
    ground = 0
    mark = 0
    for sy in range(SUB):
        for sx in range(SUB):
            x = px + (sx + 0.5) / SUB
            y = py + (sy + 0.5) / SUB
            if inside_rounded(x, y, 0, 0, SIZE, SIZE, 40):
                ground += 1
                if in_ring(x, y) or inside_rounded(x, y, 78, 78, 114, 114, 6):
                    mark += 1
    n = SUB * SUB
    if ground == 0:
        return (0, 0, 0, 0)
    t = py / (SIZE - 1)
    base = tuple(round(a + (b - a) * t) for a, b in zip(TOP, BOTTOM))
    share = mark / ground
    rgb = tuple(round(c + (w - c) * share) for c, w in zip(base, WHITE))
    return rgb + (round(255 * ground / n),)


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(v for px in row for v in px) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main(argv):
    if len(argv) != 2:
        sys.stderr.write(__doc__)
        return 2
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(argv[1], "wb") as f:
        f.write(png(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
