#!/usr/bin/python3
"""A game's folder of textures converted one process per file, against the zlib floor.

    /usr/bin/python3 bench/batch.py [--count 1000] [--seed 1] [--reps 3] [--quick]

Makes a folder of game-sized textures from the bench photos (seeded: sides
32-1024, powers of two mostly, some non-square, a few sizes that are not
whole blocks; two thirds DXT1, one third DXT5), each a block-aligned crop of
a photo's top-level image with a header for one mipmap level. Then, in that
folder, as a user does:

- the loop: `for f in *.dds; do PROGRAM "$f"; done` in sh, for /bin/true
  (the cost of a process per file), the zlib floor and surfex, taking turns,
  the least wall and CPU time (user + system of the loop and every process
  it ran) of the repetitions; the ratios surfex / floor, also above
  /bin/true's cost.
- `xargs -P 2` over the same files (both processors busy with separate
  files): the same figures.
- one conversion of a 256x256 DXT1 texture (32 KiB of blocks) with the
  output in an empty folder and in a folder of 100,000 empty files, surfex
  and the floor in turns, many repetitions: medians, least, and the ratio
  of the full folder to the empty one.

Every PNG surfex writes must equal the floor's byte for byte (exit status 1
otherwise). The outputs go beside the textures, as the loop puts them; they
are removed between runs, untimed. Standard library only; pin the whole run
with `taskset -c N` in front to measure on one processor.
"""

import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
HEADER_SIZE = 128
BLOCK_BYTES = {b"DXT1": 8, b"DXT5": 16}

# sh runs each program once per file; the program is "$1" so that no path is quoted into the text.
LOOP = {
    "surfex": 'for f in *.dds; do "$1" "$f"; done',
    "floor": 'for f in *.dds; do "$1" "$f" "${f%.dds}.png"; done',
    "true": 'for f in *.dds; do "$1" "$f"; done',
}


@dataclass
class Source:
    path: Path
    four_cc: bytes
    width: int
    height: int
    data: bytes

    @property
    def block_bytes(self):
        return BLOCK_BYTES[self.four_cc]


def read_source(path):
    data = path.read_bytes()
    if len(data) < HEADER_SIZE or data[:4] != b"DDS " or data[84:88] not in BLOCK_BYTES:
        return None
    height, width = struct.unpack_from("<II", data, 12)
    source = Source(path, data[84:88], width, height, data)
    columns, rows = (width + 3) // 4, (height + 3) // 4
    if len(data) < HEADER_SIZE + columns * rows * source.block_bytes:
        return None
    return source


def texture_size(rng, largest):
    """Width and height as a game's textures come: powers of two mostly."""
    if rng.random() < 0.05:
        width, height = rng.randint(32, 1024), rng.randint(32, 1024)
    else:
        side = rng.choices([32, 64, 128, 256, 512, 1024], weights=[12, 22, 26, 22, 13, 5])[0]
        width = height = side
        if rng.random() < 0.25:
            height = min(1024, max(32, side << 1 if rng.random() < 0.5 else side >> 1))
            if rng.random() < 0.3:
                height = min(1024, max(32, height << 1 if height > side else height >> 1))
    return min(width, largest[0]), min(height, largest[1])


def crop(source, width, height, rng):
    """A texture of width x height: the source's 4x4 blocks from a random block, copied."""
    columns, rows = (width + 3) // 4, (height + 3) // 4
    source_columns, source_rows = (source.width + 3) // 4, (source.height + 3) // 4
    x0 = rng.randint(0, source_columns - columns)
    y0 = rng.randint(0, source_rows - rows)
    block = source.block_bytes
    row_bytes = source_columns * block
    header = bytearray(source.data[:HEADER_SIZE])
    struct.pack_into("<II", header, 12, height, width)
    struct.pack_into("<I", header, 20, columns * rows * block)  # linear size of the top level
    struct.pack_into("<I", header, 28, 1)  # one mipmap level
    parts = [bytes(header)]
    for r in range(rows):
        start = HEADER_SIZE + (y0 + r) * row_bytes + x0 * block
        parts.append(source.data[start:start + columns * block])
    return b"".join(parts)


def make_folder(folder, bench_dir, count, seed):
    """Writes `count` textures into `folder`; gives (names, pixels, DXT1 count)."""
    sources = [s for s in (read_source(p) for p in sorted(bench_dir.glob("*.dds"))) if s]
    # Photos first: the random-block textures are noise, which no game ships.
    photos = [s for s in sources if s.path.name.startswith("photo")] or sources
    by_kind = {kind: [s for s in photos if s.four_cc == kind] for kind in BLOCK_BYTES}
    if not all(by_kind.values()):
        sys.exit(f"batch: {bench_dir} needs a DXT1 and a DXT5 texture to crop from")
    rng = random.Random(seed)
    folder.mkdir(parents=True, exist_ok=True)
    names, pixels, dxt1 = [], 0, 0
    for i in range(count):
        kind = b"DXT1" if rng.random() < 2 / 3 else b"DXT5"
        candidates = by_kind[kind]
        # The largest source bounds the crop (on small test textures).
        largest = (max(s.width for s in candidates), max(s.height for s in candidates))
        width, height = texture_size(rng, largest)
        fitting = [s for s in candidates if s.width >= width and s.height >= height]
        source = rng.choice(fitting)
        name = f"tex{i:04d}_{width}x{height}_{kind.decode().lower()}.dds"
        (folder / name).write_bytes(crop(source, width, height, rng))
        names.append(name)
        pixels += width * height
        dxt1 += kind == b"DXT1"
    return names, pixels, dxt1


def run_timed(command, cwd):
    """(wall s, CPU s of the process and everything it waited for); fails on a non-zero exit."""
    # A file, not a pipe: a pipe that fills would stall the program before wait4 returns.
    with tempfile.TemporaryFile() as err:
        start = time.perf_counter()
        process = subprocess.Popen(command, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                   stderr=err)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        err.seek(0)
        message = err.read().decode(errors="replace").strip()
    code = process.returncode
    if code != 0:
        sys.exit(f"batch: {command[:3]} exited {code}: {message[:300]}")
    return wall, usage.ru_utime + usage.ru_stime


def remove_outputs(folder):
    for png in folder.glob("*.png"):
        png.unlink()


def keep_outputs(folder, kept):
    kept.mkdir(parents=True)
    for png in folder.glob("*.png"):
        png.rename(kept / png.name)


def compare_outputs(names, surfex_dir, floor_dir):
    """Names of the textures whose PNG from surfex is missing or not the floor's bytes."""
    differ = []
    for name in names:
        png = name[:-4] + ".png"
        ours, floors = surfex_dir / png, floor_dir / png
        if not ours.exists() or not floors.exists() or ours.read_bytes() != floors.read_bytes():
            differ.append(name)
    return differ


def measure_runs(commands, folder, reps, kept_root):
    """Each command `reps` times in turn in `folder`; the first run's PNGs are kept per command."""
    runs = {name: ([], []) for name in commands}
    for rep in range(reps):
        order = list(commands)
        order = order[rep % len(order):] + order[:rep % len(order)]
        for name in order:
            remove_outputs(folder)
            wall, cpu = run_timed(commands[name], folder)
            runs[name][0].append(wall)
            runs[name][1].append(cpu)
            if rep == 0 and kept_root is not None:
                keep_outputs(folder, kept_root / name)
            print(f"    {name:<10} run {rep + 1}: wall {wall:7.3f} s, CPU {cpu:7.3f} s", file=sys.stderr, flush=True)
    remove_outputs(folder)
    return {name: (min(walls), min(cpus)) for name, (walls, cpus) in runs.items()}


def batch_loops(args, folder, names, work):
    kept = work / "kept"
    commands = {
        "true": ["sh", "-c", LOOP["true"], "sh", str(args.true)],
        "floor": ["sh", "-c", LOOP["floor"], "sh", str(args.floor)],
        "surfex": ["sh", "-c", LOOP["surfex"], "sh", str(args.surfex)],
    }
    print(f"\nThe loop, one process per file, in the folder (least of {args.reps} runs in turn):")
    least = measure_runs(commands, folder, args.reps, kept)
    differ = compare_outputs(names, kept / "surfex", kept / "floor")
    print_loop_table(least, len(names), "loop")
    return differ


def print_loop_table(least, count, label):
    print(f"  {'':<10} {'wall s':>8} {'CPU s':>8} {'ms/file':>8}")
    for name, (wall, cpu) in least.items():
        print(f"  {name:<10} {wall:8.3f} {cpu:8.3f} {wall / count * 1000:8.2f}")
    surfex, floor, true = least["surfex"], least["floor"], least.get("true")
    print(f"  {label}: surfex / floor: wall {surfex[0] / floor[0]:.2f}, CPU {surfex[1] / floor[1]:.2f}")
    if true:
        above = ["%.2f" % ((surfex[i] - true[i]) / (floor[i] - true[i])) if floor[i] > true[i] else "-"
                 for i in (0, 1)]
        print(f"  {label}, above /bin/true's cost: surfex / floor: wall {above[0]}, CPU {above[1]}")


def batch_xargs(args, folder, names, work):
    lists = work / "lists"
    lists.mkdir(exist_ok=True)
    singles, pairs = lists / "singles", lists / "pairs"
    singles.write_bytes(b"".join(n.encode() + b"\0" for n in names))
    pairs.write_bytes(b"".join(n.encode() + b"\0" + (n[:-4] + ".png").encode() + b"\0" for n in names))
    # xargs reads the names from a file, as from find -print0, and starts no shell per file.
    commands = {
        "true": ["sh", "-c", 'xargs -0 -P 2 -n 1 "$1" < "$2"', "sh", str(args.true), str(singles)],
        "floor": ["sh", "-c", 'xargs -0 -P 2 -n 2 "$1" < "$2"', "sh", str(args.floor), str(pairs)],
        "surfex": ["sh", "-c", 'xargs -0 -P 2 -n 1 "$1" < "$2"', "sh", str(args.surfex), str(singles)],
    }
    kept = work / "kept-xargs"
    print(f"\nxargs -0 -P 2, one process per file, two at a time (least of {args.reps} runs in turn):")
    least = measure_runs(commands, folder, args.reps, kept)
    differ = compare_outputs(names, kept / "surfex", kept / "floor")
    print_loop_table(least, len(names), "xargs -P 2")
    return differ


def crowded_folder(args, work):
    """One small conversion beside no other file and beside `args.crowd` of them."""
    source_dir = work / "single"
    names, _, _ = make_folder_of_one(source_dir, args)
    texture = source_dir / names[0]
    empty, crowded = work / "empty", work / "crowded"
    empty.mkdir()
    crowded.mkdir()
    for i in range(args.crowd):
        # Unrelated names, as a folder of notes or sounds holds.
        (crowded / f"note_{i:06d}.txt").touch()
    png = texture.stem + ".png"
    commands = {
        ("surfex", "empty"): ([str(args.surfex), str(texture)], empty),
        ("surfex", "crowded"): ([str(args.surfex), str(texture)], crowded),
        ("floor", "empty"): ([str(args.floor), str(texture), png], empty),
        ("floor", "crowded"): ([str(args.floor), str(texture), png], crowded),
    }
    times = {key: ([], []) for key in commands}
    keys = list(commands)
    for rep in range(args.crowd_reps):
        order = keys[rep % len(keys):] + keys[:rep % len(keys)]
        for key in order:
            command, cwd = commands[key]
            wall, cpu = run_timed(command, cwd)
            (cwd / png).unlink()
            times[key][0].append(wall)
            times[key][1].append(cpu)
    print(f"\nOne conversion of {texture.name} ({texture.stat().st_size} bytes), the output in an empty"
          f" folder and in one of {args.crowd} files ({args.crowd_reps} runs in turn), ms:")
    print(f"  {'':<18} {'wall median':>11} {'least':>7} {'CPU median':>11} {'least':>7}")
    for key, (walls, cpus) in times.items():
        print(f"  {key[0] + ', ' + key[1]:<18} {statistics.median(walls) * 1000:11.2f} {min(walls) * 1000:7.2f}"
              f" {statistics.median(cpus) * 1000:11.2f} {min(cpus) * 1000:7.2f}")
    for program in ("surfex", "floor"):
        full, bare = times[(program, "crowded")], times[(program, "empty")]
        print(f"  {program}: crowded / empty: wall median {statistics.median(full[0]) / statistics.median(bare[0]):.2f},"
              f" least {min(full[0]) / min(bare[0]):.2f}; CPU median"
              f" {statistics.median(full[1]) / statistics.median(bare[1]):.2f},"
              f" least {min(full[1]) / max(min(bare[1]), 1e-6):.2f}")


def make_folder_of_one(folder, args):
    """A 256x256 DXT1 crop (32 KiB of blocks) of the first DXT1 photo."""
    sources = [s for s in (read_source(p) for p in sorted(args.bench_dir.glob("*.dds"))) if s]
    dxt1 = [s for s in sources if s.four_cc == b"DXT1" and s.width >= 256 and s.height >= 256]
    if not dxt1:
        sys.exit(f"batch: {args.bench_dir} has no DXT1 texture of 256x256 or more")
    folder.mkdir()
    name = "single_256x256_dxt1.dds"
    (folder / name).write_bytes(crop(dxt1[0], 256, 256, random.Random(args.seed)))
    return [name], 256 * 256, 1


def processor_model():
    try:
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "processor model unknown"


def configured_bench_dir(build):
    """The build's SURFEX_BENCH_DIR, the folder its benchmarks read."""
    try:
        for line in (build / "CMakeCache.txt").read_text().splitlines():
            if line.startswith("SURFEX_BENCH_DIR:"):
                return Path(line.split("=", 1)[1])
    except OSError:
        pass
    return ROOT.parent / "shared" / "bench"


def add_program_arguments(parser, bench_dir_help):
    """The options every benchmark script takes: where the textures are, and
    the two programs it times."""
    parser.add_argument("--bench-dir", type=Path, default=configured_bench_dir(ROOT / "build"),
                        help=f"{bench_dir_help} (default: SURFEX_BENCH_DIR of build/)")
    parser.add_argument("--surfex", type=Path, default=ROOT / "build" / "Surfex" / "surfex")
    parser.add_argument("--floor", type=Path, default=ROOT / "build" / "bench" / "zlib_floor")


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_program_arguments(parser, "the DDS textures to crop from")
    parser.add_argument("--true", type=Path, default=Path("/bin/true"), help="the do-nothing program")
    parser.add_argument("--count", type=int, default=1000, help="textures in the folder")
    parser.add_argument("--seed", type=int, default=1, help="seed of the sizes, kinds and crops")
    parser.add_argument("--reps", type=int, default=3, help="runs of each loop, in turn")
    parser.add_argument("--crowd", type=int, default=100_000, help="files in the crowded folder")
    parser.add_argument("--crowd-reps", type=int, default=40, help="runs of each single conversion")
    parser.add_argument("--skip", action="append", default=[], choices=["loop", "xargs", "crowd"],
                        help="leave out this part (repeatable)")
    parser.add_argument("--keep", type=Path, help="make the folder here and keep it (must not exist)")
    parser.add_argument("--quick", action="store_true",
                        help="CI-sized: 40 textures, one run each, 5,000 files in the crowded folder")
    args = parser.parse_args()
    if args.quick:
        args.count, args.reps, args.crowd, args.crowd_reps = 40, 1, 5000, 5
    for name in ("bench_dir", "surfex", "floor", "true"):
        setattr(args, name, getattr(args, name).absolute())
    for path in (args.surfex, args.floor, args.true):
        if not os.access(path, os.X_OK):
            sys.exit(f"batch: {path} not found; build with the benchmarks first"
                     " (cmake --preset ci && cmake --build --preset ci)")
    if args.count < 1 or args.reps < 1 or args.crowd < 0 or args.crowd_reps < 1:
        sys.exit("batch: counts must be positive")
    return args


def main():
    args = parse_args()
    load = os.getloadavg()
    print(f"machine: {processor_model()}, {os.cpu_count()} cores ({len(os.sched_getaffinity(0))} usable),"
          f" load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}; surfex {args.surfex}")
    differ = []
    with tempfile.TemporaryDirectory(prefix="surfex-batch-") as temp:
        work = Path(temp)
        folder = args.keep or work / "textures"
        if args.keep and args.keep.exists():
            sys.exit(f"batch: {args.keep} exists")
        if {"loop", "xargs"} - set(args.skip):
            names, pixels, dxt1 = make_folder(folder, args.bench_dir, args.count, args.seed)
            size = sum((folder / n).stat().st_size for n in names)
            print(f"folder: {len(names)} textures ({dxt1} DXT1, {len(names) - dxt1} DXT5), seed {args.seed},"
                  f" {pixels / 1e6:.1f} Mpixels, {size / 2**20:.1f} MiB, cropped from {args.bench_dir}")
            if "loop" not in args.skip:
                differ += batch_loops(args, folder, names, work)
                sys.stdout.flush()
            if "xargs" not in args.skip:
                differ += batch_xargs(args, folder, names, work)
                sys.stdout.flush()
            print(f"\nsurfex's PNG equals the floor's byte for byte: "
                  f"{'yes, every file' if not differ else f'NO, {len(differ)} differ, e.g. {differ[0]}'}")
        if "crowd" not in args.skip:
            crowded_folder(args, work)
    load = os.getloadavg()
    print(f"load average at the end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
