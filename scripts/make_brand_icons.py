#!/usr/bin/env python3
"""Draws the four built-in brand icons (64x64 RGBA PNG) into core/ws/brand_icons/.

Each icon is a rounded square in the brand's accent colour (app/ui/brands/<id>.json) with a
simple white mark. Run once after changing a mark or an accent and commit the PNG files; the
build embeds them and derives the built-in icon manifest from them.
"""
import json
import math
import pathlib
import struct
import zlib

ROOT = pathlib.Path(__file__).resolve().parent.parent
SIZE = 64
WHITE = (255, 255, 255, 255)
CLEAR = (0, 0, 0, 0)


def chunk(kind: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)


def png(pixels) -> bytes:
    rows = b"".join(b"\x00" + b"".join(bytes(p) for p in row) for row in pixels)
    head = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, no interlace
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b"")


def in_rounded_square(x, y, margin=2, radius=14):
    lo, hi = margin, SIZE - 1 - margin
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + radius), hi - radius)
    cy = min(max(y, lo + radius), hi - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius**2


def ring(x, y, r_out, r_in, cx=31.5, cy=31.5):
    d = math.hypot(x - cx, y - cy)
    return r_in <= d <= r_out


def mark_quillory(x, y):  # a "Q": ring with a tail
    tail = 36 <= x <= 48 and 36 <= y <= 48 and abs((x - 36) - (y - 36)) <= 3
    return ring(x, y, 18, 12) or tail


def mark_tavrin(x, y):  # a "T"
    return (14 <= y <= 21 and 14 <= x <= 49) or (28 <= x <= 35 and 14 <= y <= 50)


def mark_ombrak(x, y):  # a ring around a dot
    return ring(x, y, 19, 13) or ring(x, y, 6, 0)


def mark_quessel(x, y):  # a diamond outline
    d = abs(x - 31.5) + abs(y - 31.5)
    return 14 <= d <= 22


MARKS = {"quillory": mark_quillory, "tavrin": mark_tavrin, "ombrak": mark_ombrak, "quessel": mark_quessel}


def accent(brand: str):
    record = json.loads((ROOT / "app" / "ui" / "brands" / f"{brand}.json").read_text(encoding="utf-8"))
    text = record["accent"].lstrip("#")
    return tuple(int(text[i : i + 2], 16) for i in (0, 2, 4)) + (255,)


def main():
    out_dir = ROOT / "core" / "ws" / "brand_icons"
    out_dir.mkdir(parents=True, exist_ok=True)
    for brand, mark in MARKS.items():
        colour = accent(brand)
        pixels = [
            [(WHITE if mark(x, y) else colour) if in_rounded_square(x, y) else CLEAR for x in range(SIZE)]
            for y in range(SIZE)
        ]
        data = png(pixels)
        assert len(data) >= 64
        (out_dir / f"{brand}.png").write_bytes(data)
        print(f"{brand}.png: {len(data)} bytes")


if __name__ == "__main__":
    main()
