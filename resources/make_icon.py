#!/usr/bin/env python3
"""Draws the program's icon (a white arrow into a tray on a blue rounded square) and writes
Restavo.ico: 16 px at 4, 8 and 32 bits per pixel, 24, 32, 48 px at 32 bits as bitmaps, 256 px
at 32 bits as PNG.   make_icon.py OUT.ico"""
import struct
import sys
import zlib

BLUE = (0x1f, 0x5f, 0xbf)
DARK = (0x10, 0x3a, 0x80)
WHITE = (0xff, 0xff, 0xff)


def pixel(x, y):
    """RGBA at (x, y) in the unit square, y downwards."""
    r = 0.18
    cx, cy = min(max(x, r), 1 - r), min(max(y, r), 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    arrow = (0.42 <= x <= 0.58 and 0.16 <= y <= 0.48) or \
            (0.48 <= y <= 0.68 and abs(x - 0.5) <= (0.68 - y) * 1.1)
    tray = (0.20 <= x <= 0.80 and 0.74 <= y <= 0.82) or \
           ((0.20 <= x <= 0.28 or 0.72 <= x <= 0.80) and 0.60 <= y <= 0.82)
    if arrow or tray:
        return WHITE + (255,)
    return (DARK if y > 0.88 else BLUE) + (255,)


def render(size):
    rows = []
    for j in range(size):
        row = []
        for i in range(size):
            # 4x4 supersampling, alpha-weighted
            acc = [0, 0, 0, 0]
            for sj in range(4):
                for si in range(4):
                    p = pixel((i + (si + 0.5) / 4) / size, (j + (sj + 0.5) / 4) / size)
                    for k in range(3):
                        acc[k] += p[k] * p[3]
                    acc[3] += p[3]
            a = acc[3] / 16
            rgb = tuple(int(acc[k] / acc[3]) if acc[3] else 0 for k in range(3))
            row.append(rgb + (int(a),))
        rows.append(row)
    return rows


VGA16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128),
         (0, 128, 128), (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0),
         (255, 255, 0), (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def nearest(rgb, palette):
    return min(range(len(palette)),
               key=lambda k: sum((rgb[c] - palette[k][c]) ** 2 for c in range(3)))


def and_mask(rows, size):
    stride = ((size + 31) // 32) * 4
    out = b""
    for row in reversed(rows):
        bits = bytearray(stride)
        for i, p in enumerate(row):
            if p[3] < 128:
                bits[i // 8] |= 0x80 >> (i % 8)
        out += bytes(bits)
    return out


def dib(size, bpp):
    rows = render(size)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, bpp, 0, 0, 0, 0, 0, 0)
    if bpp == 32:
        pixels = b"".join(bytes((p[2], p[1], p[0], p[3])) for row in reversed(rows) for p in row)
        return header + pixels + and_mask(rows, size)
    if bpp == 8:
        palette = sorted({p[:3] for row in rows for p in row})[:256]
        palette += [(0, 0, 0)] * (256 - len(palette))
    else:
        palette = VGA16
    pal = b"".join(bytes((c[2], c[1], c[0], 0)) for c in palette)
    stride = ((size * bpp + 31) // 32) * 4
    data = b""
    for row in reversed(rows):
        line = bytearray(stride)
        for i, p in enumerate(row):
            k = nearest(p[:3], palette) if p[3] >= 128 else 0
            if bpp == 8:
                line[i] = k
            else:
                line[i // 2] |= k << (4 if i % 2 == 0 else 0)
        data += bytes(line)
    return header + pal + data + and_mask(rows, size)


def png(size):
    rows = render(size)
    raw = b"".join(b"\0" + b"".join(bytes(p) for p in row) for row in rows)

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    images = [(16, 4, dib(16, 4)), (16, 8, dib(16, 8)), (16, 32, dib(16, 32)),
              (24, 32, dib(24, 32)), (32, 32, dib(32, 32)), (48, 32, dib(48, 32)),
              (256, 32, png(256))]
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, bpp, data in images:
        colors = 16 if bpp == 4 else 0
        out += struct.pack("<BBBBHHII", size % 256, size % 256, colors, 0, 1, bpp, len(data), offset)
        offset += len(data)
    out += b"".join(data for _, _, data in images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
