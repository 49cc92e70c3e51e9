#!/usr/bin/python3
"""Whole conversions by surfex, the zlib floor, ImageMagick and Pillow, side by side.

For each DDS texture of the benchmark folder, the 24- and 32-bit BMP files
made from it, and each BMP file the folder holds, every tool converts the
file to PNG several times, the tools taking turns within each repetition.
Printed per input and tool: median wall time, median CPU time (user + system of the child), peak memory (maximum
resident set of the child), each as a ratio to the zlib floor measured in the
same run, the peak also in bytes per pixel of the image, and surfex's wall and CPU time also as ratios to the second floor,
"zlib rows": zlib compressing the image's filtered rows alone, already in
memory (timed inside `zlib_floor --compress-only`, DDS inputs only); whether the tool's pixels equal surfex's; and whether surfex's file
equals the floor's byte for byte, which it must (exit status 1 otherwise).

Then a folder of game-sized textures (bench/batch.py makes it: --batch of
them, cropped from the textures) converted as each tool's users convert a
folder: surfex and the floor one process per file in a shell loop
(`for f in *.dds; do surfex "$f"; done`), ImageMagick's `mogrify -format png
*.dds` and one Pillow process over the whole folder; the same figures for
the whole folder, every tool's pixels checked against surfex's file by file.

Run it with /usr/bin/python3 so that Pillow can be imported:

    /usr/bin/python3 bench/compare.py [--reps 5] [--bench-dir DIR] [--only WORD] [--without TOOL] [--batch N]

Textures of 16384x16384 for the memory figures are made by bench/tile_texture.py
into a folder outside the repository, given here with --bench-dir.

A tool that cannot read an input is shown as such. Each process is timed from
start to exit, so the Pillow figures include starting Python and importing
Pillow (about 50-80 ms of CPU).
"""

import argparse
import os
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path

from batch import LOOP, add_program_arguments, make_folder, processor_model

try:
    from PIL import Image
except ImportError:  # then no BMP inputs, no Pillow runs and no pixel checks
    Image = None

ROOT = Path(__file__).resolve().parent.parent

# The inputs are our own: images of 16384x16384 are meant, not a bomb.
if Image is not None:
    Image.MAX_IMAGE_PIXELS = None

# Converting other tools' palette files with transparency to RGB for the
# pixel check is intended.
warnings.filterwarnings("ignore", category=UserWarning, module="PIL")

PILLOW_CONVERT = (
    "import sys\n"
    "from PIL import Image\n"
    "Image.open(sys.argv[1]).convert('RGB').save(sys.argv[2], 'PNG')\n"
)

PILLOW_FOLDER = (
    "import glob\n"
    "from PIL import Image\n"
    "for name in sorted(glob.glob('*.dds')):\n"
    "    Image.open(name).convert('RGB').save(name[:-4] + '.png', 'PNG')\n"
)


@dataclass
class Tool:
    name: str
    # The command for (input, output); surfex writes into its working directory.
    command: object
    available: bool = True
    why_not: str = ""


@dataclass
class Runs:
    wall: list = field(default_factory=list)
    cpu: list = field(default_factory=list)
    rss_kib: list = field(default_factory=list)
    failure: str = ""
    output: Path = None


def run_measured(command, cwd, gnu_time):
    """Runs one process to its end; gives (exit status, wall s, cpu s, max RSS KiB, stderr).

    A child forked from this Python process starts with Python's resident
    size as its peak (Linux carries it over fork and exec), so the peak comes
    from GNU time, whose own child starts small. CPU time comes from wait4
    and includes GNU time's own share, under a millisecond.
    """
    with tempfile.TemporaryDirectory() as temp:
        rss_file = Path(temp) / "rss"
        err_file = Path(temp) / "err"
        with open(err_file, "wb") as err:
            start = time.perf_counter()
            process = subprocess.Popen(
                [str(gnu_time), "--quiet", "-f", "%M", "-o", str(rss_file)] + command,
                cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
            _, status, usage = os.wait4(process.pid, 0)
            wall = time.perf_counter() - start
        process.returncode = os.waitstatus_to_exitcode(status)
        message = err_file.read_text(errors="replace").strip()
        lines = rss_file.read_text().split() if rss_file.exists() else []
        rss = int(lines[-1]) if lines and lines[-1].isdigit() else 0
    return process.returncode, wall, usage.ru_utime + usage.ru_stime, rss, message


def make_tools(args):
    tools = [
        Tool("surfex", lambda src, out: [str(args.surfex), str(src)]),
        Tool("zlib floor", lambda src, out: [str(args.floor), str(src), str(out)]),
        Tool("zlib rows", lambda src, out: [str(args.floor), "--compress-only", str(src), str(out)]),
        Tool("ImageMagick", lambda src, out: [str(args.convert), str(src), str(out)]),
        Tool("Pillow", lambda src, out: [str(args.python), "-c", PILLOW_CONVERT, str(src), str(out)]),
    ]
    for tool, path in zip(tools[:4], (args.surfex, args.floor, args.floor, args.convert)):
        if not os.access(path, os.X_OK):
            tool.available, tool.why_not = False, f"{path} not found"
    if not os.access(args.python, os.X_OK) or subprocess.run(
            [str(args.python), "-c", "import PIL"], capture_output=True).returncode != 0:
        tools[4].available, tools[4].why_not = False, f"no Pillow for {args.python}"
    return tools


def make_bitmaps(textures, surfex, folder):
    """24- and 32-bit BMP files with the pixels that surfex decodes from each texture."""
    made = []
    if Image is None:
        print("note: Pillow is not importable, so no BMP inputs are made", file=sys.stderr)
        return made
    for texture in textures:
        subprocess.run([str(surfex), str(texture)], cwd=folder, check=True)
        png = folder / (texture.stem + ".png")
        if png.stat().st_size <= 8:
            png.unlink()
            continue  # surfex cannot read it, so there are no pixels to copy
        with Image.open(png) as image:
            rgb = image.convert("RGB")
        png.unlink()
        bmp24 = folder / f"{texture.stem}_24.bmp"
        bmp32 = folder / f"{texture.stem}_32.bmp"
        rgb.save(bmp24, "BMP")
        rgb.convert("RGBA").save(bmp32, "BMP")  # alpha 255 throughout
        made += [bmp24, bmp32]
    return made


def pixel_count(path):
    """Width x height from the header of a DDS or BMP file; 0 when unknown."""
    try:
        with open(path, "rb") as f:
            head = f.read(32)
    except OSError:
        return 0
    if head[:4] == b"DDS " and len(head) >= 20:
        height, width = struct.unpack_from("<ii", head, 12)
    elif head[:2] == b"BM" and len(head) >= 26:
        width, height = struct.unpack_from("<ii", head, 18)
    else:
        return 0
    return abs(width) * abs(height)


def rgb_pixels(path):
    with Image.open(path) as image:
        return image.size, image.convert("RGB").tobytes()


def measure(inputs, tools, args, work):
    """Runs every tool on every input `reps` times, the tools taking turns."""
    for src in inputs:
        print(f"  {src.name} ...", file=sys.stderr, flush=True)
        runs = {tool.name: Runs() for tool in tools}
        for rep in range(args.reps):
            # Rotating the order spreads any drift of the machine over all tools.
            order = tools[rep % len(tools):] + tools[:rep % len(tools)]
            for tool in order:
                r = runs[tool.name]
                if not tool.available or r.failure:
                    continue
                if tool.name == "zlib rows" and src.suffix.lower() != ".dds":
                    r.failure = "not measured (DDS inputs only)"
                    continue
                folder = work / "out" / tool.name.replace(" ", "_")
                shutil.rmtree(folder, ignore_errors=True)
                folder.mkdir(parents=True)
                out = folder / (src.stem + ".png")
                code, wall, cpu, rss, message = run_measured(tool.command(src, out), folder, args.time)
                if tool.name == "zlib rows" and code == 0 and out.exists():
                    # The times of the compression alone, from inside the process.
                    wall, cpu = (float(v) for v in out.read_text().split())
                    r.wall.append(wall)
                    r.cpu.append(cpu)
                    r.rss_kib.append(rss)
                    out.unlink()
                    continue
                if code != 0 or not out.exists():
                    # surfex and the floor write the signature-only file for
                    # what they cannot read, so for them this is a fault.
                    what = "FAILED" if tool.name in ("surfex", "zlib floor") else "cannot read it"
                    r.failure = f"{what} (exit {code}{': ' + message.splitlines()[0] if message else ''})"
                    continue
                if out.stat().st_size <= 8:
                    # Kept all the same: surfex's and the floor's must agree here too.
                    r.failure = "cannot read it (signature-only file)"
                else:
                    r.wall.append(wall)
                    r.cpu.append(cpu)
                    r.rss_kib.append(rss)
                if rep == 0:
                    kept = work / "kept" / f"{src.stem}.{tool.name.replace(' ', '_')}.png"
                    kept.parent.mkdir(exist_ok=True)
                    shutil.move(out, kept)
                    r.output = kept
        yield src, runs
        for r in runs.values():
            if r.output:
                r.output.unlink()


def batch_commands(args):
    """Each tool's way of converting the folder it runs in, as its users would."""
    return {
        "surfex": ["sh", "-c", LOOP["surfex"], "sh", str(args.surfex)],
        "zlib floor": ["sh", "-c", LOOP["floor"], "sh", str(args.floor)],
        "ImageMagick": ["sh", "-c", '"$1" -format png *.dds', "sh", str(args.mogrify)],
        "Pillow": [str(args.python), "-c", PILLOW_FOLDER],
    }


def measure_batch(tools, args, work):
    """Every tool converts the whole folder `batch_reps` times, taking turns; gives (names, runs)."""
    folder = work / "batch"
    names, pixels, dxt1 = make_folder(folder, args.bench_dir, args.batch, args.batch_seed)
    print(f"  a folder of {len(names)} textures ({dxt1} DXT1, {pixels / 1e6:.1f} Mpixels) ...",
          file=sys.stderr, flush=True)
    commands = batch_commands(args)
    batch_tools = [tool for tool in tools if tool.name in commands]
    runs = {tool.name: Runs() for tool in batch_tools}
    for rep in range(args.batch_reps or args.reps):
        order = batch_tools[rep % len(batch_tools):] + batch_tools[:rep % len(batch_tools)]
        for tool in order:
            r = runs[tool.name]
            if not tool.available or r.failure:
                continue
            if tool.name == "ImageMagick" and not os.access(args.mogrify, os.X_OK):
                r.failure = f"not run: {args.mogrify} not found"
                continue
            code, wall, cpu, rss, message = run_measured(commands[tool.name], folder, args.time)
            made = sorted(folder.glob("*.png"))
            if code != 0 or len(made) != len(names):
                what = "FAILED" if tool.name in ("surfex", "zlib floor") else "cannot read it"
                r.failure = (f"{what} (exit {code}, {len(made)} of {len(names)} files"
                             f"{': ' + message.splitlines()[0] if message else ''})")
            else:
                r.wall.append(wall)
                r.cpu.append(cpu)
                r.rss_kib.append(rss)
            if rep == 0 and not r.failure:
                r.output = work / "kept-batch" / tool.name.replace(" ", "_")
                r.output.mkdir(parents=True)
                for png in made:
                    png.rename(r.output / png.name)
            for png in folder.glob("*.png"):
                png.unlink()
    return names, runs


def print_batch_table(names, tools, runs):
    """The folder's figures per tool, as print_table's; gives (all well, summary row)."""
    label = f"folder of {len(names)} textures"
    floor, surfex = runs["zlib floor"], runs["surfex"]
    base = None
    if floor.wall:
        base = (statistics.median(floor.wall), statistics.median(floor.cpu), max(floor.rss_kib))
    pngs = [name[:-4] + ".png" for name in names]
    print(f"\n{label}: surfex and the floor in a shell loop, ImageMagick's mogrify, one Pillow process")
    print(f"  {'tool':<12} {'wall s':>8} {'x floor':>7} {'cpu s':>8} {'x floor':>7}"
          f" {'peak MiB':>8} {'x floor':>7}  pixels")
    summary = [label]
    for tool in tools:
        if tool.name == "zlib rows":
            summary.append("not measured")
            continue
        r = runs.get(tool.name)
        if not tool.available:
            print(f"  {tool.name:<12} not run: {tool.why_not}")
            summary.append("-")
            continue
        if r.failure:
            print(f"  {tool.name:<12} {r.failure}")
            summary.append(r.failure.split(" (")[0].replace("cannot read it", "cannot read"))
            continue
        wall, cpu, rss = statistics.median(r.wall), statistics.median(r.cpu), max(r.rss_kib)
        same = "-"
        if Image is not None and surfex.output and r.output and tool.name != "surfex":
            differ = sum(rgb_pixels(r.output / png) != rgb_pixels(surfex.output / png) for png in pngs)
            same = "= surfex" if not differ else f"DIFFER in {differ} files"
        print(f"  {tool.name:<12} {wall:8.3f} {ratio(wall, base and base[0]):>7} {cpu:8.3f}"
              f" {ratio(cpu, base and base[1]):>7} {rss / 1024:8.1f} {ratio(rss, base and base[2]):>7}  {same}")
        if tool.name == "zlib floor" or not base:
            summary.append(f"{wall:.3f} s")
        else:
            summary.append(f"{wall / base[0]:.2f}/{cpu / base[1]:.2f}/{rss / base[2]:.2f}")
    identical = None
    if surfex.output and floor.output:
        identical = all((surfex.output / png).read_bytes() == (floor.output / png).read_bytes() for png in pngs)
        print(f"  surfex's files equal the floor's byte for byte: {'yes, every one' if identical else 'NO'}")
    summary += [{True: "yes", False: "NO", None: "-"}[identical], "-"]
    failed = any(runs[name].failure.startswith("FAILED") for name in ("surfex", "zlib floor"))
    return identical is not False and not failed, summary


def ratio(value, base):
    return f"{value / base:5.2f}" if base else "    -"


def print_table(src, tools, runs):
    floor = runs["zlib floor"]
    base = None
    if floor.wall:
        base = (statistics.median(floor.wall), statistics.median(floor.cpu), max(floor.rss_kib))
    reference = None
    surfex = runs["surfex"]
    if Image is not None and surfex.output and not surfex.failure:
        reference = rgb_pixels(surfex.output)
    pixels = pixel_count(src)
    per_pixel = (lambda kib: f"{kib * 1024 / pixels:5.2f}") if pixels else (lambda kib: "    -")
    print(f"\n{src.name} ({src.stat().st_size / 2**20:.1f} MiB)")
    print(f"  {'tool':<12} {'wall s':>8} {'x floor':>7} {'cpu s':>8} {'x floor':>7}"
          f" {'peak MiB':>8} {'x floor':>7} {'B/px':>5} {'PNG bytes':>10}  pixels")
    for tool in tools:
        r = runs[tool.name]
        if not tool.available:
            print(f"  {tool.name:<12} not run: {tool.why_not}")
            continue
        if r.failure:
            print(f"  {tool.name:<12} {r.failure}")
            continue
        wall, cpu, rss = statistics.median(r.wall), statistics.median(r.cpu), max(r.rss_kib)
        same = "-"
        if reference is not None and r.output:
            same = "= surfex" if rgb_pixels(r.output) == reference else "DIFFER"
        print(f"  {tool.name:<12} {wall:8.3f} {ratio(wall, base and base[0]):>7} {cpu:8.3f}"
              f" {ratio(cpu, base and base[1]):>7} {rss / 1024:8.1f} {ratio(rss, base and base[2]):>7}"
              f" {per_pixel(rss):>5} {r.output.stat().st_size if r.output else '-':>10}  {same}")
    rows_floor = runs["zlib rows"]
    if rows_floor.wall and surfex.wall:
        print(f"  surfex / zlib rows (compression alone): wall "
              f"{statistics.median(surfex.wall) / statistics.median(rows_floor.wall):.2f},"
              f" CPU {statistics.median(surfex.cpu) / statistics.median(rows_floor.cpu):.2f}")
    identical = None
    if surfex.output and floor.output:
        identical = surfex.output.read_bytes() == floor.output.read_bytes()
        print(f"  surfex's file equals the floor's byte for byte: {'yes' if identical else 'NO'}")
    summary = [src.name]
    for tool in tools:
        r = runs[tool.name]
        if r.failure:
            summary.append(r.failure.split(" (")[0].replace("cannot read it", "cannot read"))
        elif tool.name == "zlib rows" and r.wall and surfex.wall:
            summary.append(f"{statistics.median(surfex.wall) / statistics.median(r.wall):.2f}"
                           f"/{statistics.median(surfex.cpu) / statistics.median(r.cpu):.2f}")
        elif not r.wall:
            summary.append("-")
        elif tool.name == "zlib floor" or not base:
            summary.append(f"{statistics.median(r.wall):.3f} s")
        else:
            summary.append(f"{statistics.median(r.wall) / base[0]:.2f}/{statistics.median(r.cpu) / base[1]:.2f}"
                           f"/{max(r.rss_kib) / base[2]:.2f}")
    summary.append({True: "yes", False: "NO", None: "-"}[identical])
    summary.append(per_pixel(max(surfex.rss_kib)).strip() if surfex.rss_kib else "-")
    failed = any(runs[name].failure.startswith("FAILED") for name in ("surfex", "zlib floor"))
    return identical is not False and not failed, summary


def print_summary(tools, rows):
    print("\nSummary: median wall / median CPU / peak memory, as multiples of the zlib floor's"
          " (the floor's own wall time in seconds; seconds also where the floor cannot read the input);"
          " surfex/zlib rows: surfex's median wall / CPU as multiples of zlib's compression alone;"
          " surfex B/px: surfex's peak resident bytes per pixel of the image")
    heads = ["input"] + [t.name if t.name != "zlib rows" else "surfex/zlib rows" for t in tools] + [
        "surfex file = floor's", "surfex B/px"]
    widths = [max(len(str(row[i])) for row in rows + [heads]) for i in range(len(heads))]
    for row in [heads] + rows:
        print("  " + "  ".join(f"{str(cell):<{w}}" if i == 0 else f"{str(cell):>{w}}"
                               for i, (cell, w) in enumerate(zip(row, widths))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_program_arguments(parser, "folder of DDS textures")
    parser.add_argument("--convert", type=Path, default=Path("/usr/bin/convert-im6.q16"),
                        help="ImageMagick's convert")
    parser.add_argument("--mogrify", type=Path, default=Path("/usr/bin/mogrify-im6.q16"),
                        help="ImageMagick's mogrify, for the folder")
    parser.add_argument("--python", type=Path, default=Path("/usr/bin/python3"),
                        help="the Python that runs Pillow")
    parser.add_argument("--time", type=Path, default=Path("/usr/bin/time"),
                        help="GNU time, for the peak memory")
    parser.add_argument("--reps", type=int, default=5, help="repetitions per input and tool")
    parser.add_argument("--only", action="append", default=[],
                        help="only textures whose name holds this text (repeatable)")
    parser.add_argument("--no-bmp", action="store_true", help="leave out the BMP inputs")
    parser.add_argument("--without", action="append", default=[], choices=["zlib rows", "ImageMagick", "Pillow"],
                        help="leave out this tool (repeatable), e.g. on very large inputs")
    parser.add_argument("--batch", type=int, default=1000,
                        help="textures in the folder (0: no folder)")
    parser.add_argument("--batch-seed", type=int, default=1, help="seed of the folder's textures")
    parser.add_argument("--batch-reps", type=int, help="repetitions for the folder (default: --reps)")
    args = parser.parse_args()
    # The tools run inside their own output folders.
    for name in ("bench_dir", "surfex", "floor", "convert", "mogrify", "python", "time"):
        setattr(args, name, getattr(args, name).absolute())

    # BMP files of the folder are inputs as they are (bench/cheap_images.py).
    given = sorted(p for p in args.bench_dir.glob("*") if p.suffix.lower() in (".dds", ".bmp"))
    if args.only:
        given = [t for t in given if any(word in t.name for word in args.only)]
    if not given:
        sys.exit(f"compare.py: no DDS textures or BMP files in {args.bench_dir}")
    textures = [t for t in given if t.suffix.lower() == ".dds"]
    if not os.access(args.time, os.X_OK):
        sys.exit(f"compare.py: GNU time is needed for the peak memory: {args.time} not found")
    tools = make_tools(args)
    for tool in tools:
        if tool.name in args.without:
            tool.available, tool.why_not = False, "left out (--without)"
    for name in ("surfex", "zlib floor"):
        tool = next(t for t in tools if t.name == name)
        if not tool.available:
            sys.exit(f"compare.py: {tool.why_not}; build with the benchmarks first"
                     " (cmake --preset ci && cmake --build --preset ci)")

    all_same = True
    rows = []
    with tempfile.TemporaryDirectory(prefix="surfex-compare-") as temp:
        work = Path(temp)
        inputs = list(given)
        if not args.no_bmp:
            bitmaps = work / "inputs"
            bitmaps.mkdir()
            inputs += make_bitmaps(textures, args.surfex, bitmaps)
        print(f"{len(inputs)} inputs, {args.reps} repetitions each; ratios are to the zlib floor"
              " of the same run; peak memory is the largest of the repetitions", file=sys.stderr)
        print(f"machine: {processor_model()}, {os.cpu_count()} cores"
              f" ({len(os.sched_getaffinity(0))} usable); surfex {args.surfex}")
        for src, runs in measure(inputs, tools, args, work):
            same, row = print_table(src, tools, runs)
            all_same &= same
            rows.append(row)
            sys.stdout.flush()
        if args.batch > 0:
            names, runs = measure_batch(tools, args, work)
            same, row = print_batch_table(names, tools, runs)
            all_same &= same
            rows.append(row)
    print_summary(tools, rows)
    if not all_same:
        print("\ncompare.py: surfex or the floor failed, or their files differ", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
