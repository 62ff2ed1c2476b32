#!/usr/bin/env python3
"""Draws the console's icon: a 500 by 500 RGBA PNG, a blue rounded square
with two white nodes joined by a forwarding arrow. Writes public/icon.png.
Uses only the standard library (zlib and struct for the PNG format)."""
import math
import struct
import sys
import zlib

SIZE = 500


def coverage(distance):
    """Anti-aliased coverage of a pixel whose centre lies `distance` outside
    a shape's edge (negative inside)."""
    return max(0.0, min(1.0, 0.5 - distance))


def rounded_square(x, y, inset, radius):
    """Signed distance to a square inset from the canvas with round corners."""
    half = SIZE / 2 - inset
    qx = abs(x - SIZE / 2) - (half - radius)
    qy = abs(y - SIZE / 2) - (half - radius)
    outside = math.hypot(max(qx, 0), max(qy, 0))
    return outside + min(max(qx, qy), 0) - radius


def segment(x, y, ax, ay, bx, by, width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(x - (ax + t * dx), y - (ay + t * dy)) - width / 2


def ring(x, y, cx, cy, radius, width):
    return abs(math.hypot(x - cx, y - cy) - radius) - width / 2


def disc(x, y, cx, cy, radius):
    return math.hypot(x - cx, y - cy) - radius


def white_shape(x, y):
    """The white mark: a ring on the left, a dot on the right, an arrow
    between them."""
    parts = [
        ring(x, y, 140, 250, 52, 26),
        disc(x, y, 372, 250, 40),
        segment(x, y, 205, 250, 300, 250, 26),
        segment(x, y, 300, 250, 268, 214, 26),
        segment(x, y, 300, 250, 268, 286, 26),
    ]
    return min(parts)


def pixel(x, y):
    cx, cy = x + 0.5, y + 0.5
    base = coverage(rounded_square(cx, cy, 10, 110))
    if base == 0:
        return (0, 0, 0, 0)
    # A top-left to bottom-right gradient of the console's blues.
    t = (cx + cy) / (2 * SIZE)
    r = round(0x3a * (1 - t) + 0x16 * t)
    g = round(0x9c * (1 - t) + 0x6f * t)
    b = round(0xff * (1 - t) + 0xe0 * t)
    mark = coverage(white_shape(cx, cy))
    r, g, b = (round(c * (1 - mark) + 255 * mark) for c in (r, g, b))
    return (r, g, b, round(255 * base))


def png(rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8 bits, RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "public/icon.png"
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(rows))


if __name__ == "__main__":
    main()
