#!/usr/bin/python3
"""A large DXT1 or DXT5 texture made of a smaller one, for memory and time runs.

    bench/tile_texture.py SOURCE.dds TIMES OUTPUT.dds

The output is TIMES x TIMES copies of the source's top-level image, copied
block by block (width and height must be multiples of 4). Each copy across
a row starts at another block row of the source, so that the rows of one
output row differ and the compressor finds no copies of the whole source
row in its window. Only the top-level image is written. Keep the outputs out
of the repository: 16384x16384 is 128 MiB (DXT1) or 256 MiB (DXT5).
"""

import struct
import sys
from pathlib import Path


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__.split("\n\n")[1])
    source, times, output = Path(sys.argv[1]), int(sys.argv[2]), Path(sys.argv[3])
    data = source.read_bytes()
    if len(data) < 128 or data[:4] != b"DDS ":
        sys.exit(f"{source}: not a DDS file")
    four_cc = data[84:88]
    if four_cc not in (b"DXT1", b"DXT5"):
        sys.exit(f"{source}: neither DXT1 nor DXT5")
    block = 8 if four_cc == b"DXT1" else 16
    height, width = struct.unpack_from("<II", data, 12)
    if width % 4 or height % 4 or times < 1:
        sys.exit(f"{source}: {width}x{height} is not whole blocks")
    columns, rows = width // 4, height // 4
    row_bytes = columns * block
    grid = data[128:128 + rows * row_bytes]
    if len(grid) != rows * row_bytes:
        sys.exit(f"{source}: block data cut short")
    source_rows = [grid[r * row_bytes:(r + 1) * row_bytes] for r in range(rows)]

    header = bytearray(data[:128])
    struct.pack_into("<II", header, 12, height * times, width * times)
    struct.pack_into("<I", header, 20, rows * times * row_bytes * times)  # linear size
    struct.pack_into("<I", header, 28, 1)  # one mipmap level
    # A stride that is coprime with the row count visits every source row.
    stride = next(s for s in range(rows // 3 + 1, rows + 1) if _gcd(s, rows) == 1) if rows > 1 else 0
    with open(output, "wb") as out:
        out.write(header)
        for r in range(rows * times):
            out.write(b"".join(source_rows[(r + j * stride) % rows] for j in range(times)))
    print(f"{output}: {width * times}x{height * times} {four_cc.decode()}, "
          f"{output.stat().st_size / 2**20:.1f} MiB")


def _gcd(a, b):
    while b:
        a, b = b, a % b
    return a


if __name__ == "__main__":
    main()
