#!/usr/bin/env python3
"""Converts an X window dump (what Xvfb -fbdir keeps of its screen) to PNG.

    xwd_to_png.py SCREEN.xwd OUT.png

Standard library only: handles the 24/32-bit TrueColor layout Xvfb uses.
"""
import struct
import sys
import zlib


def convert(src, dst):
    with open(src, "rb") as f:
        data = f.read()
    if len(data) < 100:
        raise ValueError("%s is too short for an X window dump" % src)
    fields = struct.unpack(">25I", data[:100])
    header_size, version = fields[0], fields[1]
    width, height = fields[4], fields[5]
    byte_order, bits_per_pixel, bytes_per_line = fields[7], fields[11], fields[12]
    red_mask, green_mask, blue_mask = fields[14], fields[15], fields[16]
    colors = fields[19]
    if version != 7 or bits_per_pixel not in (24, 32):
        raise ValueError("unsupported dump: version %d, %d bits per pixel" % (version, bits_per_pixel))
    offset = header_size + colors * 12
    step = bits_per_pixel // 8

    def shift_of(mask):
        return (mask & -mask).bit_length() - 1

    shifts = [shift_of(m) for m in (red_mask, green_mask, blue_mask)]
    order = "<" if byte_order == 0 else ">"
    rows = []
    for y in range(height):
        start = offset + y * bytes_per_line
        line = data[start : start + width * step]
        out = bytearray(b"\x00")
        for x in range(width):
            chunk = line[x * step : x * step + step]
            value = struct.unpack(order + "I", chunk if step == 4 else (chunk + b"\x00" if order == "<" else b"\x00" + chunk))[0]
            out += bytes(((value >> s) & 0xFF for s in shifts))
        rows.append(bytes(out))

    def png_chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n"
    png += png_chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
    png += png_chunk(b"IDAT", zlib.compress(b"".join(rows), 6))
    png += png_chunk(b"IEND", b"")
    with open(dst, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.stderr.write("usage: xwd_to_png.py SCREEN.xwd OUT.png\n")
        sys.exit(2)
    convert(sys.argv[1], sys.argv[2])
