#!/usr/bin/env python3
"""Draws the brand picture burnt into download package videos (core/lumetra/packages/package_brand.png).

A wide RGBA PNG (1837x426): a white rounded bar with a dark mark on a transparent ground. Run once
after changing the drawing and commit the PNG; the build embeds it.
"""
import pathlib
import struct
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
WIDTH, HEIGHT = 1837, 426
RADIUS = 60
CLEAR = (0, 0, 0, 0)
WHITE = (255, 255, 255, 235)
MARK = (15, 118, 110, 255)


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def inside_bar(x: int, y: int) -> bool:
    cx = min(max(x, RADIUS), WIDTH - 1 - RADIUS)
    cy = min(max(y, RADIUS), HEIGHT - 1 - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS**2


def pixel(x: int, y: int):
    if not inside_bar(x, y):
        return CLEAR
    # Three stripes of the mark, left of the middle.
    if 120 <= x < 420 and any(top <= y < top + 60 for top in (93, 183, 273)):
        return MARK
    return WHITE


def main() -> None:
    rows = b"".join(b"\x00" + b"".join(bytes(pixel(x, y)) for x in range(WIDTH)) for y in range(HEIGHT))
    head = struct.pack(">IIBBBBB", WIDTH, HEIGHT, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    data = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")
    (ROOT / "core" / "lumetra" / "packages" / "package_brand.png").write_bytes(data)


if __name__ == "__main__":
    main()
