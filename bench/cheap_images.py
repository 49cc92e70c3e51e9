#!/usr/bin/python3
"""Bitmaps whose PNG rows are cheap for zlib: narrow rows, about 2 MiB in all.

Makes, in the folder given, 24-bit BMP files 14 and 341 pixels wide whose
Sub-filtered rows (filter byte included) come to about 2 MiB: noise, one row
of noise repeated, and a gradient (each row a ramp, one step on from the row
above). The filtered bytes are chosen first and the pixels made from them,
so each shape is what the compressor sees. With `compare.py --bench-dir`
they time a whole conversion where a cost per row or per piece shows:

    bench/cheap_images.py /tmp/cheap
    /usr/bin/python3 bench/compare.py --bench-dir /tmp/cheap --no-bmp \\
        --without ImageMagick --without Pillow
"""

import random
import struct
import sys
from pathlib import Path

STREAM_BYTES = 2 << 20


def filtered_rows(shape, width, height, rng):
    row_bytes = 3 * width
    if shape == "noise":
        return [rng.randbytes(row_bytes) for _ in range(height)]
    if shape == "repeats":
        row = rng.randbytes(row_bytes)
        return [row] * height
    return [bytes((i + y) & 0xFF for i in range(row_bytes)) for y in range(height)]


def unfiltered(row):
    """The red, green, blue bytes whose Sub filter gives `row`."""
    raw = bytearray(row)
    for i in range(3, len(raw)):
        raw[i] = (raw[i] + raw[i - 3]) & 0xFF
    return raw


def write_bmp(path, width, rows):
    stride = (3 * width + 3) & ~3
    pixels = bytearray()
    for row in reversed(rows):  # bottom-up
        rgb = unfiltered(row)
        bgr = bytearray(len(rgb))
        bgr[0::3], bgr[1::3], bgr[2::3] = rgb[2::3], rgb[1::3], rgb[0::3]
        pixels += bgr + bytes(stride - len(bgr))
    header = struct.pack("<2sIHHI", b"BM", 54 + len(pixels), 0, 0, 54)
    info = struct.pack("<IiiHHIIiiII", 40, width, len(rows), 1, 24, 0, len(pixels), 2835, 2835, 0, 0)
    path.write_bytes(header + info + pixels)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: cheap_images.py FOLDER")
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    rng = random.Random(33)
    for width in (14, 341):
        height = STREAM_BYTES // (3 * width + 1)
        for shape in ("noise", "repeats", "gradient"):
            write_bmp(folder / f"{shape}_{width}px.bmp", width, filtered_rows(shape, width, height, rng))


if __name__ == "__main__":
    main()
