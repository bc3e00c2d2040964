#!/usr/bin/env python3
"""Converts the driver's 24-bit screenshots (BMP) in a folder to PNG, cut to the windows on
the desktop (what differs from the colour of the desktop's bottom-right corner), and removes
the BMPs.   bmp2png.py FOLDER"""
import os
import struct
import sys
import zlib


def convert(path):
    data = open(path, "rb").read()
    offset = struct.unpack_from("<I", data, 10)[0]
    width, height = struct.unpack_from("<ii", data, 18)
    stride = (width * 3 + 3) // 4 * 4
    lines = []
    for y in range(abs(height)):
        row = height - 1 - y if height > 0 else y
        lines.append(data[offset + row * stride: offset + row * stride + width * 3])
    background = lines[-1][-3:]
    blank = background * width
    used = [y for y, line in enumerate(lines) if line != blank]
    if used:
        left, right = width, 0
        for y in used:
            line = lines[y]
            x = 0
            while x < width and line[3 * x:3 * x + 3] == background:
                x += 1
            left = min(left, x)
            x = width
            while x > 0 and line[3 * x - 3:3 * x] == background:
                x -= 1
            right = max(right, x)
        lines = [line[3 * left:3 * right] for line in lines[used[0]:used[-1] + 1]]
        width = right - left
    height = len(lines)
    raw = bytearray()
    for line in lines:
        rgb = bytearray(len(line))
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::3], line[1::3], line[0::3]
        raw += b"\0" + rgb

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
           + chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))
    with open(path[:-4] + ".png", "wb") as f:
        f.write(png)
    os.remove(path)


for name in sorted(os.listdir(sys.argv[1])):
    if name.lower().endswith(".bmp"):
        convert(os.path.join(sys.argv[1], name))
